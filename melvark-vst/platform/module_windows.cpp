// The module's three entry points on Windows, the only functions the DLL exports (exports.def).
#include <windows.h>

#include <new>

#include <oneapi/tbb/global_control.h>

#include "melvark-core/render/batch.h"
#include "melvark-vst/factory.h"
#include "melvark-vst/platform/wgl_surface.h"

namespace {

// The engines' thread-pool workers (oneTBB's, owned by the process) outlive any one plug-in
// object, and unloading the DLL would run its static destructors under the loader lock while
// they still run: the module stays loaded until the process ends, once the host has used it.
void keep_loaded() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&keep_loaded), &self);
}

}  // namespace

extern "C" {

// Every call makes a new factory, owned by the caller; null when memory is short.
__declspec(dllexport) melvark::vst::IPluginFactory* GetPluginFactory() {
  keep_loaded();
  // The plug-in's own threads (a state's restoring) use the pool and end; held, the pool does
  // not go with them, which under the threads library's lock could wait forever.
  melvark::render::hold_pool();
  return new (std::nothrow) melvark::vst::Factory();
}

// Nothing to set up for the module as a whole.
__declspec(dllexport) bool InitDll() { return true; }

// The host is done with the module: the editor's window class goes, if an editor made it. The engines' thread-pool workers are let go and waited for here, while the
// process still runs: when it ends, Windows stops every thread first and only then runs the
// DLL's static destructors, and oneTBB's would wait for workers that are gone. The pool starts
// again if the host takes the module up again. True whatever unregistering gave.
__declspec(dllexport) bool ExitDll() {
  melvark::vst::platform::unregister_view_class();
  melvark::render::release_pool();
  tbb::task_scheduler_handle pool{tbb::attach{}};
  tbb::finalize(pool, std::nothrow);
  return true;
}

}
