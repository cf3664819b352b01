/*
 * Tests the way from file names to a playable set of versions. collect() turns the user's paths
 * into a list of files, group() sorts them into pieces by name, add_midi_out() may append a
 * version played by a MIDI port, and load() decodes one piece into an engine with its control
 * block, gains and overviews. The tests up to the MIDI ones need only names and existing files, so
 * they use one-byte placeholders; the load tests write real WAV files with known levels and
 * compare the results with figures worked out by hand.
 */
#include "melvark/cli/compare_files.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "melvark-core/formats/wav.h"
#include "test_util.h"

namespace melvark::compare {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The single byte is no valid audio or MIDI, so these files suit only code that looks at names and
// file types. An existing file is overwritten.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A stereo 32-bit float WAV at 48 kHz holding `left` on both channels.
void write_wav(const std::string& path, const std::vector<float>& samples) {
  // A failed assertion in a helper returns only from the helper. The calling test is marked failed
  // but runs on without the file, so a load error after it may be just a consequence.
  ASSERT_TRUE(wav::write_stereo(path, samples, samples, 48000, wav::SampleFormat::F32));
}

// The rate is fixed at 48 kHz to match write_wav, and the phase starts at zero. The amplitude is
// the peak, so a tone's RMS level is the amplitude divided by √2.
std::vector<float> tone(double hz, double amplitude, std::size_t frames) {
  std::vector<float> x(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 48000.0));
  }
  return x;
}

// The cast is to a reference, so an engine of another type throws std::bad_cast instead of giving
// a null pointer. The result refers into the Loaded object and must not outlive it.
const clips::ClipEngine& engine_of(const Loaded& loaded) {
  return dynamic_cast<const clips::ClipEngine&>(*loaded.engine);
}

// Takes the largest magnitude over both channels, and 0 for an empty clip. A NaN sample would go
// unnoticed, because std::max keeps p when the comparison is false.
float peak(const clips::Clip& clip) {
  float p = 0;
  for (float x : clip.left) p = std::max(p, std::fabs(x));
  for (float x : clip.right) p = std::max(p, std::fabs(x));
  return p;
}

TEST(CompareNames, ExtensionAndStem) {
  struct Case {
    const char* path;
    std::optional<std::string> extension;
    const char* stem;
  };
  // A leading dot starts a name, not an extension, so .bashrc has none. "name." differs from
  // "noext": its extension exists but is empty. Letter case is kept, and a trailing slash is
  // dropped before the last component is taken.
  const Case cases[] = {
      {"dir/Prelude.WAV", "WAV", "Prelude"},
      {"a.b.flac", "flac", "a.b"},
      {".bashrc", std::nullopt, ".bashrc"},
      {"..", std::nullopt, ""},
      {"name.", "", "name"},
      {"noext", std::nullopt, "noext"},
      {"dir/sub/", std::nullopt, "sub"},
      {"caf\xE9_1_x.wav", "wav", "caf\xEF\xBF\xBD_1_x"},  // Latin-1 é is not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_of(c.path), c.extension) << c.path;
    EXPECT_EQ(stem_of(c.path), c.stem) << c.path;
  }
}

