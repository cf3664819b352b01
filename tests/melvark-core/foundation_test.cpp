#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/cast.h"
#include "melvark-core/signal/fft.h"
#include "melvark-core/formats/json.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/rng.h"

namespace melvark {
namespace {

TEST(Rng, MatchesPublishedSplitMix64Outputs) {
  // Reference outputs of SplitMix64 started from state 1234567 (the values published with the
  // generator's reference implementation).
  Rng r = Rng::from_state(1234567);
  const uint64_t expected[] = {6457827717110365317ULL, 3203168211198807973ULL,
                               9817491932198370423ULL, 4593380528125082431ULL,
                               16408922859458223821ULL};
  for (uint64_t e : expected) EXPECT_EQ(r.next(), e);
}

TEST(Rng, NewXorsSeedWithGoldenGamma) {
  Rng a(0);
  Rng b = Rng::from_state(0x9e3779b97f4a7c15ULL);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.next(), b.next());
  // The reference generator started from state 0 first outputs 0xe220a8397b1dcdaf.
  Rng c = Rng::from_state(0);
  EXPECT_EQ(c.next(), 0xE220A8397B1DCDAFULL);
}

TEST(Rng, UniformAndNormalStayInBounds) {
  Rng r(42);
  double sum = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    double u = r.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    double g = r.normal();
    ASSERT_GE(g, -3.464);
    ASSERT_LE(g, 3.464);
    sum += g;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
}

TEST(NumberText, PlainAndDebugForms) {
  struct Case {
    double x;
    const char* plain;
    const char* debug;
  };
  const Case cases[] = {
      {1.0, "1", "1.0"},
      {0.45, "0.45", "0.45"},
      {-21.99, "-21.99", "-21.99"},
      {1e12, "1000000000000", "1000000000000.0"},
      {0.0, "0", "0.0"},
      {1e16, "10000000000000000", "1e16"},
      {2.5e-5, "0.000025", "2.5e-5"},
      {1e-4, "0.0001", "0.0001"},
      {-3.5e20, "-350000000000000000000", "-3.5e20"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_number(c.x), c.plain) << c.plain;
    EXPECT_EQ(debug_number(c.x), c.debug) << c.debug;
  }
}

TEST(NumberText, ReadableFormForMessages) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {-500.0, "-500"},
      {0.25, "0.25"},
      {0.0, "0"},
      {1e-6, "0.000001"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1e15"},
      {-1e308, "-1e308"},
      {2.5e-7, "2.5e-7"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(readable_number(c.x), c.text) << c.text;
  // A float in its own shortest form: not the digits of its widened double.
  EXPECT_EQ(readable_number(1e38f), "1e38");
  EXPECT_EQ(readable_number(-0.1f), "-0.1");
}

TEST(SaturateCast, ClampsAndMapsNanToZero) {
  EXPECT_EQ(saturate_cast<int32_t>(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturate_cast<int32_t>(-1e20), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(saturate_cast<int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturate_cast<uint8_t>(-5.0), 0);
  EXPECT_EQ(saturate_cast<uint8_t>(300.0), 255);
  EXPECT_EQ(saturate_cast<int64_t>(-2.9), -2);
  EXPECT_EQ(saturate_cast<uint64_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(saturate_cast<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
}

// `inner` inside `levels` arrays and objects, alternately, the outermost an object.
std::string nest(int levels, const std::string& inner) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += i % 2 ? "[" : "{\"x\": ";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + inner + close;
}

std::string many_objects(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\": {\"v\": 1}";
  return text + "}";
}

TEST(StrictJson, RefusesWhatOurFormatsForbid) {
  struct Case {
    std::string text;
    bool ok;
    const char* needle;  // part of the message on failure
  };
  const Case cases[] = {
      {R"({"a": 1, "b": [1, 2]})", true, ""},
      {"  {\"a\": 1}  \n", true, ""},
      {"\xEF\xBB\xBF{\"a\": 1}", false, "byte-order mark"},
      {R"({"a": 1, "a": 2})", false, "repeated key \"a\""},
      {R"({"x": {"a": 1}, "y": {"a": 2}})", true, ""},
      {R"({"x": [{"a": 1, "b": 2, "a": 3}]})", false, "repeated key"},
      {R"({"a": 1} x)", false, "line 1"},
      {R"({"a": 1}{})", false, ""},
      {R"({"a": )", false, ""},
      {"", false, ""},
      // A key repeated deep inside, after sibling objects that used the same key.
      {nest(40, R"({"a": {"k": 1}, "b": {"k": 2}, "c": [{"k": 1}, {"j": 1, "k": 2, "j": 3}]})"),
       false, "repeated key \"j\""},
      {nest(40, R"({"a": {"k": 1}, "b": {"k": 2}})"), true, ""},
      // The same key in an inner object and around it is no repeat.
      {R"({"k": {"k": {"k": 1}}, "j": 2})", true, ""},
      // 64 levels are read; a 65th is refused, also when it is an empty array or object.
      {nest(64, "1"), true, ""},
      {nest(65, "1"), false, "nested more than 64 deep"},
      {nest(64, "[]"), false, "nested more than 64 deep"},
      {nest(64, "{}"), false, "nested more than 64 deep"},
      {nest(100000, "1"), false, "nested more than 64 deep"},
      // Reading stops at the cap, before a syntax error further on.
      {nest(70, "1").substr(0, nest(70, "1").size() - 1), false, "nested more than 64 deep"},
      {R"({"a": 1, "a": 2, )", false, "repeated key \"a\""},
      // Many objects inside one object.
      {many_objects(20000), true, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_json_strict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.needle), std::string::npos) << r.error();
    }
  }
}

TEST(Fft, InverseOfForwardScalesByLength) {
  for (std::size_t n : {8u, 12u, 1000u}) {
    RealFft<double> fft(n);
    AlignedVec<double> x(n), y(n);
    AlignedVec<std::complex<double>> spec(n / 2 + 1);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.3 * i) + 0.1 * i;
    fft.forward(x.data(), spec.data());
    fft.inverse(spec.data(), y.data());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i] / n, x[i], 1e-9);
  }
}

}  // namespace
}  // namespace melvark
