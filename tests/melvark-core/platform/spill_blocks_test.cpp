#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/platform/spill.h"
#include "test_util.h"

namespace melvark::platform {
namespace {

using testing::TempDir;

// A render's spill: block after block appended, far past what any system keeps back in memory
// before writing, then read and rewritten in place by the passes over it and cut. After every
// step each range reads back as the same steps on plain vectors give, wherever the range lies:
// in what reached the file, in what may still wait to, across both, or past the end.
TEST(SpilledSound, LongRendersReadBackAsWritten) {
  constexpr std::size_t kBlock = 1024;
  constexpr std::size_t kBlocks = 300;  // 2.4 MB of frames
  TempDir dir;
  Result<SpilledSound> made = SpilledSound::create(dir.file("long.part"));
  ASSERT_TRUE(made) << made.error();
  SpilledSound spill = std::move(made).value();
  std::vector<float> left, right;  // what the spill should hold

  const auto check = [&](const std::string& when) {
    ASSERT_TRUE(spill.ok()) << when << ": " << spill.error();
    ASSERT_EQ(spill.frames(), left.size()) << when;
    const std::size_t n = left.size();
    struct Range {
      std::size_t first, count;
    };
    for (const Range r : {Range{0, n}, Range{0, 7}, Range{n / 3, 40000}, Range{n - 5000, 4999},
                          Range{n - 33000, 33000}, Range{n - 100, 300}, Range{n + 10, 20}}) {
      std::vector<float> l(r.count, 9.0f), rr(r.count, 9.0f);
      const bool read = spill.read(r.first, l, rr);
      EXPECT_TRUE(read) << when << " at " << r.first;
      for (std::size_t i = 0; i < r.count; ++i) {
        const std::size_t at = r.first + i;
        const float want_l = at < n ? left[at] : 0.0f, want_r = at < n ? right[at] : 0.0f;
        if (l[i] != want_l || rr[i] != want_r) {
          ADD_FAILURE() << when << ": frame " << at << " reads " << l[i] << "/" << rr[i]
                        << ", not " << want_l << "/" << want_r;
          break;
        }
      }
    }
  };

  std::vector<float> bl(kBlock), br(kBlock);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      bl[i] = static_cast<float>(b * kBlock + i);
      br[i] = -bl[i];
    }
    spill.append(bl, br);
    left.insert(left.end(), bl.begin(), bl.end());
    right.insert(right.end(), br.begin(), br.end());
    if (b == 40 || b == 64 || b == 150 || b == kBlocks - 1) check("after block " + std::to_string(b));
  }

  // Rewritten in place: a long stretch from the start, then short pieces here and there, in and
  // out of order, the last reaching over the end (which it does not lengthen).
  struct Rewrite {
    std::size_t first, count;
  };
  const std::size_t n = left.size();
  for (const Rewrite w : {Rewrite{0, 70000}, Rewrite{70000, 1000}, Rewrite{71000, 1000},
                          Rewrite{5, 3}, Rewrite{n / 2, 50000}, Rewrite{n - 700, 2000}}) {
    std::vector<float> wl(w.count), wr(w.count);
    for (std::size_t i = 0; i < w.count; ++i) {
      wl[i] = 0.5f + static_cast<float>(w.first + i);
      wr[i] = 0.25f - static_cast<float>(i);
    }
    spill.write(w.first, wl, wr);
    const std::size_t kept = std::min(w.count, n - w.first);
    std::copy_n(wl.begin(), kept, left.begin() + static_cast<std::ptrdiff_t>(w.first));
    std::copy_n(wr.begin(), kept, right.begin() + static_cast<std::ptrdiff_t>(w.first));
    check("after rewriting " + std::to_string(w.first));
  }

  spill.cut(n - 12345);
  left.resize(n - 12345);
  right.resize(n - 12345);
  check("after the cut");
  spill.append(bl, br);  // appends go on from the cut
  left.insert(left.end(), bl.begin(), bl.end());
  right.insert(right.end(), br.begin(), br.end());
  check("after appending past the cut");
}

}  // namespace
}  // namespace melvark::platform