TEST(CompareNames, SplitIntoPieceAndVersion) {
  struct Case {
    const char* path;
    std::optional<NameSplit> split;
  };
  // The name is cut at a word made only of digits: in nocturne_02_warm_room the words before "02"
  // give the piece, and "02", a space and the untouched rest give the label "02 warm_room".
  // Leading zeros stay, and "op10" or "3b" do not count as numbers. Empty words do count, which is
  // why etude__4_x yields the piece "etude_" and nocturne_2_ yields a label ending in a space.
  const Case cases[] = {
      {"nocturne_02_warm_room.wav", NameSplit{"nocturne", "02 warm_room"}},
      {"sonata_in_c_3_take_b.flac", NameSplit{"sonata_in_c", "3 take_b"}},
      {"nocturne_2_.wav", NameSplit{"nocturne", "2 "}},
      {"etude__4_x.wav", NameSplit{"etude_", "4 x"}},
      {"take_a_01_b.wav", NameSplit{"take_a", "01 b"}},
      {"etude_op10_3_take_a.wav", NameSplit{"etude_op10", "3 take_a"}},
      {"dir/nocturne_1_ref.wav", NameSplit{"nocturne", "1 ref"}},
      // The first and the last word are never the number.
      {"nocturne_02.wav", std::nullopt},
      {"nocturne.wav", std::nullopt},
      {"1_a_b.wav", std::nullopt},
      {"nocturne_x_y.wav", std::nullopt},
      {"etude_3b_x.wav", std::nullopt},
      {"a_b_7.wav", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_name(c.path), c.split) << c.path;
}

TEST(CompareFiles, CollectTakesAudioFilesOfFoldersSortedAndNamedFilesAsGiven) {
  TempDir dir;
  const fs::path folder = dir.path() / "renders";
  fs::create_directories(folder / "old.flac");  // a folder, not a file
  for (const char* name : {"prelude.flac", "Prelude.WAV", "notes.txt", "cover.wav.bak", "x.wave",
                           "x.flac2", "b.Flac"}) {
    touch(folder / name);
  }
  // A link to a regular file is accepted under its own name, while a link whose target is missing
  // is passed over without an error.
  fs::create_symlink(folder / "b.Flac", folder / "link.wav");
  fs::create_symlink(folder / "missing.wav", folder / "broken.wav");
  const fs::path named = dir.path() / "other.ogg";
  touch(named);

  Result<std::vector<std::string>> files = collect({folder.string(), named.string()});
  ASSERT_TRUE(files) << files.error();
  // The order is by byte value, so the capital P comes before the small letters. other.ogg is
  // accepted although a folder scan looks for .wav and .flac, because a file named outright is not
  // filtered by extension.
  const std::vector<std::string> expected = {
      (folder / "Prelude.WAV").string(), (folder / "b.Flac").string(),
      (folder / "link.wav").string(), (folder / "prelude.flac").string(), named.string()};
  EXPECT_EQ(*files, expected);

  // A named file keeps its place; folders come sorted.
  files = collect({named.string(), folder.string()});
  ASSERT_TRUE(files);
  EXPECT_EQ(files->front(), named.string());
}

TEST(CompareFiles, CollectFailures) {
  TempDir dir;
  touch(dir.path() / "one.wav");
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::string missing = (dir.path() / "nope").string();
  const Case cases[] = {
      {{missing, dir.file("one.wav")}, missing + ": not found"},
      {{dir.file("one.wav")}, "give at least two audio files (or a folder holding them)"},
      {{}, "give at least two audio files (or a folder holding them)"},
      {{dir.path().string()}, "give at least two audio files (or a folder holding them)"},
      // A device or FIFO exists but would be read without end or wait for a writer.
      {{"/dev/null", dir.file("one.wav")}, "/dev/null: not a regular file or folder"},
      {{dir.file("one.wav"), "/dev/zero"}, "/dev/zero: not a regular file or folder"},
      {{dir.file("pipe.wav"), dir.file("one.wav")},
       dir.file("pipe.wav") + ": not a regular file or folder"},
  };
  // The table above holds only path strings, so the FIFO can be made after it, but it has to exist
  // before the first collect(). It also lies in the folder of the fourth row, where it must be
  // skipped and not counted as a second audio file.
  ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
  for (const Case& c : cases) {
    Result<std::vector<std::string>> files = collect(c.paths);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), c.error);
  }
}

TEST(CompareFiles, GroupIntoPiecesOrOneCatchAll) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::vector<std::string>>> pieces;  // name, labels
  };
  // The first row mixes two pieces in the input, and the versions still end up under their own
  // piece in the order given. In the catch-all piece the label is the whole stem, "x_1_a" and not
  // "1 a", since the part before the number would otherwise be lost.
  const Case cases[] = {
      {{"x_1_a.wav", "y_1_a.wav", "x_2_b.wav", "y_2_b.wav"},
       {{"x", {"1 a", "2 b"}}, {"y", {"1 a", "2 b"}}}},
      {{"d/nocturne_1_ref.wav", "d/nocturne_2_soft_felt.flac"},
       {{"nocturne", {"1 ref", "2 soft_felt"}}}},
      // One file that does not fit, or a piece with one version: everything is one piece.
      {{"x_1_a.wav", "x_2_b.wav", "z.wav"}, {{"files", {"x_1_a", "x_2_b", "z"}}}},
      {{"x_1_a.wav", "x_2_b.wav", "y_1_a.wav"}, {{"files", {"x_1_a", "x_2_b", "y_1_a"}}}},
      {{"a_1.wav", "b_1.wav"}, {{"files", {"a_1", "b_1"}}}},
      // Keys compare exactly.
      {{"X_1_a.wav", "x_2_b.wav"}, {{"files", {"X_1_a", "x_2_b"}}}},
  };
  for (const Case& c : cases) {
    const std::vector<Set> sets = group(c.files);
    ASSERT_EQ(sets.size(), c.pieces.size()) << c.files.front();
    for (std::size_t i = 0; i < sets.size(); ++i) {
      EXPECT_EQ(sets[i].name, c.pieces[i].first);
      std::vector<std::string> labels;
      for (const Version& v : sets[i].versions) labels.push_back(v.label);
      EXPECT_EQ(labels, c.pieces[i].second) << sets[i].name;
      // group() looks only for pieces and versions; the MIDI file is filled in later by
      // add_midi_out().
      EXPECT_FALSE(sets[i].midi);
    }
  }
  EXPECT_EQ(group({"d/x_1_a.wav", "d/x_2_b.wav"})[0].versions[1].path, "d/x_2_b.wav");
}

