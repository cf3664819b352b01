/*
 * Checks the OSC encoder and decoder against each other, against bytes written out by hand and
 * against the packets that the oscsend tool produces. The helpers at the top assemble packets byte
 * by byte, so that the decoder can be fed sizes, tags and padding that break the format. Most
 * tests are tables whose rows compare whole messages: time, address and arguments. The tests share
 * no state, those that need oscsend skip themselves where it is not installed, and those that draw
 * random numbers use fixed seeds, so a failure repeats.
 */
#include "melvark/osc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace melvark::osc {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

// Literals with inner NULs need the s suffix at the call: a plain literal would be cut at its
// first NUL, while "/x\0\0"s keeps all 4 bytes.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Shifts rather than a memory copy, so the bytes come out high end first on any host: 5 gives 00
// 00 00 05.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

Bytes be64(uint64_t v) {
  // The high word goes first; the cast for the low word simply drops the upper 32 bits.
  Bytes out = be32(static_cast<uint32_t>(v >> 32));
  const Bytes low = be32(static_cast<uint32_t>(v));
  out.insert(out.end(), low.begin(), low.end());
  return out;
}

// Joins the parts as they are and pads nothing, so a caller that wants an aligned packet writes
// the NULs itself.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A bundle whose element sizes are given as they stand, right or wrong.
Bytes raw_bundle(uint64_t time, std::initializer_list<Bytes> sized_elements) {
  // The written NUL makes the marker 8 bytes, as the s suffix leaves out the literal's own
  // terminator. With the 8-byte time the header is 16 bytes, and the elements follow at once.
  return cat({bytes("#bundle\0"s), be64(time), cat(sized_elements)});
}

// Puts the element's true length in front. Rows that want a wrong size write be32 themselves
// instead.
Bytes sized(const Bytes& element) { return cat({be32(static_cast<uint32_t>(element.size())), element}); }

std::vector<Message> decode_bytes(const Bytes& b) { return decode(b); }

TEST(OscEncode, ThePongExampleByteForByte) {
  const Bytes got = encode("/mk/pong", {Arg::integer(11)});
  // The address has 8 characters, already a multiple of 4, yet still needs a closing NUL and so
  // gets four: 12 bytes. The tags ",i" are padded to 4 and the integer takes 4, which makes 20.
  EXPECT_EQ(got, bytes("/mk/pong\0\0\0\0,i\0\0\0\0\0\x0b"s));
  EXPECT_EQ(got.size(), 20u);
  // Without arguments the tag string is still written, as a lone comma padded to 4 bytes.
  EXPECT_EQ(encode("/a", {}), bytes("/a\0\0,\0\0\0"s));
}

TEST(OscEncode, SkippedArgumentsLeaveNoTrace) {
  const Arg with[] = {Arg::skipped(), Arg::integer(-1), Arg::skipped(), Arg::text("abcd"), Arg::skipped()};
  const Arg without[] = {Arg::integer(-1), Arg::text("abcd")};
  // A skipped argument may add neither a tag nor data, or a reader would pair the later tags with
  // the wrong bytes.
  EXPECT_EQ(encode("/x", with), encode("/x", without));
  // The literal is split because a hex escape swallows every hex digit after it: joined up, the a,
  // b, c and d would become part of the last \xff.
  EXPECT_EQ(encode("/x", without), bytes("/x\0\0,is\0\xff\xff\xff\xff" "abcd\0\0\0\0"s));
}

