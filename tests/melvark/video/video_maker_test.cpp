#include "melvark/video/video_maker.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "melvark-core/formats/midi.h"
#include "melvark/platform/system.h"
#include "melvark/video/backdrop.h"
#include "melvark/video/encoder.h"
#include "melvark/video/mp4_index.h"
#include "picture_files.h"
#include "video_probe.h"
#include "test_util.h"

namespace melvark {
namespace {

using testing::run;
using testing::TempDir;

// ---- Names, space and the MIDI path check
// --------------------------------------------------------

TEST(VideoName, TitlesBecomeFileNames) {
  struct Case {
    const char* title;
    const char* stem;
  };
  const Case cases[] = {
      {"My Song: Take #2!", "My_Song_Take_2"},
      {"", "video"},
      {"?!.,;:", "video"},
      {"Für Elise", "Für_Elise"},
      {"Прелюдия до-мажор", "Прелюдия_до-мажор"},
      {"月の光 no_3", "月の光_no_3"},
      {"a/b\\c", "abc"},
      {"tab\there", "tabhere"},
  };
  for (const Case& c : cases) EXPECT_EQ(make::clean_title(c.title), c.stem) << c.title;
}

// A long title makes a name the file system takes, part files and numbers included, cut between
// whole characters.
TEST(VideoName, LongTitlesAreCutBetweenCharacters) {
  struct Case {
    const char* name;
    std::string title;
    std::string stem;
  };
  std::string e_acute;
  for (int i = 0; i < 150; ++i) e_acute += "é";  // 300 bytes
  std::string moon;
  for (int i = 0; i < 100; ++i) moon += "月";  // 300 bytes
  const Case cases[] = {
      {"one byte a character", std::string(300, 'a'), std::string(200, 'a')},
      {"two bytes", e_acute, e_acute.substr(0, 200)},
      {"three bytes: 66 whole ones", moon, moon.substr(0, 198)},
      {"signs dropped before the cut", std::string(250, '!') + "ab", "ab"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(make::clean_title(c.title), c.stem) << c.name;
    const std::string stem = make::unused(dir.path(), c.title, "2026-05-01").stem().string();
    EXPECT_EQ(stem, c.stem + "_2026-05-01") << c.name;
    // The longest name a run makes: a numbered name's copy with the index in front.
    const std::filesystem::path longest = dir.path() / (stem + "_99999.mp4.part2");
    testing::write_file(longest, {1});
    EXPECT_TRUE(std::filesystem::exists(longest)) << c.name;
  }
}

TEST(VideoName, ATakenNameGetsTheNextNumber) {
  TempDir dir;
  const std::string date = "2026-05-01";
  const auto name = [&] {
    return make::unused(dir.path(), "My Song: Take #2!", date).filename().string();
  };
  EXPECT_EQ(name(), "My_Song_Take_2_2026-05-01.mp4");
  testing::write_file(dir.file("My_Song_Take_2_2026-05-01.mp4"), {1});
  EXPECT_EQ(name(), "My_Song_Take_2_2026-05-01_2.mp4");
  // A folder or a dangling link takes a name as much as a file does; so does a video being made.
  std::filesystem::create_directory(dir.file("My_Song_Take_2_2026-05-01_2.mp4"));
  std::filesystem::create_symlink(dir.file("gone"), dir.file("My_Song_Take_2_2026-05-01_3.mp4"));
  testing::write_file(dir.file("My_Song_Take_2_2026-05-01_4.mp4.part"), {1});
  EXPECT_EQ(name(), "My_Song_Take_2_2026-05-01_5.mp4");
  EXPECT_EQ(make::unused(dir.path(), "").filename().string().substr(0, 6), "video_");
}

// Pictures at 8,000,000 bits a second (30 a second, whole pictures), sound at 192,000, both 1.2
// times over and twice (the part file and its copy), and 1,000,000 for the boxes.
TEST(VideoSpace, NeedIsThePicturesAndTheSoundAtTheirRatesTwiceWithAMargin) {
  struct Case {
    double length_s;
    uint64_t bytes;
  };
  const Case cases[] = {
      {13.5, 34'177'600},  // a 10 s song with its end card
      {0.0, 1'000'000},      {-4.0, 1'000'000},
      {1.0 / 3, 1'819'200},  // ten pictures
      {0.34, 1'899'584},     // eleven: a part of a picture is a whole one
      {600.0, 1'475'560'000},
  };
  for (const Case& c : cases) EXPECT_EQ(make::space_needed(c.length_s), c.bytes) << c.length_s;
  TempDir dir;
  EXPECT_TRUE(make::free_space(dir.path()).has_value());
  EXPECT_FALSE(make::free_space(dir.file("no/such/folder")).has_value());
}

TEST(MidiPath, TheConsoleRefusesWhatIsNotALocalMidiFile) {
  TempDir dir;
  for (const char* name : {"song.MIDI", "song.mid", "a.b.Mid", "song.txt", ".mid", "folder.mid"})
    testing::write_file(dir.file(name), {0});
  std::filesystem::remove(dir.file("folder.mid"));
  std::filesystem::create_directory(dir.file("folder.mid"));
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const auto not_midi = [](const std::string& p) {
    return "That isn't a MIDI file Corvane can open: " + p + ".";
  };
  const Case cases[] = {
      {dir.file("song.MIDI"), ""},
      {dir.file("song.mid"), ""},
      {dir.file("a.b.Mid"), ""},
      {dir.file("song.txt"), not_midi(dir.file("song.txt"))},
      {dir.file(".mid"), not_midi(dir.file(".mid"))},
      {dir.file("missing.mid"), not_midi(dir.file("missing.mid"))},
      {dir.file("folder.mid"), not_midi(dir.file("folder.mid"))},
      {"song.mid", "The MIDI file song.mid must be named by its whole path on this PC."},
      {"//server/share/song.mid",
       "The MIDI file song.mid is on the network. Copy it to this PC first."},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> got = make::midi_refused(c.path, "Corvane");
    EXPECT_EQ(got.value_or(""), c.refusal) << c.path;
  }
}

// ---- Making videos
// ---------------------------------------------------------------------------------

// A cheap engine: a sine while any note is held. Optionally raises the cancel flag after some
// blocks, to cancel while the sound renders.
class Beep final : public Engine {
 public:
  explicit Beep(VideoProgress* cancel_after = nullptr, int blocks = 0)
      : cancel_(cancel_after), blocks_left_(blocks) {}
  void event(uint32_t, uint64_t packed) override {
    const PackedEvent e = decode(packed);
    if (e.starts_note()) ++held_;
    if (e.kind == EventKind::Kind::NoteOff && held_ > 0) --held_;
  }
  void process(std::span<float> left, std::span<float> right) override {
    if (cancel_ && --blocks_left_ == 0) cancel_->cancel.store(true);
    for (std::size_t i = 0; i < left.size(); ++i, ++frame_) {
      const double s =
          held_ > 0 ? 0.2 * std::sin(2 * M_PI * 523 * static_cast<double>(frame_) / 48000) : 0.0;
      left[i] = right[i] = static_cast<float>(s);
    }
  }
  bool idle() const override { return held_ == 0; }
  uint32_t active_voices() const override { return held_; }

 private:
  VideoProgress* cancel_;
  int blocks_left_;
  uint32_t held_ = 0;
  uint64_t frame_ = 0;
};

SoundFactory beeps(VideoProgress* cancel_after = nullptr, int blocks = 0) {
  return [=](double) -> Result<std::unique_ptr<Engine>> {
    return std::unique_ptr<Engine>(std::make_unique<Beep>(cancel_after, blocks));
  };
}

// A few high notes (away from the middle of the frame), the last one ending at `end_s`.
std::vector<uint8_t> little_song(double end_s) {
  std::vector<TimedEvent> events;
  const uint8_t keys[] = {96, 100, 103, 100};
  const double step = end_s / 4;
  for (int i = 0; i < 4; ++i) {
    events.push_back({i * step, 0, EventKind::NoteOn(keys[i], 90)});
    events.push_back({(i + 1) * step, 0, EventKind::NoteOff(keys[i])});
  }
  return midi::to_smf(events);
}

Job job_for(const TempDir& dir, double song_end_s, bool landscape, bool card) {
  testing::write_file(dir.file("song.mid"), little_song(song_end_s));
  Job job;
  job.midi_path = dir.file("song.mid");
  job.videos_folder = dir.path() / "videos";
  job.sound_factory = beeps();
  job.look.title = "Little Song";
  job.look.landscape = landscape;
  job.look.card = card;
  return job;
}

std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string today() {
  const auto d = platform::local_date();
  return d ? fmt::format("{:04}-{:02}-{:02}", d->year, d->month, d->day) : "";
}

using testing::have_ffmpeg;
using testing::probe;

TEST(VideoMaker, MakesAFinishedVideoInBothShapes) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  struct Case {
    const char* name;
    bool landscape, card;
    double song_end_s;
    std::optional<uint64_t> test_frame;  // the hardware attempt stops here: a software retry
    std::size_t width, height;
    double length_s;
  };
  const Case cases[] = {
      {"portrait, 3 s without a card", false, false, 1.0, std::nullopt, 1080, 1920, 3.0},
      {"landscape with a card, after a failed hardware attempt", true, true, 0.5, 12, 1920, 1080,
       4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Job job = job_for(dir, c.song_end_s, c.landscape, c.card);
    job.test_frame = c.test_frame;
    job.encoder_threads = 2;
    VideoProgress progress;
    Result<Made> made = make::make(std::move(job), progress);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path, dir.path() / "videos" / ("Little_Song_" + today() + ".mp4"));
    EXPECT_DOUBLE_EQ(made->length_s, c.length_s);
    EXPECT_EQ(made->software, c.test_frame.has_value());
    EXPECT_NE(made->level_report, "");
    EXPECT_GT(made->seconds_taken, 0.0);
    EXPECT_EQ(progress.permille.load(), 1000u);
    EXPECT_EQ(files_in(dir.path() / "videos"),
              std::vector<std::string>{made->path.filename().string()})
        << "no part file is left beside the video";
    // The free space asked for covers the video and its copy, and stays within what the
    // encoder's average rate allows for them: a few notes on a still picture take far less than
    // that rate (about 170 kB for 3 s, 50 times under the estimate), a busy one comes near it.
    const uint64_t size = std::filesystem::file_size(made->path);
    EXPECT_GE(make::space_needed(made->length_s), 2 * size);
    EXPECT_LE(make::space_needed(made->length_s), 80 * size) << size;

    const std::string path = made->path.string();
    auto v = probe(path, "v:0",
                   "codec_name,profile,width,height,r_frame_rate,color_space,color_transfer,"
                   "color_primaries,color_range,nb_frames");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["profile"], "High");
    EXPECT_EQ(v["width"], std::to_string(c.width));
    EXPECT_EQ(v["height"], std::to_string(c.height));
    EXPECT_EQ(v["r_frame_rate"], "30/1");
    EXPECT_EQ(v["color_space"], "bt709");
    EXPECT_EQ(v["color_transfer"], "bt709");
    EXPECT_EQ(v["color_primaries"], "bt709");
    EXPECT_EQ(v["color_range"], "tv");
    EXPECT_EQ(v["nb_frames"], std::to_string(std::lround(c.length_s * 30)));
    auto a = probe(path, "a:0", "codec_name,profile,sample_rate,channels");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["profile"], "LC");
    EXPECT_EQ(a["sample_rate"], "48000");
    EXPECT_EQ(a["channels"], "2");

    // Our own box walk: the index before the media data, and no edit list in it.
    const std::vector<uint8_t> bytes = testing::read_file(path);
    Result<std::vector<mp4::Box>> boxes = mp4::walk(bytes);
    ASSERT_TRUE(boxes);
    const auto first = [&](std::string_view type) {
      return std::find_if(boxes->begin(), boxes->end(),
                          [&](const mp4::Box& b) { return b.is(type); });
    };
    ASSERT_NE(first("moov"), boxes->end());
    ASSERT_NE(first("mdat"), boxes->end());
    EXPECT_LT(first("moov"), first("mdat"));
    std::vector<uint8_t> index(
        bytes.begin() + static_cast<std::ptrdiff_t>(first("moov")->offset),
        bytes.begin() + static_cast<std::ptrdiff_t>(first("moov")->offset + first("moov")->size));
    Result<bool> edit_list = mp4::shift(index, 0);
    ASSERT_TRUE(edit_list);
    EXPECT_FALSE(*edit_list);

    int status = -1;
    const std::string errors =
        run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
  }
}

// The mean colour of a square of the first frame, decoded by ffmpeg.
Rgb first_frame_mean(const std::string& path, std::size_t w, std::size_t x0, std::size_t y0,
                     std::size_t side) {
  const std::string raw =
      run("ffmpeg -nostdin -v error -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  double sum[3] = {0, 0, 0};
  for (std::size_t y = y0; y < y0 + side; ++y) {
    for (std::size_t x = x0; x < x0 + side; ++x) {
      const std::size_t i = (y * w + x) * 3;
      if (i + 2 >= raw.size()) return {};
      for (int k = 0; k < 3; ++k) sum[k] += static_cast<uint8_t>(raw[i + k]);
    }
  }
  const double n = static_cast<double>(side * side);
  return Rgb{static_cast<uint8_t>(sum[0] / n), static_cast<uint8_t>(sum[1] / n),
             static_cast<uint8_t>(sum[2] / n)};
}

TEST(VideoMaker, ShowsTheBackgroundPictureCroppedAtItsPosition) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  TempDir dir;
  // Much wider than the note area: red on the left, blue on the right, so the crop position
  // decides which of the two fills the frame.
  testing::Image image(800, 100, {200, 30, 30, 255});
  for (std::size_t y = 0; y < 100; ++y)
    for (std::size_t x = 400; x < 800; ++x) image.at(x, y) = {30, 30, 200, 255};
  testing::write_file(dir.file("wide.jpg"), testing::jpeg_bytes(image));
  struct Case {
    double position;
    bool red;
  };
  for (const Case& c : {Case{0.0, true}, Case{1.0, false}}) {
    SCOPED_TRACE(c.position);
    Job job = job_for(dir, 0.2, true, false);
    job.look.picture = BackdropChoice{dir.file("wide.jpg"), c.position, 0};
    VideoProgress progress;
    Result<Made> made = make::make(std::move(job), progress);
    ASSERT_TRUE(made) << made.error();
    // Left of the middle, half way down the note area of the wide layout.
    const Rgb seen = first_frame_mean(made->path.string(), 1920, 700, 500, 8);
    const Rgb want = c.red ? Rgb{200, 30, 30} : Rgb{30, 30, 200};
    EXPECT_NEAR(seen.r, want.r, 24);
    EXPECT_NEAR(seen.g, want.g, 24);
    EXPECT_NEAR(seen.b, want.b, 24);
  }
}

// A tone from its note-on to its note-off, each to the frame of its offset in the block.
class Tone final : public Engine {
 public:
  void event(uint32_t offset, uint64_t packed) override {
    const PackedEvent e = decode(packed);
    if (e.starts_note()) on_at_ = offset;
    if (e.kind == EventKind::Kind::NoteOff) off_at_ = offset;
  }
  void process(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (on_at_ && i == *on_at_) sounding_ = true;
      if (off_at_ && i == *off_at_) sounding_ = false;
      const double s = sounding_ ? 0.3 * std::sin(2 * M_PI * 440 * double(t_++) / 48000) : 0.0;
      left[i] = right[i] = static_cast<float>(s);
    }
    on_at_.reset();
    off_at_.reset();
  }
  bool idle() const override { return !sounding_ && !on_at_; }
  uint32_t active_voices() const override { return sounding_ ? 1 : 0; }