TEST(CompareFiles, FindMidiBesideTheRenders) {
  struct Case {
    std::vector<const char*> midi_files;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{"Waltz.MID", "other.mid"}, "Waltz.MID"},  // the stem matches without case
      {{"a.mid", "b.mid"}, std::nullopt},
      {{"anything.midi"}, "anything.midi"},  // the only one, whatever its name
      {{}, std::nullopt},
      {{"waltz.txt"}, std::nullopt},
  };
  // Every case gets a folder of its own, because a MIDI file left over from another case would
  // change whether there is only one.
  for (const Case& c : cases) {
    TempDir dir;
    touch(dir.path() / "waltz_1_dry.wav");
    touch(dir.path() / "waltz_2_hall.wav");
    for (const char* m : c.midi_files) touch(dir.path() / m);
    const Set set{
        "waltz",
        {{"1 dry", dir.file("waltz_1_dry.wav")}, {"2 hall", dir.file("waltz_2_hall.wav")}},
        std::nullopt};
    const std::optional<std::string> found = find_midi(set);
    EXPECT_EQ(found, c.found ? std::optional(dir.file(*c.found)) : std::nullopt);
  }
  // A bare file name looks in the current folder.
  TempDir here;
  touch(here.path() / "Nocturne.mid");
  testing::InFolder in(here.path());
  // The version's path has no folder part, so the search runs in "." and the result carries that
  // prefix.
  EXPECT_EQ(find_midi(Set{"nocturne", {{"1 a", "nocturne_1_a.wav"}}, std::nullopt}),
            "./Nocturne.mid");
  // Without versions there is no path to take a folder from, so nothing is found even though
  // Nocturne.mid lies in the current folder.
  EXPECT_FALSE(find_midi(Set{"nocturne", {}, std::nullopt}));
}

TEST(CompareFiles, MidiOutVersionOnlyWithAMatchingPort) {
  TempDir dir;
  for (const char* name : {"waltz_1_a.wav", "waltz_2_b.wav", "waltz.mid"}) touch(dir.path() / name);
  fs::create_directories(dir.path() / "other");
  touch(dir.path() / "other" / "song_1_a.wav");
  touch(dir.path() / "other" / "song_2_b.wav");
  // Pieces keep the order in which they first appear, not alphabetical order: waltz is index 0 and
  // song index 1, which the checks below depend on.
  const std::vector<Set> sets = group({dir.file("waltz_1_a.wav"), dir.file("waltz_2_b.wav"),
                                       (dir.path() / "other" / "song_1_a.wav").string(),
                                       (dir.path() / "other" / "song_2_b.wav").string()});
  ASSERT_EQ(sets.size(), 2u);

  std::vector<Set> with_port = sets;
  // The wanted port is matched without regard to case and as part of the full port name. An empty
  // result means there is nothing to tell the user.
  EXPECT_EQ(add_midi_out(with_port, "midi through",
                         {"Synth 20:0", "Midi Through:Midi Through Port-0 14:0"}),
            "");
  ASSERT_EQ(with_port[0].versions.size(), 3u);
  // The new version continues the numbering, so after two audio versions it is labelled 3. Its
  // path is the MIDI file itself, the same path that is stored in the set's midi field.
  EXPECT_EQ(with_port[0].versions[2], (Version{"3 MIDI out", dir.file("waltz.mid")}));
  EXPECT_EQ(with_port[0].midi, dir.file("waltz.mid"));
  EXPECT_EQ(with_port[1].versions.size(), 2u);  // no MIDI file beside it
  EXPECT_FALSE(with_port[1].midi);

  // add_midi_out() changes the sets in place, so this part starts again from the untouched copy.
  std::vector<Set> without = sets;
  // The message appears because waltz does have a MIDI file that could have been played. It lists
  // the ports that exist, so that the user can choose one, and the sets stay as they were.
  EXPECT_EQ(add_midi_out(without, "LoopBe", {"Synth 20:0", "Other 21:0"}),
            "no MIDI out: there is no MIDI output port matching 'LoopBe' (Synth 20:0, Other 21:0)");
  EXPECT_EQ(without[0].versions.size(), 2u);
  EXPECT_FALSE(without[0].midi);
  EXPECT_EQ(add_midi_out(without, "x", {}),
            "no MIDI out: there is no MIDI output port matching 'x' ()");

  // Only the song piece is passed here. With no MIDI file to play, the lack of a port does not
  // matter and no message is given.
  std::vector<Set> no_midi = {sets[1]};
  EXPECT_EQ(add_midi_out(no_midi, "x", {}), "");  // nothing to say without a MIDI file
}

