#include "melvark-core/platform/thread.h"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace melvark::platform {

void set_thread_name(std::string_view name) {
#if defined(__linux__)
  // 15 bytes and the terminating zero: Linux refuses a longer name outright (ERANGE).
  char cut[16] = {};
  name.copy(cut, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
#else
  (void)name;
#endif
}

}  // namespace melvark::platform