// The peer's own encoder is the oracle: every tag we write, with every padding length.
TEST(OscEncode, EqualsOscsendForEveryTagWeWrite) {
  if (!testing::have_tool("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  // The values stay text so that oscsend parses them on its own; args holds the same values for
  // our encoder.
  struct Case {
    std::string address;
    std::string types;
    std::vector<std::string> values;
    std::vector<Arg> args;
  };
  // The first four addresses have 2, 3, 4 and 5 characters and so end in 2, 1, 4 and 3 NULs, which
  // covers each padding length.
  const Case cases[] = {
      {"/a", "i", {"7"}, {Arg::integer(7)}},
      {"/ab", "i", {"-2147483648"}, {Arg::integer(std::numeric_limits<int32_t>::min())}},
      {"/abc", "f", {"1.5"}, {Arg::real(1.5f)}},
      {"/abcd", "f", {"-0.1"}, {Arg::real(-0.1f)}},
      {"/mk/ping", "s", {""}, {Arg::text("")}},
      {"/mk/pong", "sss", {"a", "ab", "abc"}, {Arg::text("a"), Arg::text("ab"), Arg::text("abc")}},
      {"/mk/x", "s", {"abcd"}, {Arg::text("abcd")}},
      {"/mk/limiting_db", "fs", {"2.3", "Corvane"}, {Arg::real(2.3f), Arg::text("Corvane")}},
      {"/mk/rendered", "isss", {"3", "done", "/tmp/é.wav", ""},
       {Arg::integer(3), Arg::text("done"), Arg::text("/tmp/é.wav"), Arg::text("")}},
      {"/mk/note_on", "iii", {"60", "100", "1"}, {Arg::integer(60), Arg::integer(100), Arg::integer(1)}},
      {"/mk/stop", "", {}, {}},
  };
  for (const Case& c : cases) {
    // The quotes keep an empty value as an argument of its own, which the shell would otherwise
    // drop, leaving a tag without its value. No value here may contain a single quote.
    std::string command = "oscsend - '" + c.address + "' '" + c.types + "'";
    for (const std::string& v : c.values) command += " '" + v + "'";
    int status = -1;
    const std::string out = testing::run(command, &status);
    ASSERT_EQ(status, 0) << command;
    EXPECT_EQ(encode(c.address, c.args), bytes(out)) << command;
  }
}

// Tags we read but do not write, as the peer writes them.
TEST(OscDecode, ReadsEveryTagOscsendOffers) {
  if (!testing::have_tool("oscsend")) GTEST_SKIP() << "oscsend (liblo-tools) is not installed";
  struct Case {
    std::string types;
    std::string values;
    std::vector<Arg> args;
  };
  // 64-bit integers are clamped to the 32-bit range, so 2^40 becomes the largest int32_t, and
  // doubles are narrowed to float, so 1e300 becomes infinity. Tags without a counterpart in Arg
  // come back as skipped, holding their place so that later arguments keep their index.
  const Case cases[] = {
      {"h", "1099511627776", {Arg::integer(std::numeric_limits<int32_t>::max())}},
      {"h", "-1099511627776", {Arg::integer(std::numeric_limits<int32_t>::min())}},
      {"h", "-5", {Arg::integer(-5)}},
      {"d", "0.1", {Arg::real(0.1f)}},
      {"d", "1e300", {Arg::real(std::numeric_limits<float>::infinity())}},
      {"S", "sym", {Arg::text("sym")}},
      {"c", "x", {Arg::skipped()}},
      {"m", "01020304", {Arg::skipped()}},
      {"TFNI", "", {Arg::skipped(), Arg::skipped(), Arg::skipped(), Arg::skipped()}},
      {"iTi", "1 2", {Arg::integer(1), Arg::skipped(), Arg::integer(2)}},
      {"ihfdsScmTFNI", "1 2 1.5 2.5 x yy c 01020304",
       {Arg::integer(1), Arg::integer(2), Arg::real(1.5f), Arg::real(2.5f), Arg::text("x"), Arg::text("yy"),
        Arg::skipped(), Arg::skipped(), Arg::skipped(), Arg::skipped(), Arg::skipped(), Arg::skipped()}},
  };
  for (const Case& c : cases) {
    const std::string command = "oscsend - /t '" + c.types + "' " + c.values;
    int status = -1;
    const std::string out = testing::run(command, &status);
    ASSERT_EQ(status, 0) << command;
    const std::vector<Message> got = decode_bytes(bytes(out));
    ASSERT_EQ(got.size(), 1u) << command;
    EXPECT_EQ(got[0].address, "/t");
    EXPECT_EQ(got[0].args, c.args) << command;
    EXPECT_FALSE(got[0].time);
  }
}

TEST(OscDecode, MessagesByTheRules) {
  struct Case {
    const char* what;
    Bytes input;
    std::vector<Message> expected;
  };
  const std::vector<Message> none;
  // A missing or unterminated tag string still gives a message, without arguments, but one bad
  // argument drops the message whole. T takes no data, so ",iT" is content with 4 bytes, while
  // ",iTi" needs 8 and is refused with 4. A blob of 5 bytes is padded to 8 before the next
  // argument is read.
  const Case cases[] = {
      {"empty input", {}, none},
      {"no type tags", bytes("/x\0\0"s), {{{}, "/x", {}}}},
      {"address alone, one NUL", bytes("/x\0"s), {{{}, "/x", {}}}},
      {"tags without the comma", bytes("/x\0\0i\0\0\0\0\0\0\x01"s), {{{}, "/x", {}}}},
      {"empty tag string", bytes("/x\0\0\0\0\0\0"s), {{{}, "/x", {}}}},
      {"tags with no NUL", bytes("/x\0\0,i"s), {{{}, "/x", {}}}},
      {"no NUL at all", bytes("/xyz"s), none},
      {"address without the slash", bytes("x\0\0\0,\0\0\0"s), none},
      {"empty address", bytes("\0\0\0\0,\0\0\0"s), none},
      {"address not UTF-8", bytes("/\xff\0\0,\0\0\0"s), none},
      {"string not UTF-8", bytes("/x\0\0,s\0\0\xc3\x28\0\0"s), none},
      {"i and T with four bytes", bytes("/x\0\0,iT\0\0\0\0\x05"s), {{{}, "/x", {Arg::integer(5), Arg::skipped()}}}},
      {"i T i with four bytes", bytes("/x\0\0,iTi\0\0\0\0\0\0\0\x05"s), none},
      {"a text that never ends", bytes("/x\0\0,s\0\0abcd"s), none},
      {"no byte left for a text", bytes("/x\0\0,s\0\0"s), none},
      {"an empty text", bytes("/x\0\0,s\0\0\0\0\0\0"s), {{{}, "/x", {Arg::text("")}}}},
      // A text advances by its length rounded down to 4, plus 4: the next argument follows.
      {"text then int", bytes("/x\0\0,si\0abc\0\0\0\0\x02"s), {{{}, "/x", {Arg::text("abc"), Arg::integer(2)}}}},
      {"unknown tag after good ones", bytes("/x\0\0,ix\0\0\0\0\x01"s), none},
      {"a non-ASCII tag", bytes("/x\0\0,\xc3\xa9\0\0\0\0\0\0"s), none},
      {"blob then int", cat({bytes("/x\0\0,bi\0"s), be32(5), bytes("abcde\0\0\0"s), be32(9)}),
       {{{}, "/x", {Arg::skipped(), Arg::integer(9)}}}},
      {"negative blob size counts as 0", cat({bytes("/x\0\0,bi\0"s), be32(0xFFFFFFFF), be32(9)}),
       {{{}, "/x", {Arg::skipped(), Arg::integer(9)}}}},
      {"blob past the end", cat({bytes("/x\0\0,b\0\0"s), be32(0x7FFFFFFF), bytes("ab"s)}), none},
      {"timetag and char", cat({bytes("/x\0\0,tc\0"s), be64(7), be32(65)}), {{{}, "/x", {Arg::skipped(), Arg::skipped()}}}},
      {"a short timetag", cat({bytes("/x\0\0,t\0\0"s), be32(7)}), none},
      {"h of 2^40", cat({bytes("/x\0\0,h\0\0"s), be64(uint64_t{1} << 40)}), {{{}, "/x", {Arg::integer(2147483647)}}}},
      {"h of -2^40", cat({bytes("/x\0\0,h\0\0"s), be64(static_cast<uint64_t>(-(int64_t{1} << 40)))}),
       {{{}, "/x", {Arg::integer(-2147483647 - 1)}}}},
      {"d of 0.1", cat({bytes("/x\0\0,d\0\0"s), be64(std::bit_cast<uint64_t>(0.1))}), {{{}, "/x", {Arg::real(0.1f)}}}},
      {"a short d", cat({bytes("/x\0\0,d\0\0"s), be32(1)}), none},
      {"arrays are skipped", bytes("/x\0\0,[i]\0\0\0\0\0\0\0\x03"s),
       {{{}, "/x", {Arg::skipped(), Arg::integer(3), Arg::skipped()}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_bytes(c.input), c.expected) << c.what;
  }
}

TEST(OscDecode, BundlesAndTheirTimes) {
  const Bytes a = encode("/a", {Arg::integer(1)});
  const Bytes b = encode("/b", {});
  struct Case {
    const char* what;
    Bytes input;
    std::vector<Message> expected;
  };
  const std::vector<Message> none;
  // A message gets the later of its bundles' times: 500 inside 1000 gives 1000, 5000 inside 1000
  // gives 5000. Times 0 and 1 both mean now and set no bound. A size past the end stops the
  // reading but keeps what came before; a size below zero counts as 0, so the next size is read
  // right after it.
  const Case cases[] = {
      {"header and timetag alone", raw_bundle(1000, {}), none},
      {"with one size of 0", raw_bundle(1000, {be32(0)}), none},
      {"shorter than 16 bytes", bytes("#bundle\0\0\0\0\0"s), none},
      {"exactly #bundle", bytes("#bundle\0"s), none},
      {"two elements", raw_bundle(1000, {sized(a), sized(b)}), {{1000, "/a", {Arg::integer(1)}}, {1000, "/b", {}}}},
      {"second element too long", raw_bundle(1000, {sized(a), be32(100), b}), {{1000, "/a", {Arg::integer(1)}}}},
      {"negative size is 0", raw_bundle(1000, {be32(0xFFFFFFF0), sized(b)}), {{1000, "/b", {}}}},
      {"a trailing partial size", cat({raw_bundle(5, {sized(b)}), Bytes{0, 0}}), {{5, "/b", {}}}},
      {"time 1 is now", raw_bundle(1, {sized(b)}), {{std::nullopt, "/b", {}}}},
      {"time 0 is now", raw_bundle(0, {sized(b)}), {{std::nullopt, "/b", {}}}},
      {"inner earlier than outer", raw_bundle(1000, {sized(raw_bundle(500, {sized(b)}))}), {{1000, "/b", {}}}},
      {"inner later than outer", raw_bundle(1000, {sized(raw_bundle(5000, {sized(b)}))}), {{5000, "/b", {}}}},
      {"inner now inside 1000", raw_bundle(1000, {sized(raw_bundle(1, {sized(b)}))}), {{1000, "/b", {}}}},
      {"inner 700 inside now", raw_bundle(0, {sized(raw_bundle(700, {sized(b)}))}), {{700, "/b", {}}}},
      {"a bad message between good ones", raw_bundle(9, {sized(a), sized(bytes("nope"s)), sized(b)}),
       {{9, "/a", {Arg::integer(1)}}, {9, "/b", {}}}},
      // Element sizes need not be multiples of 4.
      {"odd element size", raw_bundle(9, {sized(bytes("/odd\0"s))}), {{9, "/odd", {}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_bytes(c.input), c.expected) << c.what;
  }
}

TEST(OscDecode, DepthFirstOrderThroughNesting) {
  // The inner bundle stands between two messages, so a decoder that put nested bundles off to the
  // end would give 1, 4, 2, 3.
  const Bytes inner = bundle(0, std::vector<Bytes>{encode("/2", {}), encode("/3", {})});
  const Bytes outer = bundle(0, std::vector<Bytes>{encode("/1", {}), inner, encode("/4", {})});
  const std::vector<Message> got = decode(outer);
  // Must stop the test on failure, as the loop below indexes four messages.
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].address, "/" + std::to_string(i + 1));
}

// Bundles open at depths 0 to 7: a message inside eight bundles is read, inside nine it is not.
TEST(OscDecode, NestingPastTheDepthLimitIsRefused) {
  // Wraps from the inside out, so the innermost bundle has time 100 and the outermost 100 + levels
  // - 1.
  const auto nest = [](int levels) {
    Bytes b = encode("/deep", {Arg::integer(levels)});
    for (int i = 0; i < levels; ++i) b = bundle(100 + i, std::vector<Bytes>{b});
    return b;
  };
  const std::vector<Message> eight = decode(nest(8));
  ASSERT_EQ(eight.size(), 1u);
  // 107 is the time of the outermost of the eight bundles, the latest, and it overrides the
  // earlier ones inside.
  EXPECT_EQ(eight[0].time, 107u);
  EXPECT_TRUE(decode(nest(9)).empty());
  EXPECT_TRUE(decode(nest(1000)).empty());  // no deep recursion either
  // A bundle handed in at depth 8 opens nothing; a message there is still read.
  std::vector<Message> out;
  element(nest(1), std::nullopt, out, 8);
  EXPECT_TRUE(out.empty());
  element(encode("/m", {}), 42, out, 8);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].time, 42u);
}

// Every prefix of valid packets, and every single-byte change, decodes without a fault; a cut
// inside the arguments drops the message rather than inventing values.
TEST(OscDecode, TruncatedAndDamagedPacketsAreRejectedSafely) {
  const Arg args[] = {Arg::integer(-7), Arg::real(2.5f), Arg::text("hello"), Arg::integer(9)};
  const Bytes message = encode("/mk/note_on", args);
  // The same message lies once directly in the bundle and once in a nested one, so cuts and damage
  // reach both levels.
  const Bytes packet = bundle(1234, std::vector<Bytes>{message, bundle(99, std::vector<Bytes>{message})});
  for (std::size_t n = 0; n < message.size(); ++n) {
    const std::vector<Message> got = decode(Bytes(message.begin(), message.begin() + n));
    // Cut in the address: nothing; cut in the tags: no arguments; cut in the data: nothing.
    if (!got.empty()) {
      EXPECT_TRUE(got[0].args.empty()) << n;
    }
  }
  EXPECT_EQ(decode(message).at(0).args.size(), 4u);
  // Runs up to and including the full size, so the undamaged packet is held to the same bounds.
  for (std::size_t n = 0; n <= packet.size(); ++n) {
    const std::vector<Message> got = decode(Bytes(packet.begin(), packet.begin() + n));
    EXPECT_LE(got.size(), 2u);
    for (const Message& m : got) EXPECT_TRUE(m.args.empty() || m.args.size() == 4u) << n;
  }
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < packet.size(); ++i) {
    Bytes damaged = packet;
    damaged[i] = static_cast<uint8_t>(rng());
    // A changed byte in a number, a text or a time can still leave a valid message, so only what
    // holds for every accepted message is checked.
    for (const Message& m : decode(damaged)) {
      EXPECT_FALSE(m.address.empty());
      EXPECT_EQ(m.address[0], '/');
    }
  }
}

TEST(OscCodec, RandomMessagesSurviveTheRoundTrip) {
  std::mt19937 rng(2024);
  // Gives 0 to n - 1; n must be above 0, as the remainder by zero is undefined.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Gives 0 to max letters. Plain letters are valid UTF-8 and hold no NUL, which would end the
  // text early.
  const auto word = [&](int max) {
    std::string s;
    const int n = pick(max + 1);
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + pick(26));
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    const std::string address = "/" + word(12);
    std::vector<Arg> args;
    const int count = pick(6);
    for (int i = 0; i < count; ++i) {
      switch (pick(3)) {
        case 0: args.push_back(Arg::integer(static_cast<int32_t>(rng()))); break;
        // Any bit pattern may come up, NaNs included. A NaN is unequal to itself as a plain float,
        // so the comparison below depends on how Arg compares its reals.
        case 1: args.push_back(Arg::real(std::bit_cast<float>(static_cast<uint32_t>(rng())))); break;
        default: args.push_back(Arg::text(word(9))); break;
      }
    }
    const Bytes b = encode(address, args);
    EXPECT_EQ(b.size() % 4, 0u);
    const std::vector<Message> got = decode(b);
    ASSERT_EQ(got.size(), 1u) << address;
    // The extra parentheses are needed: the preprocessor does not group by braces and would split
    // the macro's arguments at the commas.
    EXPECT_EQ(got[0], (Message{std::nullopt, address, args}));
  }
}

