/*
 * Describes one instrument class to a VST 3 host and makes its objects. A host asks for the newest
 * factory interface it knows, reads the class record at index 0 in the matching layout, then
 * passes that record's class id to creation. All three record layouts are filled from the same
 * constants, so they agree. The factory and the objects it makes are reference counted, and the
 * factory deletes itself when its last reference goes.
 */
#include "melvark-vst/factory.h"

#include <cstring>
#include <exception>
#include <new>

#include "melvark-vst/plugin.h"
#include "melvark-vst/vst_text.h"
#include "melvark/version.h"

namespace melvark::vst {

namespace {

// The class record.
constexpr const char* kCategory = "Audio Module Class";
constexpr const char* kName = "Corvane";
constexpr uint32_t kClassFlags = 0;
constexpr const char* kSubCategories = "Instrument";
constexpr const char* kVendor = "Quorline";
constexpr const char* kSdkVersion = "VST 3.8.0";

template <class Info>
void put_common(Info& info) {
  // The same id is checked in createInstance, so a host can create exactly what it read here.
  std::memcpy(info.cid, kCorvaneClassId.bytes, 16);
  info.cardinality = kManyInstances;
  put_text(info.category, sizeof info.category, kCategory);
  // Capacity counts characters, not bytes, because the name is 8-bit in some records and 16-bit in
  // others: 128 bytes of 16-bit units give 64.
  put_text(info.name, sizeof info.name / sizeof info.name[0], kName);
}

template <class Info>
void put_more(Info& info) {
  info.classFlags = kClassFlags;
  put_text(info.subCategories, sizeof info.subCategories, kSubCategories);
  put_text(info.vendor, sizeof info.vendor / sizeof info.vendor[0], kVendor);
  put_text(info.version, sizeof info.version / sizeof info.version[0], melvark::kRelease);
  put_text(info.sdkVersion, sizeof info.sdkVersion / sizeof info.sdkVersion[0], kSdkVersion);
}

}  // namespace

tresult Factory::queryInterface(const TUID iid, void** obj) noexcept {
  if (!obj) return kInvalidArgument;
  void* found = nullptr;
  if (kFUnknownIid.matches(iid) || kIPluginFactoryIid.matches(iid)) {
    found = static_cast<IPluginFactory*>(this);
  } else if (kIPluginFactory2Iid.matches(iid)) {
    found = static_cast<IPluginFactory2*>(this);
  } else if (kIPluginFactory3Iid.matches(iid)) {
    found = static_cast<IPluginFactory3*>(this);
  }
  if (!found) return kNoInterface;
  // The reference belongs to the caller, who must release it.
  addRef();
  *obj = found;
  return kResultOk;
}

// Relaxed order is enough, since the caller already holds a reference that keeps the object alive.
uint32_t Factory::addRef() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Factory::release() noexcept {
  // Acquire-release order makes the other threads' earlier work on the object visible to the one
  // that deletes it.
  const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

tresult Factory::getFactoryInfo(PFactoryInfo* info) noexcept {
  if (!info) return kInvalidArgument;
  put_text(info->vendor, sizeof info->vendor, kVendor);
  // No web address or support address is invented: the user guide ships with the program.
  put_text(info->url, sizeof info->url, "");
  put_text(info->email, sizeof info->email, "");
  info->flags = kFactoryUnicode;
  return kResultOk;
}

int32_t Factory::countClasses() noexcept { return 1; }

tresult Factory::getClassInfo(int32_t index, PClassInfo* info) noexcept {
  if (index != 0 || !info) return kInvalidArgument;
  // Zeroing first leaves no stray bytes in fields or text tails that are not written below.
  std::memset(info, 0, sizeof *info);
  put_common(*info);
  return kResultOk;
}

tresult Factory::getClassInfo2(int32_t index, PClassInfo2* info) noexcept {
  if (index != 0 || !info) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  put_common(*info);
  put_more(*info);
  return kResultOk;
}

tresult Factory::getClassInfoUnicode(int32_t index, PClassInfoW* info) noexcept {
  if (index != 0 || !info) return kInvalidArgument;
  std::memset(info, 0, sizeof *info);
  put_common(*info);
  put_more(*info);
  return kResultOk;
}

tresult Factory::createInstance(FIDString cid, FIDString iid, void** obj) noexcept {
  if (!cid || !iid || !obj || !kCorvaneClassId.matches(cid)) return kInvalidArgument;
  Plugin* plugin = new (std::nothrow) Plugin();
  if (!plugin) return kOutOfMemory;
  // On success the count goes from 1 to 2, and the release below leaves 1 for the host.
  const tresult answer = plugin->queryInterface(iid, obj);
  plugin->release();  // the creation reference: an unanswered interface frees the object here
  return answer;
}

tresult Factory::setHostContext(FUnknown*) noexcept { return kResultOk; }

}  // namespace melvark::vst