 private:
  std::optional<uint32_t> on_at_, off_at_;
  bool sounding_ = false;
  uint64_t t_ = 0;
};

// A player that trims nothing hears a note when the picture lights its key: the first decoded
// frame whose keyboard changes against the onset of the decoded sound.
TEST(VideoMaker, ANoteIsHeardWhenItsKeyLights) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  TempDir dir;
  const std::vector<TimedEvent> events = {{1.0, 0, EventKind::NoteOn(60, 100)},
                                          {1.5, 0, EventKind::NoteOff(60)}};
  Job job = job_for(dir, 1.5, false, false);
  testing::write_file(dir.file("song.mid"), midi::to_smf(events));  // in place of its song
  job.sound_factory = [](double) -> Result<std::unique_ptr<Engine>> {
    return std::unique_ptr<Engine>(std::make_unique<Tone>());
  };
  job.encoder_threads = 2;
  VideoProgress progress;
  Result<Made> made = make::make(std::move(job), progress);
  ASSERT_TRUE(made) << made.error();
  const std::string path = made->path.string();

  // The keyboard's rows of the tall layout (from 1500, an even count), as grey, frame by frame.
  constexpr std::size_t kW = 1080, kRows = 114;
  std::vector<double> times;
  {
    std::istringstream lines(
        run("ffprobe -v error -select_streams v:0 -show_entries "
            "frame=pts_time -of csv=p=0 '" +
            path + "'"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) times.push_back(std::stod(line.substr(0, line.find(','))));
  }
  const std::string keys = run("ffmpeg -nostdin -v error -i '" + path +
                               "' -fps_mode passthrough -vf crop=1080:114:0:1500 -f rawvideo "
                               "-pix_fmt gray -");
  const std::size_t frame = kW * kRows;
  ASSERT_EQ(keys.size(), times.size() * frame);
  const auto changed = [&](std::size_t a, std::size_t b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < frame; ++i)
      n += std::abs(int(uint8_t(keys[a * frame + i])) - int(uint8_t(keys[b * frame + i]))) > 40;
    return n;
  };
  // The first frame whose keyboard differs from the one before by a key's area.
  std::size_t lit = 0;
  for (std::size_t k = 1; k < times.size() && lit == 0; ++k)
    if (changed(k, k - 1) > 800) lit = k;
  ASSERT_NE(lit, 0u) << "the key lights";

  const std::string pcm =
      run("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a -ac 1 -f s16le -");
  std::vector<int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  int peak = 0;
  for (int16_t v : samples) peak = std::max(peak, std::abs(int(v)));
  const auto onset = std::find_if(samples.begin(), samples.end(),
                                  [&](int16_t v) { return std::abs(int(v)) > peak / 4; });
  ASSERT_NE(onset, samples.end());
  const double audio_start_s = std::stod(
      run("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -read_intervals %+#1 "
          "-of csv=p=0 '" +
          path + "'"));
  const double heard_s = audio_start_s + double(onset - samples.begin()) / 48000.0;
  EXPECT_NEAR(heard_s, times[lit], 0.005) << "lit in frame " << lit;
}

