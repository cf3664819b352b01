/*
 * Checks that the first start hook registered is the one that runs, and that the denormals guard
 * restores the control register.
 */
#include "melvark-core/stream/sound_thread.h"

#include <xmmintrin.h>

#include <gtest/gtest.h>

namespace melvark {
namespace {

int g_first = 0;
void first_hook() { g_first = 1; }
void second_hook() { g_first = 2; }

TEST(Switches, StartHookIsSetOnceAndDenormalsModeIsRestored) {
  on_sound_thread_start(first_hook);
  on_sound_thread_start(second_hook);
  run_sound_thread_start();
  EXPECT_EQ(g_first, 1);

  const unsigned before = _mm_getcsr();
  {
    DenormalsOff guard;
    EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
    // Volatile keeps the product from being folded at compile time, where the guard has no effect.
    volatile float tiny = 1e-38f;
    volatile float r = tiny * 1e-5f;
    EXPECT_EQ(r, 0.0f);
  }
  EXPECT_EQ(_mm_getcsr(), before);
}

}  // namespace
}  // namespace melvark
