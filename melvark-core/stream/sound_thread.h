// Process-wide settings of the threads that render sound: the start hook every engine worker
// runs first, the switch that turns on timing statistics, and the denormals guard.
#pragma once

namespace melvark {

// The set-once start hook that every engine worker thread runs first; later calls are ignored.
void on_sound_thread_start(void (*hook)());
// Runs the hook when one is set; answers whether it did.
bool run_sound_thread_start();

// Whether engines time their work into `Parts`; off by default, since reading the clock costs.
void set_measuring(bool on);
bool measuring();

// Sets flush-to-zero and denormals-are-zero for its lifetime and restores the previous mode.
class DenormalsOff {
 public:
  DenormalsOff();
  ~DenormalsOff();
  DenormalsOff(const DenormalsOff&) = delete;
  DenormalsOff& operator=(const DenormalsOff&) = delete;

 private:
  unsigned saved_;
};

}  // namespace melvark