// A MIDI file goes to the piece it names; one named for no piece goes to a piece only when no
// other piece lies in its folder, so that nobody hears another piece's song on the port.
TEST(CompareFiles, ALoneMidiFileGoesOnlyToThePieceItBelongsTo) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // relative to the folder; "-" ends the MIDI files
    std::vector<std::optional<std::string>> midi;  // per piece, relative
  };
  const Case cases[] = {
      {"two pieces, the file named for one",
       {"waltz_1_a.wav", "waltz_2_b.wav", "song_1_a.wav", "song_2_b.wav", "-", "Waltz.mid"},
       {"Waltz.mid", std::nullopt}},
      {"two pieces, the file named for neither",
       {"waltz_1_a.wav", "waltz_2_b.wav", "song_1_a.wav", "song_2_b.wav", "-", "take.mid"},
       {std::nullopt, std::nullopt}},
      {"two pieces, each alone in its folder with a file of its own",
       {"w/waltz_1_a.wav", "w/waltz_2_b.wav", "s/song_1_a.wav", "s/song_2_b.wav", "-", "w/one.mid",
        "s/two.mid"},
       {"w/one.mid", "s/two.mid"}},
      {"one piece", {"waltz_1_a.wav", "waltz_2_b.wav", "-", "take.mid"}, {"take.mid"}},
      {"the catch-all piece", {"a.wav", "b.wav", "-", "take.mid"}, {"take.mid"}},
  };
  // Files before the "-" are created and also handed to group(); files after it are only created,
  // so they can be found solely by looking in the folders.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> audio;
    bool midi_files = false;
    for (const char* f : c.files) {
      if (std::string_view(f) == "-") {
        midi_files = true;
        continue;
      }
      fs::create_directories((dir.path() / f).parent_path());
      touch(dir.path() / f);
      if (!midi_files) audio.push_back(dir.file(f));
    }
    std::vector<Set> sets = group(audio);
    ASSERT_EQ(sets.size(), c.midi.size());
    EXPECT_EQ(add_midi_out(sets, "through", {"Midi Through 14:0"}), "");
    for (std::size_t i = 0; i < sets.size(); ++i) {
      SCOPED_TRACE(sets[i].name);
      const std::optional<std::string> want =
          c.midi[i] ? std::optional((dir.path() / *c.midi[i]).string()) : std::nullopt;
      EXPECT_EQ(sets[i].midi, want);
      // When a MIDI file is expected, the last version must be that file. When none is expected,
      // comparing a path with an empty optional gives false, so both sides are false and the check
      // still holds.
      EXPECT_EQ(sets[i].versions.back().path == want, want.has_value());
    }
  }
}

