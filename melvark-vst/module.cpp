// The module's three entry points, the only symbols it exports.
#include <new>

#include "melvark-vst/factory.h"

extern "C" {

// Every call makes a new factory, owned by the caller; null when memory is short.
__attribute__((visibility("default"))) melvark::vst::IPluginFactory* GetPluginFactory() {
  return new (std::nothrow) melvark::vst::Factory();
}

// Nothing to set up or tear down for the module as a whole.
__attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }
__attribute__((visibility("default"))) bool ModuleExit() { return true; }

}
