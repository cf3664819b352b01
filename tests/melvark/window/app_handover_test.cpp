// A restart hands its new player over before the old one goes: a plug-in's audio thread renders
// the player's host side through a pointer of its own, and must never be left holding a player
// that has been dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app_fakes.h"

namespace melvark {
namespace {

using testing::AppRig;

// What a plug-in's audio side keeps: the player it renders, behind its own lock.
struct AudioSide {
  std::mutex lock;
  Player* player = nullptr;
  std::atomic<int> blocks{0};

  // One host block, as the audio thread renders it.
  void block() {
    std::lock_guard audio(lock);
    if (!player) return;
    float left[256], right[256];
    auto host = player->lock_host();
    player->host().event(0, 0, pack(EventKind::NoteOn(60, 90)));
    player->host().render(left, right);
    blocks.fetch_add(1);
  }
};

TEST(AppHandOver, TheAudioSideMovesBeforeTheOldPlayerGoes) {
  struct Case {
    const char* what;
    OutputMode to;
    double delay;
    bool renders_after;  // the new player has a host side to render
  };
  const Case cases[] = {
      {"host mode, another delay", OutputMode::Host, 0.05, true},
      {"host mode, the same delay", OutputMode::Host, 0.01, true},
      {"away from the host", OutputMode::Silent, 0.05, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppRig rig;
    LiveArgs args = rig.args(OutputMode::Shared);
    args.host_rate = 48000;
    args.delay = 0.01;
    auto started = rig.start(args);
    ASSERT_TRUE(started) << started.error();
    App& a = **started;
    ASSERT_TRUE(a.player->has_host());

    AudioSide side;
    side.player = a.player.get();
    int told = 0;
    a.player_changing = [&](Player& old_player, Player& new_player) {
      ++told;
      // The old player is still the App's own: nothing has dropped it yet.
      EXPECT_EQ(a.player.get(), &old_player);
      EXPECT_NE(&new_player, &old_player);
      std::lock_guard audio(side.lock);
      EXPECT_EQ(side.player, &old_player);
      side.player = new_player.has_host() ? &new_player : nullptr;
    };

    // The audio thread plays on through every restart; a player dropped under it would be used
    // after it was freed.
    std::atomic<bool> stop{false};
    std::thread audio([&] {
      while (!stop.load()) side.block();
    });
    while (side.blocks.load() < 3) std::this_thread::yield();
    for (int round = 0; round < 3; ++round) {
      const int before = side.blocks.load();
      ASSERT_TRUE(a.restart(c.delay, round == 2 ? c.to : OutputMode::Host, 48000));
      while (side.blocks.load() < before + 3 && a.player->has_host()) std::this_thread::yield();
    }
    stop.store(true);
    audio.join();

    EXPECT_EQ(told, 3);
    EXPECT_EQ(side.player, c.renders_after ? a.player.get() : nullptr);
  }
}

}  // namespace
}  // namespace melvark
