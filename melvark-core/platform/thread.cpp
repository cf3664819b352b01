#include "melvark-core/platform/thread.h"

#if defined(__linux__)
#include <pthread.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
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

void limit_heap_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace melvark::platform