// A picture decoded once (as the console does to take its colour) serves the cover as it is: the
// file is not read, so not decoded, again.
TEST(VideoMaker, APictureDecodedOnceIsNotReadAgain) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  TempDir dir;
  const std::string path = dir.file("green.png");
  testing::write_file(path, testing::png_bytes(testing::Image(300, 200, {40, 180, 60, 255})));
  const NoteArea area = note_area(true);
  Result<backdrop::Source> source = backdrop::load(path, area.width, area.height);
  ASSERT_TRUE(source) << source.error();
  std::filesystem::remove(path);

  Job gone = job_for(dir, 0.2, true, false);
  gone.look.picture = BackdropChoice{path, 0.5, 0};
  VideoProgress progress;
  EXPECT_FALSE(make::make(std::move(gone), progress)) << "without it, the file is read";

  Job job = job_for(dir, 0.2, true, false);
  job.look.picture = BackdropChoice{path, 0.5, 0};
  job.picture = std::make_shared<const backdrop::Source>(std::move(source).value());
  Result<Made> made = make::make(std::move(job), progress);
  ASSERT_TRUE(made) << made.error();
  const Rgb seen = first_frame_mean(made->path.string(), 1920, 700, 500, 8);
  EXPECT_NEAR(seen.r, 40, 24);
  EXPECT_NEAR(seen.g, 180, 24);
  EXPECT_NEAR(seen.b, 60, 24);
}

