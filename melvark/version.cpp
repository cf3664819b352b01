#include "melvark/version.h"

namespace melvark {

// MELVARK_BUILD_ID is given to this file alone, so a new commit rebuilds only it.
#ifdef MELVARK_BUILD_ID
const char* const kVersion = "1.0.0 (build " MELVARK_BUILD_ID ")";
#else
const char* const kVersion = "1.0.0";
#endif

}  // namespace melvark
