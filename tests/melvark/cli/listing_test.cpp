/*
 * Runs the tool's `params`, `presets`, `selections` and `loudness` commands in this process and
 * checks the captured text, JSON, errors and exit codes. The expected listings come mostly from
 * the tables the tool is built on, so an edited help text or preset value passes, while hard-coded
 * counts, names and row positions must be changed along with those tables. Loudness figures are
 * checked against libebur128 on generated audio. Text output is split into rows by `lines` and
 * JSON goes through `json_of`, and the tests share no state, writing their audio into temporary
 * directories of their own.
 */
#include "melvark/cli/listing.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "melvark-core/formats/audio.h"
#include "melvark-core/formats/json.h"
#include "melvark-core/base/params.h"
#include "melvark-core/render/selections.h"
#include "melvark-core/formats/wav.h"
#include "melvark/cli/cli.h"
#include "melvark/presets.h"
#include "console.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::Console;
using testing::TempDir;

using testing::cli;

// The newline that ends the output adds no empty row, so the row count is the number of lines
// printed. A blank line in the middle would still count as one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Checks that the output ends in a newline and is strict JSON as a whole, so stray text around it
// fails. On a parse failure the test is marked failed and a null value comes back, which the
// callers' size checks then reject.
Json json_of(const Console& c) {
  EXPECT_FALSE(c.out.empty());
  EXPECT_EQ(c.out.back(), '\n');
  auto j = parse_json_strict(c.out);
  EXPECT_TRUE(j.ok()) << c.out.substr(0, 200);
  return j.ok() ? *j : Json();
}

// By the general rule a leading "str_" is dropped, underscores become spaces and the first letter
// is raised: "str_vibrato_rate" gives "Vibrato rate". Names such as "character" and "str_solo"
// have labels the rule would not give. A bare "str_" leaves nothing, and must give an empty label.
TEST(LiveLabel, FixedLabelsAndTheGeneralRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"character", "Strength"},
      {"eq_1k", "EQ 1 kHz"},
      {"str_solo", "Soloist"},
      {"str_players", "Players"},
      {"str_section", "Section"},
      {"reverb_amount", "Reverb amount"},
      {"str_vibrato_rate", "Vibrato rate"},
      {"una_corda", "Una corda"},
      {"mic_inside", "Mic inside"},
      {"hf_ceiling", "HF ceiling"},
      {"", ""},
      {"str_", ""},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(live::label(name), label) << name;
}

TEST(ListingCommands, ParamsTextAndJson) {
  Console text = cli({"params"});
  EXPECT_EQ(text.code, 0);
  std::vector<std::string> rows = lines(text.out);
  ASSERT_EQ(rows.size(), kParamCount);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    // `rfind` from position 0 matches at the start of the row only. The space after the name keeps
    // a row from passing when its name merely begins with the expected one.
    EXPECT_EQ(rows[i].rfind(std::string(kParamTable[i].name) + " ", 0), 0u) << rows[i];
  }
  // A default of 1 right-aligned in seven places, shortest forms in the range.
  EXPECT_EQ(rows[0],
            "size                       1 [0 .. 1.5]  " + std::string(kParamTable[0].help));

  Console js = cli({"params", "--json"});
  EXPECT_EQ(js.code, 0);
  Json list = json_of(js);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), kParamCount);
  // The listing carries two values for a parameter: the table's default and the one the Session
  // Player starts with. The second is compared with this preset, since the two can differ.
  Result<Params> session = player_preset("default");
  ASSERT_TRUE(session.ok());
  int curves = 0, without_panel = 0;
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const Json& o = list[i];
    const ParamSpec& row = kParamTable[i];
    EXPECT_EQ(o["name"], row.name);
    EXPECT_EQ(o["default"].get<double>(), row.default_value);
    EXPECT_EQ(o["min"].get<double>(), row.min);
    EXPECT_EQ(o["max"].get<double>(), row.max);
    EXPECT_EQ(o["hint"], row.help);
    EXPECT_EQ(o["label"], live::label(row.name));
    EXPECT_EQ(o["session_player"].get<double>(), session->value(i));
    curves += o["curve"].get<bool>();
    without_panel += o["panel"].is_null();
    // The complete key list is compared, so a field added, dropped or renamed in the JSON fails
    // here even if the values above still match.
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"curve", "default", "hint", "label", "max", "min", "name",
                                        "panel", "session_player", "session_player_curve"}));
  }
  // A fixed count over the whole table: giving another parameter a curve means raising it.
  EXPECT_EQ(curves, 7);
  EXPECT_GT(without_panel, 0);  // engine, dynamics, ...
  EXPECT_EQ(list[0]["panel"], "Build");
  // The Space choice Studio gives the Session Player its own reverb.
  EXPECT_NE(session->get("reverb_amount"), Params().get("reverb_amount"));
  // Whole numbers keep their ".0", two-space indentation.
  EXPECT_NE(js.out.find("\n  {\n    \"curve\": false,\n    \"default\": 1.0,"), std::string::npos);
}

