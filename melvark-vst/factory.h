// The module's class factory: one class, the instrument, whose objects are `Plugin`s.
#pragma once

#include <atomic>
#include <cstdint>

#include "melvark-vst/vst_abi.h"

namespace melvark::vst {

class Factory final : public IPluginFactory3 {
 public:
  // FUnknown
  tresult queryInterface(const TUID iid, void** obj) noexcept override;
  uint32_t addRef() noexcept override;
  uint32_t release() noexcept override;

  // IPluginFactory
  tresult getFactoryInfo(PFactoryInfo* info) noexcept override;
  int32_t countClasses() noexcept override;
  tresult getClassInfo(int32_t index, PClassInfo* info) noexcept override;
  // Makes a new `Plugin` and answers the interface asked for; an interface it does not have
  // destroys the new object again and gives kNoInterface.
  tresult createInstance(FIDString cid, FIDString iid, void** obj) noexcept override;

  // IPluginFactory2
  tresult getClassInfo2(int32_t index, PClassInfo2* info) noexcept override;

  // IPluginFactory3
  tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) noexcept override;
  tresult setHostContext(FUnknown* context) noexcept override;

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace melvark::vst
