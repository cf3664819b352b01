#include "melvark/window/time_text.h"

#include <cmath>

#include <gtest/gtest.h>

namespace melvark::live {
namespace {

TEST(TimeText, MinutesAndSecondsWithOneDecimal) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0:00.0"},
      {5.3, "0:05.3"},
      {65.3, "1:05.3"},
      {3599.5, "59:59.5"},
      {59.94, "0:59.9"},
      // Seconds that round up to a whole minute carry into the minutes.
      {59.97, "1:00.0"},
      {119.96, "2:00.0"},
      {3599.96, "60:00.0"},
      {3600.0, "60:00.0"},
      {600.04, "10:00.0"},
      {7384.25, "123:04.2"},  // 0.25 is exact in binary and rounds to even, as the text does
      // Below zero: no minutes, the remainder with its sign; no number at all shows zero.
      {-5.3, "0:-5.3"},
      {std::nan(""), "0:00.0"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(mmss(seconds), text) << seconds;
}

TEST(TimeText, FileWordKeepsLettersOfAnyScript) {
  const std::pair<const char*, const char*> cases[] = {
      {"\xC3\x89vora, Op. 2", "\xC3\x89vora_Op_2"},
      {"Nocturne in C-sharp minor", "Nocturne_in_C-sharp_minor"},
      {"\xE5\xA4\x9C\xE6\x9B\xB2 no_1", "\xE5\xA4\x9C\xE6\x9B\xB2_no_1"},  // CJK letters stay
      {"a/b\\c:d*e?f", "abcdef"},                  // nothing that could split a path survives
      {".,;:!?()[]", "untitled"},                    // punctuation only
      {"", "untitled"},
      {"\xFF\xFEx", "x"},                            // bytes that are no UTF-8 go
      {"\xE2\x80\x94", "untitled"},                   // an em dash is punctuation
  };
  for (const auto& [name, word] : cases) EXPECT_EQ(file_word(name), word) << name;
}

}  // namespace
}  // namespace melvark::live