// A hard strike: a burst of full-scale noise over a low tone, dying away in a few
// milliseconds, then the tone alone while the key is held. Its first attack is what an AAC
// encoder rebuilds with peaks above the original's.
class Strike final : public Engine {
 public:
  void event(uint32_t, uint64_t packed) override {
    const PackedEvent e = decode(packed);
    if (e.starts_note()) {
      ++held_;
      since_ = 0;
    }
    if (e.kind == EventKind::Kind::NoteOff && held_ > 0) --held_;
  }
  void process(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i, ++since_) {
      noise_ = noise_ * 1664525u + 1013904223u;
      const double burst = (static_cast<double>(noise_ >> 8) / 8388608.0 - 1.0) *
                           std::exp(-static_cast<double>(since_) / 240.0);
      const double tone = 0.3 * std::sin(2 * M_PI * 110 * static_cast<double>(since_) / 48000);
      const double s = held_ > 0 ? burst + tone : 0.0;
      left[i] = static_cast<float>(s);
      right[i] = static_cast<float>(-s);
    }
  }
  bool idle() const override { return held_ == 0; }
  uint32_t active_voices() const override { return held_; }

 private:
  uint32_t held_ = 0;
  uint64_t since_ = 0;
  uint32_t noise_ = 12345;
};

// The report's true peak and ffmpeg's true peak of the decoded sound (its "Peak:" line).
double stated_true_peak(const std::string& report) {
  const auto at = report.find("true peak ");
  return at == std::string::npos ? NAN : std::stod(report.substr(at + 10));
}
double decoded_true_peak(const std::string& path) {
  const std::string out =
      run("ffmpeg -nostdin -i '" + path + "' -map 0:a -af ebur128=peak=true -f null - 2>&1");
  const auto at = out.rfind("Peak:");
  return at == std::string::npos ? NAN : std::stod(out.substr(at + 5));
}