TEST(CompareLoad, MatchingRaisesTheQuieterAndPutsTheLoudestPeakAtMinusOne) {
  TempDir dir;
  // 600 Hz: one whole cycle in each of the overview's 80-frame columns.
  write_wav(dir.file("p_1_loud.wav"), tone(600, 0.5, 48000));
  // Half the amplitude is 20·log10(2), about 6.02 dB less. Both tones end up with their peak at
  // 0.891, so the gains are about +5.0 dB for the loud version and +11.0 dB for this one.
  write_wav(dir.file("p_2_quiet.wav"), tone(600, 0.25, 48000));  // 6 dB quieter
  write_wav(dir.file("p_3_silent.wav"), std::vector<float>(48000, 0.0f));
  const Set set =
      group({dir.file("p_1_loud.wav"), dir.file("p_2_quiet.wav"), dir.file("p_3_silent.wav")})[0];

  Result<Loaded> loaded = load(set, 48000, true);
  ASSERT_TRUE(loaded) << loaded.error();
  // The gains include the common scaling that brings the loudest peak to 0.891, so they are what
  // was really applied to the samples and not just the matching step.
  ASSERT_EQ(loaded->gains_db.size(), 3u);
  EXPECT_NEAR(loaded->gains_db[1] - loaded->gains_db[0], 20 * std::log10(2.0), 0.01);
  EXPECT_NEAR(loaded->gains_db[2], 0.0, 1e-9);  // silence stays silent, and reads 0 dB
  const std::vector<clips::Clip>& clips = engine_of(*loaded).clips();
  EXPECT_NEAR(peak(clips[0]), 0.8912509381337456, 1e-6);
  EXPECT_NEAR(peak(clips[1]), 0.8912509381337456, 1e-6);
  EXPECT_EQ(peak(clips[2]), 0.0f);
  EXPECT_EQ(loaded->control.length, 48000u);
  // The gap is half a second at the 48 kHz output rate.
  EXPECT_EQ(loaded->control.gap, 24000u);
  EXPECT_EQ(loaded->control->selected.load(), 0u);
  EXPECT_EQ(loaded->control->origin.load(), clips::kNone);
  ASSERT_EQ(loaded->overviews.size(), 3u);
  for (const auto& o : loaded->overviews) EXPECT_EQ(o.size(), kOverviewColumns);
  // The overview is the RMS level of each column: a steady tone of peak p reads p/√2.
  EXPECT_NEAR(loaded->overviews[0][300], 0.8912509381337456 / std::sqrt(2.0), 1e-3);

  // Without matching the samples are as decoded and every gain is 0 dB.
  Result<Loaded> plain = load(set, 48000, false);
  ASSERT_TRUE(plain);
  for (double g : plain->gains_db) EXPECT_NEAR(g, 0.0, 1e-9);
  EXPECT_NEAR(peak(engine_of(*plain).clips()[0]), 0.5, 1e-6);
}

TEST(CompareLoad, ANearSilentVersionGetsAtMost40Decibels) {
  // A faint tone with one click: matched freely it would get +60 dB, and its click would then
  // push the real version down in the common peak scaling. Its gain stops at +40 dB.
  TempDir dir;
  // The real tone measures about -26 dB and needs almost no gain, while the faint one measures
  // about -86 dB and would need +60. Uncapped, its click of 0.00316 would grow to about 3.16, and
  // scaling that down to 0.891 would take some 11 dB off the real version as well.
  const std::vector<float> real = tone(1000, 0.1, 48000);
  std::vector<float> faint = tone(1000, 1e-4, 48000);
  faint[20000] = 0.00316f;
  write_wav(dir.file("p_1_real.wav"), real);
  write_wav(dir.file("p_2_faint.wav"), faint);
  const Set set = group({dir.file("p_1_real.wav"), dir.file("p_2_faint.wav")})[0];
  Result<Loaded> loaded = load(set, 48000, true);
  ASSERT_TRUE(loaded) << loaded.error();
  // Works out the uncapped gains on its own from the same measure, with -26 dB as the level that
  // versions are matched to.
  const double real_gain_db = -26.0 - clips::a_weighted_db(clips::Clip{real, real}, 48000);
  const double faint_gain_db = -26.0 - clips::a_weighted_db(clips::Clip{faint, faint}, 48000);
  ASSERT_GT(faint_gain_db, 55.0);  // the case the cap is for
  // The common peak scaling adds the same number of decibels to both gains, so it drops out of the
  // difference and leaves the cap of 40 less the real version's own gain.
  EXPECT_NEAR(loaded->gains_db[1] - loaded->gains_db[0], 40.0 - real_gain_db, 0.01);
  // The real version comes out louder than it went in, not pushed down.
  EXPECT_GT(loaded->gains_db[0], 6.0);
}