TEST(ListingCommands, PresetsAndSelections) {
  Console text = cli({"presets"});
  EXPECT_EQ(text.code, 0);
  std::vector<std::string> rows = lines(text.out);
  // One heading row, then one row for each built-in preset.
  ASSERT_EQ(rows.size(), built_ins().size() + 1);
  EXPECT_EQ(rows[0], "Corvane's presets (--preset \"String Section\"):");
  // The name is padded to 20 columns and followed by a space, which makes the 21 characters
  // compared.
  EXPECT_EQ(rows[1].substr(0, 21), fmt::format("{:<20} ", built_ins()[0].name));

  // These are the piano's parameter presets, a different list from the built-ins in the text form.
  // Their order is part of what is checked.
  Json presets = json_of(cli({"presets", "--json"}));
  ASSERT_EQ(presets.size(), 8u);
  const char* names[] = {"default", "forward_grand", "warm_grand",   "bright_grand",
                         "satin",   "warm_concert",  "bell_concert", "upright"};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(presets[i]["name"], names[i]);
    EXPECT_EQ(presets[i]["params"].size(), kParamCount);
    Result<Params> p = params::preset(names[i]);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(presets[i]["params"]["hardness"].get<double>(), p->get("hardness"));
  }

  Console sel = cli({"selections"});
  EXPECT_EQ(sel.code, 0);
  std::vector<std::string> srows = lines(sel.out);
  // Three headings and 5, 12 and 12 choices make 32 rows. The headings therefore stand at row 0,
  // at 0 + 1 + 5 = 6 and at 6 + 1 + 12 = 19, the rows read below.
  ASSERT_EQ(srows.size(), 3u + 5u + 12u + 12u);
  EXPECT_EQ(srows[0], "Piano (--piano): sets Build, Character");
  EXPECT_EQ(srows[6].rfind("Style (--style): sets Hammer, Strike", 0), 0u) << srows[6];
  EXPECT_EQ(srows[19].rfind("Space (--space): sets ", 0), 0u) << srows[19];
  Json sj = json_of(cli({"selections", "--json"}));
  ASSERT_EQ(sj.size(), 3u);
  EXPECT_EQ(sj[0]["name"], "Piano");
  EXPECT_EQ(sj[0]["panels"], Json::array({"Build", "Character"}));
  ASSERT_EQ(sj[2]["choices"].size(), 12u);
  const Selector& space = selections::space();
  EXPECT_EQ(sj[2]["choices"][3]["name"], space.choices[3].name);
  EXPECT_EQ(sj[2]["choices"][3]["knobs"].size(), space.values(space.choices[3]).size());
}

