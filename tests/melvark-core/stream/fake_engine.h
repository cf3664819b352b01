// An engine that records what reaches it, for tests of the code that drives engines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "melvark-core/stream/engine.h"

namespace melvark::testing {

// Each processed block is filled with its block number, and every queued event writes
// 1000 + its kind's number at its frame.
class FakeEngine : public Engine {
 public:
  struct Seen {
    uint32_t offset;
    uint8_t channel;
    uint64_t packed;
    int block;
  };
  struct Announced {
    uint8_t channel;
    uint8_t key;
    uint8_t velocity;
    int block;
  };
  std::vector<Seen> seen;
  std::vector<Announced> announced;
  int blocks = 0;
  bool always_idle = true;

  void event(uint32_t offset, uint64_t packed) override {
    seen.push_back({offset, 255, packed, blocks});
  }
  void event_on(uint32_t offset, uint8_t channel, uint64_t packed) override {
    seen.push_back({offset, channel, packed, blocks});
  }
  void prefetch_on(uint8_t channel, uint8_t key, uint8_t velocity) override {
    announced.push_back({channel, key, velocity, blocks});
  }
  void process(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < kBlockFrames; ++i) left[i] = right[i] = static_cast<float>(blocks);
    for (const Seen& s : seen) {
      if (s.block != blocks) continue;
      const auto kind = static_cast<float>(decode(s.packed).kind);
      left[std::min<uint32_t>(s.offset, 1023)] = 1000.0f + kind;
    }
    ++blocks;
  }
  bool idle() const override { return always_idle; }
  uint32_t active_voices() const override { return 7; }
};

}  // namespace melvark::testing
