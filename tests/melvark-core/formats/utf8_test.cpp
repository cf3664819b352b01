/*
 * Checks the UTF-8 helpers against tables of byte strings, then against Python's decoder on random
 * input. The helpers are also held to one another: text without replacements must survive decoding
 * and encoding, and repairing a text must equal decoding it under the same rule and encoding the
 * result. The tests share no state. The Python test sends its texts through one file and one run
 * of the script, so answers match texts by their order alone.
 */
#include "melvark-core/formats/utf8.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace melvark {
namespace {

TEST(Utf8Fault, FindsTheFirstBadByte) {
  struct Case {
    std::string text;
    // Offset of the byte that begins the broken sequence, not of the byte that reveals it:
    // "a\xC3(" gives 1, though the parenthesis at 2 is what breaks it. Well-formed text gives
    // nullopt.
    std::optional<std::size_t> fault;
  };
  const Case cases[] = {
      {"plain ascii", std::nullopt},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", std::nullopt},  // é € 🎹
      {"ab\xC0\xAF", 2},                                            // overlong '/'
      {"\xE0\x80\xAF", 0},                                          // overlong, three bytes
      {"x\xED\xA0\x80", 1},                                         // a surrogate
      {"\xF4\x90\x80\x80", 0},                                      // past U+10FFFF
      {"ok\xE2\x82", 2},                                            // cut short
      {"\x80", 0},                                                  // a lone continuation
      {"a\xC3(", 1},                                                // bad continuation
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_fault(c.text), c.fault) << c.text;
}

// A beginning that could still have become a character is replaced as a whole, so E2 80 gives one
// U+FFFD. After ED the byte A0 is already impossible, so ED A0 80 gives three.
TEST(Utf8, CodePointsReplaceEachBadStretch) {
  const struct {
    std::string text;
    std::u32string chars;
  } cases[] = {
      {"abc", U"abc"},
      {"\xc3\xa9\xe2\x80\xa6", U"\u00e9\u2026"},
      {"a\xff"
       "b",
       U"a\ufffdb"},
      {"\xe2\x80", U"\ufffd"},  // a cut-off sequence is one replacement
      {"\xe2\x80z", U"\ufffdz"},
      {"\xc0\xaf", U"\ufffd\ufffd"},            // overlong forms are not UTF-8
      {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},  // nor are surrogates
      {"\xf0\x9f\x8e\xb9", U"\U0001F3B9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_points(c.text), c.chars) << c.text;
    // A replacement no longer tells which bytes it stood for, so only cases without one can be
    // encoded back to their text.
    if (c.chars.find(U'\ufffd') == std::u32string::npos) {
      EXPECT_EQ(utf8_of(c.chars), c.text);
    }
  }
}

// Counts are characters, results are byte offsets: É takes two bytes, so one character into
// "Érard" is byte 2. A count beyond the text gives its size.
TEST(Utf8, ByteAfterCharsWalksCharacters) {
  struct Case {
    const char* text;
    std::size_t count;
    std::size_t want;
  };
  const Case cases[] = {
      {"Grand", 0, 0},  {"Grand", 5, 5},  {"Grand", 9, 5},
      {"Érard", 1, 2},  {"Érard", 5, 6},  {"Érard", 9, 6},
      {"a‹b", 2, 4},    {"a𝄞b", 2, 5},   {"a𝄞b", 3, 6},
      {"", 0, 0},       {"", 3, 0},
      // A character cut short at the end counts up to the end, not past it.
      {"a\xE2\x88", 2, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byte_after_chars(c.text, c.count), c.want) << c.text << " " << c.count;
  }
  EXPECT_EQ(char_count("Érard"), 5u);
  EXPECT_EQ(char_count("↑ ↓"), 3u);
}

TEST(Utf8, RepairRulesNameWhatABrokenStretchBecomes) {
  const struct {
    const char* text;
    // The same cut-off E2 80 becomes one U+FFFD, two of them, or the characters U+00E2 and U+0080,
    // depending on the rule.
    Repair rule;
    const char* want;
  } cases[] = {
      {"caf\xC3\xA9", Repair::kEachFault, "caf\xC3\xA9"},
      {"a\xE2\x80z", Repair::kEachFault, "a\xEF\xBF\xBDz"},  // one fault, one U+FFFD
      {"a\xE2\x80z", Repair::kEachByte, "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"a\xE2\x80z", Repair::kLatin1, "a\xC3\xA2\xC2\x80z"},  // typed as Latin-1 bytes
      {"\xC0\xAF", Repair::kEachFault, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", Repair::kLatin1, "\xC3\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repaired_utf8(c.text, c.rule), c.want) << c.text;
    EXPECT_EQ(utf8_of(code_points(c.text, c.rule)), c.want) << c.text;
  }
}

TEST(Utf8, CharStartNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x8E\xB9\x80z";  // a é 🎹 (lone continuation) z
  // One entry for each offset, the end included. Offsets 4 to 6 lie inside the four-byte character
  // and go back to 3, while the stray byte at 7 belongs to no character and stays where it is.
  const std::size_t want[] = {0, 1, 1, 3, 3, 3, 3, 7, 8, 9};
  for (std::size_t at = 0; at <= text.size(); ++at) EXPECT_EQ(char_start(text, at), want[at]) << at;
}

TEST(Utf8, LowerCaseFoldsUnicodeAndKeepsBrokenBytes) {
  EXPECT_EQ(lower_case("USB MIDI Keyboard"), "usb midi keyboard");
  EXPECT_EQ(lower_case("\xC3\x89TUDE \xCE\xA3\xCE\x9F\xCE\xA6"), "\xC3\xA9tude \xCF\x83\xCE\xBF\xCF\x86");
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");  // capital I with dot above: two characters
  // The literal is split because A and B are hex digits and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(lower_case("\xFF" "AB"), "\xFF" "ab");
  EXPECT_TRUE(letter_or_digit(U'\u00E9'));
  EXPECT_FALSE(letter_or_digit(U'-'));
  EXPECT_TRUE(white_space(U'\u00A0'));
}

// The decoder against Python's, on random mixtures of good characters, their broken beginnings
// and stray bytes: the first fault where Python's strict decoder stops, and the repaired text
// Python's replacing decoder gives (both follow Unicode's practice of one U+FFFD per maximal
// subpart).
TEST(Utf8, AgreesWithPythonsDecoder) {
  if (!testing::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  // Pieces can join up: "\xC3" followed by "\x80" makes a valid character, so faults also arise
  // and vanish at the seams.
  const std::vector<std::string> pieces = {
      "a", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB9", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF",
      "\xC3", "\xE2\x82", "\xF0\x9F\x8E", "\x80", "\xBF", "\xC0", "\xC1\xBF", "\xE0\x80",
      "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90", "\xF5", "\xF8\x88", "\xFE", "\xFF", "\xF0\x80"};
  // The fixed seed, with plain remainders instead of a library distribution, gives the same texts
  // on every run.
  std::mt19937 rng(20261215);
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  testing::TempDir dir;
  const std::string input = dir.file("texts.hex");
  {
    // The stream lives only in this block, so the file is flushed and closed before Python opens
    // it.
    std::ofstream out(input);
    for (const std::string& t : texts) {
      // The byte must be unsigned: a negative char would index before the digit string.
      for (unsigned char b : t) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
      out << "\n";
    }
  }
  // The script is passed between double quotes, so it uses only single quotes itself. It prints -1
  // for a text without a fault.
  const std::string script =
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "  b = bytes.fromhex(line.strip())\n"
      "  try:\n"
      "    b.decode('utf-8'); fault = -1\n"
      "  except UnicodeDecodeError as e:\n"
      "    fault = e.start\n"
      "  print(fault, b.decode('utf-8', 'replace').encode('utf-8').hex())\n";
  int status = 0;
  const std::string answer =
      testing::run("python3 -c \"" + script + "\" " + input, &status);
  ASSERT_EQ(status, 0) << answer;
  std::istringstream lines(answer);
  for (const std::string& t : texts) {
    long fault = 0;
    std::string hex;
    ASSERT_TRUE(lines >> fault) << "Python gave fewer answers than texts";
    // Skips the separator so that it does not shift the hex pairs. An empty text answers "-1 " and
    // leaves the hex empty.
    if (lines.peek() == ' ') lines.get();
    std::getline(lines, hex);
    std::string want;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      want += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const std::optional<std::size_t> ours = utf8_fault(t);
    EXPECT_EQ(ours ? static_cast<long>(*ours) : -1, fault) << ::testing::PrintToString(t);
    EXPECT_EQ(lossy_utf8(t), want) << ::testing::PrintToString(t);
    EXPECT_EQ(utf8_of(code_points(t)), want) << ::testing::PrintToString(t);
  }
}

}  // namespace
}  // namespace melvark