TEST(VideoMaker, DecodedSoundKeepsTheTruePeakItsReportStates) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  struct Case {
    const char* name;
    double strike_s;
  };
  const Case cases[] = {{"struck as the video starts", 0.0}, {"struck later", 0.73}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::vector<TimedEvent> events = {{c.strike_s, 0, EventKind::NoteOn(60, 127)},
                                            {c.strike_s + 0.5, 0, EventKind::NoteOff(60)}};
    testing::write_file(dir.file("song.mid"), midi::to_smf(events));
    Job job;
    job.midi_path = dir.file("song.mid");
    job.videos_folder = dir.path() / "videos";
    job.sound_factory = [](double) -> Result<std::unique_ptr<Engine>> {
      return std::unique_ptr<Engine>(std::make_unique<Strike>());
    };
    job.look.title = "Strike";
    job.look.card = false;
    job.hardware_allowed = false;
    job.encoder_threads = 2;
    VideoProgress progress;
    Result<Made> made = make::make(std::move(job), progress);
    ASSERT_TRUE(made) << made.error();
    const double stated = stated_true_peak(made->level_report);
    const double decoded = decoded_true_peak(made->path.string());
    EXPECT_LE(decoded, stated + 0.1) << made->level_report;
    EXPECT_NEAR(decoded, stated, 0.3) << "the report gives the decoded figure";
    EXPECT_LE(decoded, -1.0) << "the encoder was left its headroom";
  }
}

