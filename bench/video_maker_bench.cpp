// One song video made end to end by the video maker, with its figures: wall time, video seconds
// per wall second and the process's peak memory. Also the maker of the sample videos that
// scripts/video-sample.sh looks at.
//   video_maker_bench MIDI FOLDER [options]
//     --seconds S    only the first S seconds of the song (notes still held are let go there)
//     --threads N    encoder threads (default 2)
//     --beep         a stand-in engine (a sine per held note) in place of the instrument, so the
//                    figures are the maker's own
//     --landscape    the wide shape; --theme dark|warm|light; --no-card
//     --alone        the encoder alone on the same frames and sound: the song, the painter and the
//                    sound are made first, untimed, and then only the encoding of pictures and
//                    sound is timed (no index move, no rename), to set against a whole video
// Both print "wall W s, cpu C s" for what they time; bench/video_vs_encoder.sh runs them in turn.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/fileio.h"
#include "melvark/sound.h"
#include "melvark/video/encoder.h"
#include "melvark/video/painter.h"
#include "melvark/video/song.h"
#include "melvark/video/video_maker.h"

namespace {

using namespace melvark;

class Beep final : public Engine {
 public:
  void event(uint32_t, uint64_t packed) override {
    const PackedEvent e = decode(packed);
    if (e.starts_note()) ++held_;
    if (e.kind == EventKind::Kind::NoteOff && held_ > 0) --held_;
  }
  void process(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i, ++frame_) {
      const double s =
          held_ > 0 ? 0.1 * std::sin(2 * M_PI * 440 * static_cast<double>(frame_) / 48000) : 0.0;
      left[i] = right[i] = static_cast<float>(s);
    }
  }
  bool idle() const override { return held_ == 0; }
  uint32_t active_voices() const override { return held_; }

 private:
  uint32_t held_ = 0;
  uint64_t frame_ = 0;
};

// CPU seconds of every thread of the process so far.
double cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The song's first `seconds`, written as a new file; held notes end at the cut.
Result<std::filesystem::path> cut(const std::string& midi, double seconds,
                                  const std::filesystem::path& folder) {
  Result<std::vector<uint8_t>> bytes = read_file_bytes(midi);
  if (!bytes) return fail("{}: {}", midi, bytes.error());
  Result<Performance> song = midi::parse(*bytes);
  if (!song) return fail("{}: {}", midi, song.error());
  std::vector<TimedEvent> kept;
  std::set<std::pair<uint8_t, uint8_t>> held;
  for (const TimedEvent& e : song->events) {
    if (e.time_s >= seconds) break;
    kept.push_back(e);
    if (e.kind.kind() == EventKind::Kind::NoteOn && e.kind.velocity() > 0)
      held.insert({e.channel, e.kind.key()});
    if (e.kind.kind() == EventKind::Kind::NoteOff) held.erase({e.channel, e.kind.key()});
  }
  for (auto [channel, key] : held) kept.push_back({seconds, channel, EventKind::NoteOff(key)});
  kept.push_back({seconds, 0, EventKind::Sustain(0)});
  std::filesystem::create_directories(folder);
  const std::filesystem::path out =
      folder / (std::filesystem::path(midi).stem().string() + "-cut.mid");
  const std::vector<uint8_t> smf = midi::to_smf(kept);
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f || std::fwrite(smf.data(), 1, smf.size(), f) != smf.size()) {
    if (f) std::fclose(f);
    return fail("{}: cannot write", out.string());
  }
  std::fclose(f);
  return out;
}

