// The x87 unit's precision on every thread of the process.
//
// The mingw C runtime's exp, log, pow, sin, cos and their kin compute in the x87 unit, so their
// results follow its precision control. The runtime starts the main thread at 64-bit precision
// (`_fpreset`), where these functions agree with Linux's to the last bit nearly always, but
// Windows starts every other thread at 53-bit, and oneTBB's workers keep that: one note sounded
// differently as it was built on the main thread or on a worker, and a render changed with the
// number of threads. Every thread the C runtime starts (`_beginthreadex`: oneTBB's workers and
// std::thread's) therefore begins as the main thread does.
//
// The static link sends the libraries' calls here: they reach `_beginthreadex` through its import
// slot `__imp__beginthreadex`, which the link renames to `__wrap___imp__beginthreadex`
// (melvark-core/CMakeLists.txt); `__real___imp__beginthreadex` is the system's slot.
#include <float.h>
#include <process.h>

#include <cstdint>
#include <new>

namespace {

using StartRoutine = unsigned(__stdcall*)(void*);
using BeginThread = uintptr_t(__cdecl*)(void*, unsigned, StartRoutine, void*, unsigned,
                                         unsigned*);

struct Start {
  StartRoutine routine;
  void* argument;
};

}  // namespace

extern "C" {
extern BeginThread __real___imp__beginthreadex;

static unsigned __stdcall start_as_main_thread(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  _fpreset();
  return start.routine(start.argument);
}

static uintptr_t __cdecl begin_thread(void* security, unsigned stack, StartRoutine routine,
                                      void* argument, unsigned flags, unsigned* id) {
  Start* start = new (std::nothrow) Start{routine, argument};
  if (start == nullptr) return 0;  // as the runtime fails: no thread
  const uintptr_t thread =
      __real___imp__beginthreadex(security, stack, start_as_main_thread, start, flags, id);
  if (thread == 0) delete start;
  return thread;
}

BeginThread __wrap___imp__beginthreadex = begin_thread;
}