TEST(OscTime, TagsAndSeconds) {
  // The upper 32 bits count seconds and the lower 32 bits fractions of 2^-32 s, so 0x80000000 is
  // half a second.
  EXPECT_EQ(tag_seconds(uint64_t{5} << 32 | 0x80000000u), 5.5);
  EXPECT_EQ(tag_of_seconds(5.5), uint64_t{5} << 32 | 0x80000000u);
  // What a tag cannot hold is clamped: negative times and NaN to 0, times past 2^32 seconds to the
  // largest tag.
  EXPECT_EQ(tag_of_seconds(-1.0), 0u);
  EXPECT_EQ(tag_of_seconds(std::nan("")), 0u);
  EXPECT_EQ(tag_of_seconds(1e20), std::numeric_limits<uint64_t>::max());
  // A fraction that rounds up to a whole second carries into the seconds.
  EXPECT_EQ(tag_of_seconds(7.0 - 1e-12), uint64_t{7} << 32);
  // Near 3.9e9 neighbouring doubles lie about 4.8e-7 apart, so the tolerance of 1e-6 is only some
  // two steps wide.
  for (const double s : {0.25, 1.0, 3913056000.123456}) {
    EXPECT_NEAR(tag_seconds(tag_of_seconds(s)), s, 1e-6) << s;
  }
  // The NTP era begins 70 years before the Unix epoch.
  const double now = now_ntp_seconds();
  // Reads the real clock, so a machine whose date is set far back fails here. The upper bound is
  // where the 32-bit seconds of a tag run out.
  EXPECT_GT(now, kNtpUnixOffsetS + 1.7e9);
  EXPECT_LT(now, 0x1p32);
}

}  // namespace
}  // namespace melvark::osc