// libebur128's reading of a stereo file, as an independent measure.
std::pair<double, double> ebur128_reading(const audio::Channels& c) {
  // Integrated loudness and true peak must both be asked for here, or the queries below have
  // nothing to read.
  ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(c.sample_rate),
                                   EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  std::vector<float> frames;
  // The library takes interleaved samples, left then right, while its count below is in frames, so
  // it is the length of one channel and not of `frames`.
  for (std::size_t i = 0; i < c.left.size(); ++i) {
    frames.push_back(c.left[i]);
    frames.push_back(c.right[i]);
  }
  ebur128_add_frames_float(st, frames.data(), c.left.size());
  double lufs = 0, tl = 0, tr = 0;
  ebur128_loudness_global(st, &lufs);
  ebur128_true_peak(st, 0, &tl);
  ebur128_true_peak(st, 1, &tr);
  ebur128_destroy(&st);
  // True peaks come back as linear amplitudes. The louder channel decides, turned into dB: 0.5
  // gives about -6.
  return {lufs, 20.0 * std::log10(std::max(tl, tr))};
}

TEST(LoudnessCommand, AgreesWithLibebur128AndStopsAtAnUnreadableFile) {
  if (!testing::have_tool("sox")) GTEST_SKIP() << "sox not installed";
  TempDir dir;
  const std::string a = dir.file("tone.flac"), b = dir.file("noise.wav");
  // The two files differ in container, sample rate and sample format, and one is steady while the
  // other swells and fades, so the gating of quiet passages also counts. Dither is off and the
  // noise is repeatable.
  ASSERT_EQ(
      std::system(
          ("sox -D -n -r 44100 -c 2 -b 24 " + a + " synth 6 sine 440 sine 3000 vol 0.4").c_str()),
      0);
  ASSERT_EQ(std::system(("sox -R -D -n -r 48000 -c 2 -e floating-point -b 32 " + b +
                         " synth 5 pinknoise tremolo 2 90 vol 0.3")
                            .c_str()),
            0);
  Console js = cli({"loudness", a, b, "--json", "--to=-14"});
  ASSERT_EQ(js.code, 0) << js.err;
  Json list = json_of(js);
  ASSERT_EQ(list.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& path = i == 0 ? a : b;
    auto c = audio::read_audio_file(path);
    ASSERT_TRUE(c.ok());
    auto [lufs, peak] = ebur128_reading(*c);
    // JSON gives the path as it was passed, whereas the text row below shows the bare file name.
    EXPECT_EQ(list[i]["file"], path);
    EXPECT_NEAR(list[i]["lufs"].get<double>(), lufs, 0.1) << path;
    EXPECT_NEAR(list[i]["true_peak"].get<double>(), peak, 0.2) << path;
    EXPECT_NEAR(list[i]["seconds"].get<double>(), i == 0 ? 6.0 : 5.0, 1e-9);
    EXPECT_NEAR(list[i]["levelled"]["lufs"].get<double>(), -14.0, 0.1);
    // Levelling keeps to a ceiling of -1 dB, with 0.05 dB allowed for measuring.
    EXPECT_LE(list[i]["levelled"]["true_peak"].get<double>(), -1.0 + 0.05);
  }

  const std::string missing = dir.file("missing.wav");
  // The unreadable file stands between two good ones: a single row shows that the first was
  // printed and that the last was not reached.
  Console text = cli({"loudness", a, missing, b});
  EXPECT_EQ(text.code, 1);
  std::vector<std::string> rows = lines(text.out);
  ASSERT_EQ(rows.size(), 1u);  // the line of the file before the failure stays
  EXPECT_EQ(rows[0].rfind(fmt::format("{:<44} ", "tone.flac"), 0), 0u) << rows[0];
  EXPECT_NE(rows[0].find(" LUFS   true peak "), std::string::npos);
  // The path is named once.
  EXPECT_EQ(text.err, "error: " + missing + ": No such file or directory\n");

  // With JSON nothing is printed on failure, not even the file already measured, so a reader never
  // gets half an array.
  Console with_json = cli({"loudness", a, missing, "--json"});
  EXPECT_EQ(with_json.code, 1);
  EXPECT_TRUE(with_json.out.empty());
}