TEST(CompareLoad, ShortestLengthAndTheMidiVersion) {
  TempDir dir;
  write_wav(dir.file("w_1_a.wav"), tone(440, 0.3, 48000));
  write_wav(dir.file("w_2_b.wav"), tone(440, 0.3, 36000));
  touch(dir.path() / "w.mid");  // never decoded
  Set set = group({dir.file("w_1_a.wav"), dir.file("w_2_b.wav")})[0];
  // The MIDI version is added by hand, so the test needs no port list. load() has to recognise it
  // by comparing its path with the set's midi path; otherwise it would try to decode the
  // placeholder and fail.
  set.versions.push_back({"3 MIDI out", dir.file("w.mid")});
  set.midi = dir.path().string() + "//w.mid";  // the same path, component by component

  Result<Loaded> loaded = load(set, 48000, true);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->control.length, 36000u);
  const std::vector<clips::Clip>& clips = engine_of(*loaded).clips();
  ASSERT_EQ(clips.size(), 3u);
  // The MIDI version is silent but as long as the shortest audio version, so it takes up a place
  // in the version list without shortening the loop.
  EXPECT_EQ(clips[2].left.size(), 36000u);
  EXPECT_EQ(peak(clips[2]), 0.0f);
  ASSERT_EQ(loaded->gains_db.size(), 3u);
  EXPECT_EQ(loaded->gains_db[2], 0.0);
  ASSERT_EQ(loaded->overviews.size(), 3u);
  // The MIDI version's overview is the audio versions together: equal tones read as one.
  EXPECT_NEAR(loaded->overviews[2][100], loaded->overviews[0][100], 1e-4);
  // Keeps the comparison above from passing on two overviews that are both zero.
  EXPECT_GT(loaded->overviews[2][100], 0.1f);
}

TEST(CompareLoad, Failures) {
  TempDir dir;
  write_wav(dir.file("e_1_a.wav"), tone(440, 0.3, 4800));
  write_wav(dir.file("e_2_empty.wav"), {});
  Result<Loaded> empty =
      load(group({dir.file("e_1_a.wav"), dir.file("e_2_empty.wav")})[0], 48000, true);
  ASSERT_FALSE(empty);
  // The error names the piece and not the file, unlike the decoding and sample errors below.
  EXPECT_EQ(empty.error(), "e: an audio file is empty");

  // The set is built by hand, and the path to gone.wav is looked up only when load() tries to read
  // it. As only the start of the error is compared, the reader's wording is left open.
  const Set missing{
      "m", {{"1 a", dir.file("e_1_a.wav")}, {"2 b", dir.file("gone.wav")}}, std::nullopt};
  Result<Loaded> failed = load(missing, 48000, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind(dir.file("gone.wav") + ": ", 0), 0u) << failed.error();

  // A sample that is no number, or far beyond full scale, would make the matched levels and the
  // listed gains meaningless ("+nan dB").
  std::vector<float> nan_late = tone(440, 0.3, 4800);
  // Frame 2400 at 48 kHz is 0.050 s, the time expected in the message. Placing the fault in the
  // middle shows that the whole clip is checked and not just its start.
  nan_late[2400] = std::numeric_limits<float>::quiet_NaN();
  write_wav(dir.file("e_3_nan.wav"), nan_late);
  // 3e38 still fits in a float, so a test for finite numbers alone would let it through. The limit
  // of +120 dBFS corresponds to a magnitude of one million.
  write_wav(dir.file("e_4_huge.wav"), std::vector<float>(4800, 3e38f));
  const std::pair<std::string, std::string> faults[] = {
      {dir.file("e_3_nan.wav"), ": a sample that is not a finite number at 0.050 s"},
      {dir.file("e_4_huge.wav"), ": a sample of 3e38 (beyond +120 dBFS) at 0.000 s"},
  };
  for (const auto& [path, why] : faults) {
    // The samples are checked with matching off as well, although no level is then used to work
    // out a gain.
    for (bool match : {true, false}) {
      Result<Loaded> bad = load(group({dir.file("e_1_a.wav"), path})[0], 48000, match);
      ASSERT_FALSE(bad) << path;
      EXPECT_EQ(bad.error(), path + why);
    }
  }
}

TEST(CompareClock, MinutesAndSeconds) {
  // The arguments are a frame count and a rate: 64 · 48000 + 9600 frames are 64.2 s, shown as one
  // minute and 4.2 seconds. Seconds are padded to two digits before the point and minutes are not
  // padded, so ten minutes simply make the text longer.
  EXPECT_EQ(clock_text(64 * 48000 + 9600, 48000), "1:04.2");
  EXPECT_EQ(clock_text(0, 48000), "0:00.0");
  EXPECT_EQ(clock_text(48000 * 9 + 24000, 48000), "0:09.5");
  EXPECT_EQ(clock_text(48000 * 600, 48000), "10:00.0");
}

}  // namespace
}  // namespace melvark::compare