// An engine that says it has begun (a byte on `ready`) and then never ends its first block.
class Stuck final : public Engine {
 public:
  explicit Stuck(int ready) : ready_(ready) {}
  void event(uint32_t, uint64_t) override {}
  void process(std::span<float>, std::span<float>) override {
    (void)!::write(ready_, "r", 1);
    for (;;) ::pause();
  }
  bool idle() const override { return false; }
  uint32_t active_voices() const override { return 1; }

 private:
  int ready_;
};

TEST(VideoMaker, KilledRunsLeaveNoPartFileInTheNextRunsWay) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  TempDir dir;
  const std::filesystem::path videos = dir.path() / "videos";
  const std::string part = "Little_Song_" + today() + ".mp4.part";
  struct Case {
    int sig;
    bool part_left;  // only a kill that cannot be caught leaves it, for the next run's sweep
  };
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGKILL, true}}) {
    SCOPED_TRACE(c.sig);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      Job job = job_for(dir, 1.0, false, false);
      job.sound_factory = [fd = ready[1]](double) -> Result<std::unique_ptr<Engine>> {
        return std::unique_ptr<Engine>(std::make_unique<Stuck>(fd));
      };
      VideoProgress progress;
      (void)make::make(std::move(job), progress);
      ::_exit(3);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child's run reached its sound";
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(files_in(videos), std::vector<std::string>{part});
    ::kill(child, c.sig);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_EQ(files_in(videos),
              c.part_left ? std::vector<std::string>{part} : std::vector<std::string>{});
  }

  // The next run, at once: the left-over is swept (its maker is gone) and the name is free.
  std::filesystem::last_write_time(
      videos / part, std::filesystem::file_time_type::clock::now() - make::kStalePartAge);
  Job job = job_for(dir, 1.0, false, false);
  job.encoder_threads = 2;
  VideoProgress progress;
  Result<Made> made = make::make(std::move(job), progress);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path.filename().string(), "Little_Song_" + today() + ".mp4");
  EXPECT_EQ(files_in(videos), std::vector<std::string>{made->path.filename().string()});
}