TEST(LoudnessCommand, EmptyListsAndUnmeasurableFiles) {
  Console none = cli({"loudness"});
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.out.empty());
  Console none_json = cli({"loudness", "--json"});
  EXPECT_EQ(none_json.out, "[]\n");

  TempDir dir;
  const std::string shorty = dir.file("short.wav");
  // 4800 frames at 48 kHz are 0.1 s, shorter than the 0.4 s block that integrated loudness is
  // measured over, so there is no loudness to report or to level from. The peak can still be
  // measured: 0.25 is about -12 dB.
  std::vector<float> l(4800, 0.25f), r(4800, -0.25f);
  ASSERT_TRUE(wav::write_stereo(shorty, l, r, 48000, wav::SampleFormat::F32).ok());
  Console text = cli({"loudness", shorty, "--to=-14"});
  EXPECT_EQ(text.code, 0);
  std::vector<std::string> rows = lines(text.out);
  // `--to` adds a second row for the file.
  ASSERT_EQ(rows.size(), 2u);
  // Column 44 is where the padded name ends. A space, the figure right-aligned in six places and "
  // LUFS" make the 12 characters.
  EXPECT_EQ(rows[0].substr(44, 12), "   -inf LUFS") << rows[0];
  Json j = json_of(cli({"loudness", shorty, "--json", "--to=-14"}));
  // JSON has no infinity, so a loudness that cannot be given is null.
  EXPECT_TRUE(j[0]["lufs"].is_null());
  EXPECT_TRUE(j[0]["levelled"].is_null());
  EXPECT_NEAR(j[0]["true_peak"].get<double>(), 20 * std::log10(0.25), 0.1);

  // Silence: minus infinity for loudness and peak, and no number between them, never "-nan".
  const std::string silent = dir.file("silent.wav");
  // A full second is long enough to measure, so the minus infinity here comes from the silence and
  // not from the length.
  std::vector<float> zeros(48000, 0.0f);
  ASSERT_TRUE(wav::write_stereo(silent, zeros, zeros, 48000, wav::SampleFormat::F32).ok());
  Console quiet = cli({"loudness", silent});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, fmt::format("{:<44} {:>6} LUFS   true peak {:>5} dB   peak over loudness  "
                                   "NaN dB\n",
                                   "silent.wav", "-inf", "-inf"));
  Json quiet_json = json_of(cli({"loudness", silent, "--json"}));
  EXPECT_TRUE(quiet_json[0]["lufs"].is_null());
  EXPECT_TRUE(quiet_json[0]["true_peak"].is_null());
}

TEST(LoudnessCommand, SamplesThatAreNoNumbersAreAnError) {
  // Measured, they would read as silence (all NaN) or as whatever came before them.
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> all_nan(48000, nan);
  std::vector<float> late_inf(48000, 0.25f);
  // Frame 24000 at 48 kHz is the 0.500 s named in the error. The good samples before it must not
  // let the file through.
  late_inf[24000] = inf;
  const std::string a = dir.file("nan.wav"), b = dir.file("inf.wav");
  ASSERT_TRUE(wav::write_stereo(a, all_nan, all_nan, 48000, wav::SampleFormat::F32).ok());
  ASSERT_TRUE(wav::write_stereo(b, late_inf, late_inf, 48000, wav::SampleFormat::F32).ok());
  Console first = cli({"loudness", a});
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.err, "error: " + a + ": a sample that is not a finite number at 0.000 s\n");
  Console second = cli({"loudness", b, "--json"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "error: " + b + ": a sample that is not a finite number at 0.500 s\n");
  EXPECT_TRUE(second.out.empty());
  // Samples far beyond full scale measure as a loudness no sound has (746 LUFS for ±3e38).
  std::vector<float> huge(48000, 3e38f);
  // These samples are finite, so they pass the check above and need the limit on size: +120 dBFS
  // is an amplitude of 1e6, and 3e38 lies far beyond it.
  for (std::size_t i = 1; i < huge.size(); i += 2) huge[i] = -3e38f;
  const std::string c = dir.file("huge.wav");
  ASSERT_TRUE(wav::write_stereo(c, huge, huge, 48000, wav::SampleFormat::F32).ok());
  Console third = cli({"loudness", c});
  EXPECT_EQ(third.code, 1);
  EXPECT_EQ(third.err, "error: " + c + ": a sample of 3e38 (beyond +120 dBFS) at 0.000 s\n");
  EXPECT_TRUE(third.out.empty());
}

}  // namespace
}  // namespace melvark
