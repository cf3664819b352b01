#include "melvark/live/keys.h"

#include <gtest/gtest.h>

namespace melvark {
namespace {

TEST(Keys, EntriesApplyWhenHeardNotWhenSent) {
  Keys keys;
  keys.send({100, 60, 1});
  keys.send({150, kKeySustain, 127});
  keys.send({200, 60, 0});
  keys.send({300, 64, 1});

  EXPECT_FALSE(keys.at(99).down.test(60));  // earlier than every entry: nothing changes
  KeysNow now = keys.at(150);
  EXPECT_TRUE(now.down.test(60));  // its key-up is due after t
  EXPECT_EQ(now.pedals[0], 127);
  now = keys.at(250);
  EXPECT_FALSE(now.down.test(60));  // down and up both due
  EXPECT_FALSE(now.down.test(64));
  EXPECT_TRUE(keys.at(300).down.test(64));
}

TEST(Keys, ClearMarkerReleasesKeysAndPedalsButKeepsSlotMarks) {
  Keys keys;
  keys.send({10, 60, 1});
  keys.send({10, kKeySlotMark + 2, 1});
  keys.send({10, kKeySustain + 1, 90});
  keys.send({20, kKeyClear, 0});
  KeysNow now = keys.at(15);
  EXPECT_TRUE(now.down.test(60));
  EXPECT_EQ(now.pedals[1], 90);
  EXPECT_EQ(now.marks[2], 10u);
  now = keys.at(20);
  EXPECT_TRUE(now.down.none());
  EXPECT_EQ(now.pedals, (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(now.marks[2], 10u);
  keys.send({30, kKeySlotMark + 2, 1});
  EXPECT_EQ(keys.at(30).marks[2], 30u);  // a new mark replaces the old one
}

TEST(Keys, OverflowLosesTheLastEntryAndTheNextReadForgetsWhatItHeld) {
  Keys keys;
  keys.send({1, 40, 1});
  keys.send({1, kKeySustain, 100});
  ASSERT_TRUE(keys.at(1).down.test(40));

  // One more than the ring holds: the last is lost. Times run from 2 so every kept entry is due.
  for (std::size_t i = 0; i < Keys::kCapacity + 1; ++i) {
    const auto key = static_cast<uint8_t>(i % 2 == 0 ? 50 : 51);
    keys.send({2 + i, key, static_cast<uint8_t>(i == Keys::kCapacity ? 0 : 1)});
  }
  const KeysNow now = keys.at(1'000'000);
  EXPECT_FALSE(now.down.test(40));  // forgotten after the dropout
  EXPECT_EQ(now.pedals[0], 0);
  EXPECT_TRUE(now.down.test(50));  // the lost entry was key 50 up
  EXPECT_TRUE(now.down.test(51));

  // The queue wraps and works on after the overflow.
  for (uint64_t t = 0; t < 3 * Keys::kCapacity; ++t) {
    keys.send({2'000'000 + t, 70, static_cast<uint8_t>(t % 2)});
    if (t % 1000 == 999) keys.at(2'000'000 + t);
  }
  EXPECT_TRUE(keys.at(3'000'000).down.test(70));  // the last entry, value 1, is applied
}

TEST(Keys, SwitchedOffNothingEnters) {
  Keys keys;
  set_keys_off(true);
  keys.send({0, 60, 1});
  keys.send({0, kKeySlotMark, 1});
  set_keys_off(false);
  const KeysNow now = keys.at(100);
  EXPECT_TRUE(now.down.none());
  EXPECT_FALSE(now.marks[0].has_value());
}

}  // namespace
}  // namespace melvark