TEST(VideoMaker, CancelLeavesNothingBehind) {
  struct Case {
    const char* name;
    bool during_sound;
  };
  for (const Case& c : {Case{"during the sound", true}, Case{"during the frames", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Job job = job_for(dir, 8.0, false, true);
    VideoProgress progress;
    std::atomic<bool> done{false};
    std::thread watcher;
    if (c.during_sound) {
      job.sound_factory = beeps(&progress, 20);
    } else {
      // Cancels once a tenth of the frames are written.
      watcher = std::thread([&] {
        while (!done.load() && progress.permille.load() < 325)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        progress.cancel.store(true);
      });
    }
    Result<Made> made = make::make(std::move(job), progress);
    done.store(true);
    if (watcher.joinable()) watcher.join();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), kVideoCancelled);
    EXPECT_EQ(files_in(dir.path() / "videos"), std::vector<std::string>{});
    if (!c.during_sound) {
      EXPECT_GE(progress.permille.load(), 325u) << "the frames had started";
    }
  }
}

TEST(VideoMaker, AnExistingVideoIsNeverReplaced) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffprobe and ffmpeg are needed";
  TempDir dir;
  Job job = job_for(dir, 0.2, false, false);
  std::filesystem::create_directories(dir.path() / "videos");
  const std::string mine = (dir.path() / "videos" / ("Little_Song_" + today() + ".mp4")).string();
  testing::write_file(mine, {'m', 'i', 'n', 'e'});
  // Someone else's part-like file, old: the sweep takes only our own kind.
  const std::string other = (dir.path() / "videos" / "notes.part").string();
  testing::write_file(other, {1});
  std::filesystem::last_write_time(
      other, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  VideoProgress progress;
  Result<Made> made = make::make(std::move(job), progress);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path.filename().string(), "Little_Song_" + today() + "_2.mp4");
  EXPECT_EQ(testing::read_file(mine), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(VideoMaker, EachFailureGivesItsMessageAndLeavesNoFile) {
  TempDir dir;
  testing::write_file(dir.file("broken.mid"), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0});
  testing::write_file(dir.file("silent.mid"),
                      midi::to_smf(std::vector<TimedEvent>{{0.5, 0, EventKind::Sustain(127)}}));
  testing::write_file(dir.file("in-the-way"), {1});
  const std::string videos = dir.file("videos");
  struct Case {
    const char* name;
    std::function<void(Job&)> change;
    std::string message;  // the whole message, or its start when it ends in "("
  };
  const Case cases[] = {
      {"a missing MIDI file", [&](Job& j) { j.midi_path = dir.file("nothing.mid"); },
       "The MIDI file couldn't be read (No such file or directory)."},
      {"a broken MIDI file", [&](Job& j) { j.midi_path = dir.file("broken.mid"); },
       "This isn't a MIDI file that can be read ("},
      {"a song without notes", [&](Job& j) { j.midi_path = dir.file("silent.mid"); },
       std::string(make::kNoNotesText)},
      {"no encoder", [](Job& j) { j.no_encoder_test = true; }, std::string(make::kNoEncoderText)},
      {"a folder that cannot be made",
       [&](Job& j) { j.videos_folder = std::filesystem::path(dir.file("in-the-way")) / "videos"; },
       "The videos folder " + dir.file("in-the-way") + "/videos couldn't be made ("},
      {"a picture that is gone",
       [&](Job& j) {
         j.look.picture = BackdropChoice{dir.file("gone.jpg"), 0.5, 0};
       },
       backdrop::gone(dir.file("gone.jpg"))},
      {"a sound that cannot be made",
       [](Job& j) {
         j.sound_factory = [](double) -> Result<std::unique_ptr<Engine>> {
           return fail("the piano could not be built");
         };
       },
       "the piano could not be built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(videos);
    Job job = job_for(dir, 1.0, false, false);
    c.change(job);
    VideoProgress progress;
    Result<Made> made = make::make(std::move(job), progress);
    ASSERT_FALSE(made);
    if (c.message.ends_with("(")) {
      EXPECT_EQ(made.error().substr(0, c.message.size()), c.message);
      EXPECT_TRUE(made.error().ends_with(").")) << made.error();
    } else {
      EXPECT_EQ(made.error(), c.message);
    }
    EXPECT_EQ(files_in(videos), std::vector<std::string>{}) << "no file in the folder";
  }
}

}  // namespace
}  // namespace melvark