// The encoder alone: what make::make would encode, with the sound already made (not yet coded).
int alone(Job job) {
  Result<std::vector<uint8_t>> bytes = midi::read_file(job.midi_path.string());
  if (!bytes) return std::fprintf(stderr, "error: %s\n", bytes.error().c_str()), 1;
  Result<song::Song> song = song::Song::read(*bytes);
  if (!song) return std::fprintf(stderr, "error: %s\n", song.error().c_str()), 1;
  const double length_s = make::video_length(song->end_s, job.look.card);
  Result<Painter> painter = Painter::make(std::move(*song), job.look);
  if (!painter) return std::fprintf(stderr, "error: %s\n", painter.error().c_str()), 1;
  VideoProgress progress;
  Result<VideoSound> sound =
      make::sound(*bytes, std::move(job.sound_factory), std::nullopt, length_s, progress);
  if (!sound) return std::fprintf(stderr, "error: %s\n", sound.error().c_str()), 1;
  const Painter& p = *painter;
  const FrameSource frames{p.width(), p.height(), p.song_end_s(),
                           p.card() ? &p.end_card() : nullptr,
                           [&p](double t_s, Picture& frame) { p.scene(t_s, frame); }};
  std::filesystem::create_directories(job.videos_folder);
  const std::string part = (job.videos_folder / "alone.mp4").string();
  make::EncodeOptions options;
  options.hardware_allowed = false;
  options.threads = job.encoder_threads;

  const double cpu0 = cpu_s();
  const auto t0 = std::chrono::steady_clock::now();
  // The pictures and the sound's coding, as one encoding of both would do them.
  const make::Encoded e = make::encode(frames, sound->pcm, part, options, progress);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_s() - cpu0;
  if (e.outcome != make::Encoded::Outcome::Done) {
    return std::fprintf(stderr, "error: %s\n", e.message.c_str()), 1;
  }
  std::printf("%s\n", part.c_str());
  std::printf("encoder alone, video %.2f s: wall %.2f s, cpu %.2f s\n", length_s, wall, cpu);
  std::printf("peak memory: %.1f MB\n", peak_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: video_maker_bench MIDI FOLDER [--seconds S] [--threads N] "
                 "[--beep] [--alone] [--landscape] [--theme dark|warm|light] [--no-card]\n");
    return 2;
  }
  const std::string midi = argv[1];
  const std::filesystem::path folder = argv[2];
  double seconds = 0;
  int threads = 2;
  bool beep = false;
  bool encoder_alone = false;
  Job job;
  job.look.title = song::title_of(midi);
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (a == "--threads" && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (a == "--beep")
      beep = true;
    else if (a == "--alone")
      encoder_alone = true;
    else if (a == "--landscape")
      job.look.landscape = true;
    else if (a == "--no-card")
      job.look.card = false;
    else if (a == "--theme" && i + 1 < argc) {
      const std::string t = argv[++i];
      job.look.theme = t == "warm"    ? ThemeName::Warm
                       : t == "light" ? ThemeName::Light
                                      : ThemeName::Ambrell;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  job.midi_path = midi;
  if (seconds > 0) {
    Result<std::filesystem::path> shorter = cut(midi, seconds, folder / "midi");
    if (!shorter) {
      std::fprintf(stderr, "error: %s\n", shorter.error().c_str());
      return 1;
    }
    job.midi_path = *shorter;
  }
  job.videos_folder = folder;
  job.encoder_threads = threads;
  job.hardware_allowed = false;
  if (beep) {
    job.sound_factory = [](double) -> Result<std::unique_ptr<Engine>> {
      return std::unique_ptr<Engine>(std::make_unique<Beep>());
    };
  } else {
    job.sound_factory = [](double rate) -> Result<std::unique_ptr<Engine>> {
      SoundArgs args;
      args.quality = Quality::Draft;
      Result<SoundSelection> chosen = SoundSelection::read(args);
      if (!chosen) return std::move(chosen).take_error();
      Result<Params> params = chosen->params();
      if (!params) return std::move(params).take_error();
      return chosen->engine(*params, rate);
    };
  }

  if (encoder_alone) return alone(std::move(job));

  VideoProgress progress;
  const double cpu0 = cpu_s();
  const auto t0 = std::chrono::steady_clock::now();
  Result<Made> made = make::make(std::move(job), progress);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_s() - cpu0;
  if (!made) {
    std::fprintf(stderr, "error: %s\n", made.error().c_str());
    return 1;
  }
  std::printf("%s\n", made->path.c_str());
  std::printf("level: %s\n", made->level_report.c_str());
  std::printf("video %.2f s made in %.2f s: %.3f video s per wall s (%d encoder threads)\n",
              made->length_s, made->seconds_taken, made->length_s / made->seconds_taken, threads);
  std::printf("whole video, video %.2f s: wall %.2f s, cpu %.2f s\n", made->length_s, wall, cpu);
  std::printf("peak memory: %.1f MB\n", peak_mb());
  return 0;
}
