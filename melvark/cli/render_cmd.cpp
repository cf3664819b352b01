#include "melvark/cli/render_cmd.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "melvark-core/render/batch.h"
#include "melvark-core/cast.h"
#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/base/params.h"
#include "melvark-core/platform/cachedir.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/platform/replace.h"
#include "melvark-core/platform/spill.h"
#include "melvark-core/render/render.h"
#include "melvark-core/stream/engine.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/formats/wav.h"
#include "melvark/options.h"
#include "melvark/platform/fifo_reader.h"
#include "melvark/files.h"
#include "melvark/recipe.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The longest tail a render may ask for: the render loop reserves room for the whole tail, and a
// tail of days would end the process instead of the render.
constexpr double kLongestTailS = 3600.0;

// More workers than any machine runs: the pool would reserve room for each and fail for want
// of memory, which would read as the sound's fault.
constexpr std::size_t kMostThreads = 1024;

double dbfs(float peak) {
  return peak > 0.0f ? 20.0 * pmath::log10(static_cast<double>(peak))
                     : -std::numeric_limits<double>::infinity();
}

bool is_flac_name(const std::string& path) {
  // A name that starts with its only dot (".flac") has no extension.
  std::string ext = platform::text_of(platform::path_of(path).extension());
  if (ext.size() != 5) return false;
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".flac";
}

// The finished sound, wherever it lies: in a spill file beside the output, or in the render's own
// channels when no such file can be made. Every stage after the render reads and rewrites it
// piece by piece.
constexpr std::size_t kPassFrames = std::size_t{1} << 16;

// Calls `use` with every frame of `sound` in order, a piece at a time.
void each_piece(const SoundAt& sound,
                const std::function<void(std::size_t, std::span<float>, std::span<float>)>& use) {
  std::vector<float> left(kPassFrames), right(kPassFrames);
  for (std::size_t at = 0; at < sound.left_frames; at += kPassFrames) {
    const std::size_t n = std::min(kPassFrames, sound.left_frames - at);
    sound.read(at, std::span(left).first(n), std::span(right).first(n));
    use(at, std::span(left).first(n), std::span(right).first(n));
  }
}

// The largest absolute sample of both channels; NaN never counts.
float peak_of(const SoundAt& sound) {
  float peak = 0.0f;
  each_piece(sound, [&](std::size_t, std::span<float> left, std::span<float> right) {
    peak = std::max({peak, loudness::sample_peak(left), loudness::sample_peak(right)});
  });
  return peak;
}

// Runs the render through the live player's limiter at volume 0 dB, at the band's level, and
// returns the deepest reduction in dB. Works in place: the limiter's output, its delay taken off,
// is written back over the sound it has read.
float limit_at_band_level(const SoundAt& sound, Rendered& r, float band_level_db) {
  Limiter limiter = Limiter::live(static_cast<double>(r.sample_rate));
  const float gain = static_cast<float>(pmath::pow(10.0f, band_level_db / 20.0f)) * 1.9952624f;
  float smallest = 1.0f;
  float peak = 0.0f;
  std::vector<float> left_out, right_out;
  limiter.run_from(
      sound.left_frames, sound.read, kPieceFrames, gain,
      [&](float g, std::size_t first, std::span<const float> left, std::span<const float> right) {
        if (!std::isnan(g)) smallest = std::min(smallest, g);
        const std::size_t n =
            first < sound.left_frames ? std::min(left.size(), sound.left_frames - first) : 0;
        left_out.resize(n);
        right_out.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          left_out[i] = left[i] * 0.5011872f;
          right_out[i] = right[i] * 0.5011872f;
        }
        peak = std::max({peak, loudness::sample_peak(left_out), loudness::sample_peak(right_out)});
        sound.write(first, left_out, right_out);
      });
  r.peak_dbfs = dbfs(peak);
  return std::max(0.0f, -20.0f * pmath::log10(std::max(smallest, 1e-6f)));
}

// Two channels as 16384-frame pieces of interleaved samples, as wav::write_stereo writes them.
Status write_wav(const std::string& path, const SoundAt& sound, uint32_t sample_rate,
                 wav::SampleFormat format) {
  auto w = wav::Writer::create(path, 2, sample_rate, format, sound.left_frames);
  if (!w) return std::move(w).take_error();
  constexpr std::size_t kFrames = 16384;
  std::vector<float> left(kFrames), right(kFrames), chunk(2 * kFrames);
  for (std::size_t i = 0; i < sound.left_frames; i += kFrames) {
    const std::size_t n = std::min(kFrames, sound.left_frames - i);
    sound.read(i, std::span(left).first(n), std::span(right).first(n));
    for (std::size_t j = 0; j < n; ++j) {
      chunk[2 * j] = left[j];
      chunk[2 * j + 1] = right[j];
    }
    if (auto s = w->write(std::span(chunk).first(2 * n)); !s) return s;
  }
  return w->finish();
}

std::string load_report_text(const std::vector<uint64_t>& timing, uint32_t rate) {
  OrderedJson blocks = OrderedJson::array();
  for (uint64_t word : timing) {
    const float load = std::bit_cast<float>(static_cast<uint32_t>(word & 0xFFFFFFFFu));
    blocks.push_back({{"load", static_cast<double>(load)},
                      {"note_ons", static_cast<uint16_t>(word >> 32)},
                      {"voices", static_cast<uint16_t>(word >> 48)}});
  }
  OrderedJson report;
  report["block_seconds"] = static_cast<double>(kBlockFrames) / static_cast<double>(rate);
  report["blocks"] = std::move(blocks);
  return report.dump();
}

Status write_text(const std::string& path, const std::string& text) {
  return write_replacing(path, std::span<const char>(text.data(), text.size()));
}

// A FIFO with no reader would hold the render's writing up for good without a word; a second is
// long enough for a reader that is starting, short enough that the user is not left wondering.
platform::FifoHold await_reader(const std::string& path, std::ostream& err) {
  return platform::wait_for_reader(path, std::chrono::seconds(1), [&] {
    err << fmt::format("waiting for a program to read the FIFO {} (Ctrl+C ends the render)\n", path);
    err.flush();
  });
}

RenderFailure setup_failure(std::string message) { return {1, std::move(message)}; }
RenderFailure write_failure(std::string message) { return {2, std::move(message)}; }
// A value the command line gave that the render refuses: the same code as the parser's own
// refusals, whichever command a mistake is made in.
RenderFailure option_failure(std::string message) { return {2, std::move(message)}; }

// An output that is one of the files the render reads, or another output of it, would
// silently replace it.
std::optional<std::string> colliding_outputs(const RenderArgs& args) {
  std::vector<NamedFile> inputs = {{"", args.input, "the input file"}};
  if (args.sound.preset_file) inputs.push_back({"", *args.sound.preset_file, "the preset file"});
  std::vector<NamedFile> outputs = {{"-o", args.output, ""}};
  if (args.report) outputs.push_back({"--report", *args.report, ""});
  if (args.load_report) outputs.push_back({"--load-report", *args.load_report, ""});
  return clashing_outputs(inputs, outputs);
}

// An output that cannot be written (a folder, a link not followed): the render would be made
// for nothing.
std::optional<RenderFailure> refused_output(const RenderArgs& args) {
  std::vector<std::pair<const char*, const std::string*>> outputs = {{"", &args.output}};
  if (args.load_report) outputs.emplace_back("load report ", &*args.load_report);
  if (args.report) outputs.emplace_back("report ", &*args.report);
  for (const auto& [what, path] : outputs) {
    const platform::OutputPlace place = platform::place_output(*path);
    if (!place.refused.empty()) {
      return write_failure(fmt::format("cannot write {}{}: {}", what, *path, place.refused));
    }
  }
  return std::nullopt;
}

// What a render will hold: its longest length, known once the MIDI file is read.
struct Plan {
  double last_event_s = 0;
  double longest_s = 0;
  uint64_t bytes = 0;
};

// Memory a render needs besides its finished sound, about as measured at 48 kHz
// (bench/render_memory.sh): the engines with their rooms and caches, the levelling and the file
// writers; the whole-piece renderer also holds the notes still ringing, the stretch of the piece
// its stages work on and their convolution slices. Both grow with the rate, not the length.
constexpr double kStreamingFixedBytesAt48k = 100e6;
constexpr double kWholePieceFixedBytesAt48k = 400e6;

Plan plan_render(const Performance& performance, const RenderArgs& args, double tail_s) {
  Plan plan;
  plan.last_event_s = performance.last_event_s();
  const double rate = static_cast<double>(args.rate);
  const double frames = std::ceil((plan.last_event_s + tail_s) * rate) + 1.0;
  plan.longest_s = frames / rate;
  const double fixed =
      (args.legacy ? kWholePieceFixedBytesAt48k : kStreamingFixedBytesAt48k) * rate / 48000.0;
  // One 32-bit stereo copy of the sound: what memory must hold when the disk cannot.
  plan.bytes = saturate_cast<uint64_t>(frames * 2.0 * sizeof(float) + fixed);
  return plan;
}

std::string duration_text(double s) {
  if (!(s < 1e15)) return "an endless stretch";
  if (s < 60) return fmt::format("{:.1f} s", s);
  const auto whole = static_cast<uint64_t>(std::llround(s));
  if (whole < 3600) return fmt::format("{} min {} s", whole / 60, whole % 60);
  return fmt::format("{} h {} min {} s", whole / 3600, whole / 60 % 60, whole % 60);
}

std::string bytes_text(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b < 1e9) return fmt::format("{} MB", static_cast<uint64_t>(std::ceil(b / 1e6)));
  return fmt::format("{:.1f} GB", b / 1e9);
}

RenderFailure out_of_memory(const RenderArgs& args, const std::optional<Plan>& plan) {
  if (!plan) return setup_failure(fmt::format("not enough memory to render {}", args.input));
  return setup_failure(fmt::format(
      "not enough memory to render {}: {} of sound needs about {} of memory (its last event is "
      "at {})",
      args.input, duration_text(plan->longest_s), bytes_text(plan->bytes),
      duration_text(plan->last_event_s)));
}

// The finished sound is kept on disk while it is levelled and written: 8 bytes a frame. Said
// when the disk had no room and the sound could not be read back into memory either.
RenderFailure out_of_disk(const RenderArgs& args, const Plan& plan,
                          const platform::SpilledSound& spill) {
  const double bytes = plan.longest_s * 8.0 * static_cast<double>(args.rate);
  const std::filesystem::path folder = platform::path_of(spill.path()).parent_path();
  return setup_failure(fmt::format(
      "not enough disk space to render {}: {} of sound needs about {} in {} ({})", args.input,
      duration_text(plan.longest_s), bytes_text(saturate_cast<uint64_t>(bytes)),
      folder.empty() ? std::string("the current folder") : platform::text_of(folder),
      spill.error()));
}

// A spill file beside the output (on the disk the output goes to), else in the temporary folder
// (an output that is a device, or a folder that cannot be written yet); none when neither can be
// made, and the sound is then held in memory.
std::optional<platform::SpilledSound> make_spill(const std::string& output) {
  const platform::OutputPlace place = platform::place_output(output);
  if (!place.in_place && !place.folder) {
    Result<platform::SpilledSound> beside =
        platform::SpilledSound::create(platform::part_path(place.target));
    if (beside) return std::move(beside).value();
  }
  Result<platform::SpilledSound> temp = platform::SpilledSound::create(
      platform::part_path(platform::text_of(cachedir::temp_folder() / "corvane-render")));
  if (temp) return std::move(temp).value();
  return std::nullopt;
}

std::optional<RenderFailure> run_render(RenderArgs& args, std::ostream& err,
                                        std::optional<Plan>& plan);

}  // namespace

void RenderArgs::augment_args(CLI::App& command) {
  command.add_option("input", "Input MIDI file")->type_name("INPUT")->required();
  command.add_option("-o,--output", "Output file: .flac (lossless, about half the size) or .wav")
      ->type_name("OUTPUT")
      ->required();
  SoundArgs::augment_args(command);
  command.add_flag("--legacy")
      ->description(
          "Render the piano over the whole song at once (multi-threaded) instead of with the "
          "streaming engine (the same piano sound, much slower; no strings)");
  command.add_option("--threads",
                     "Worker threads: the streaming engine's, or the legacy renderers' pool "
                     "(the sound is the same for any count); by default 2, or 1 for the streaming "
                     "engine at draft and regular quality, where a second costs more than it "
                     "gives")
      ->type_name("THREADS")
      ->check(cli::whole_number_up_to(kMostThreads));
  command.add_option("--rate", "Sample rate in Hz")
      ->type_name("RATE")
      ->check(cli::number(cli::NumberType::U32))
      ->default_val("48000");
  command.add_option("--format", "Sample format: 32-bit float, 24-bit or 16-bit integer")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"f32", "s24", "s16"}))
      ->default_val("f32");
  command.add_option("--channel", "Render only this MIDI channel (1-16)")
      ->type_name("CHANNEL")
      ->check(cli::number(cli::NumberType::U8))
      ->check(CLI::Range(1, 16));
  command
      .add_option(
          "--band-level-db",
          "A band's part, limited as Corvane limits it live: the part's level in the band, "
          "dB (Tarquel's), into Corvane's live limiter with its volume at 0. The file comes "
          "back at that level, limited as heard live, for the band to mix at unity. Without "
          "it, the part is rendered unlimited at its own level")
      ->type_name("BAND_LEVEL_DB")
      ->check(cli::number(cli::NumberType::F32));
  command.add_option("--max-tail", "Maximum decay tail after the last event, seconds")
      ->type_name("MAX_TAIL")
      ->check(cli::number(cli::NumberType::F64))
      ->default_val("15");
  CLI::Option* normalize =
      command.add_option("--normalize", "Peak-normalize the output to this level (dBFS)")
          ->type_name("NORMALIZE")
          ->check(cli::number(cli::NumberType::F64));
  command
      .add_option("--loudness",
                  "Bring the output to this loudness (LUFS; -14 is what the streaming services "
                  "play at): one gain for the whole file, the peaks held under -1 dB true peak by "
                  "a limiter")
      ->type_name("LOUDNESS")
      ->check(cli::number(cli::NumberType::F64))
      ->excludes(normalize);
  command.add_option("--report", "Write a JSON render report")->type_name("REPORT");
  command
      .add_option("--load-report",
                  "Write what each block cost to compute (JSON): the load the live player would "
                  "see, block by block")
      ->type_name("LOAD_REPORT");
}

Result<RenderArgs> RenderArgs::from_arg_matches_mut(const CLI::App& command) {
  RenderArgs args;
  auto text = [&](const char* name) -> std::optional<std::string> {
    const CLI::Option* o = command.get_option(name);
    if (o->count() == 0) return std::nullopt;
    return o->as<std::string>();
  };
  std::optional<std::string> input = text("input");
  if (!input) return cli::missing("input");
  args.input = *input;
  std::optional<std::string> output = text("--output");
  if (!output) return cli::missing("output");
  args.output = *output;
  Result<SoundArgs> sound = SoundArgs::from_arg_matches_mut(command);
  if (!sound) return std::move(sound).take_error();
  args.sound = std::move(sound).value();
  args.legacy = command.get_option("--legacy")->count() > 0;
  if (command.get_option("--threads")->count() == 0) {
    args.threads =
        args.legacy ? kOfflineThreads : offline_threads(quality_level(args.sound.quality));
  } else {
    auto threads = cli::number_value<uint64_t>(command, "--threads");
    if (!threads) return cli::missing("threads");
    args.threads = static_cast<std::size_t>(*threads);
  }
  auto rate = cli::number_value<uint32_t>(command, "--rate");
  if (!rate) return cli::missing("rate");
  args.rate = *rate;
  std::optional<Format> format = format_named(command.get_option("--format")->as<std::string>());
  if (!format) return cli::missing("format");
  args.format = *format;
  auto channel = cli::optional_number<uint8_t>(command, "--channel");
  auto band = cli::optional_number<float>(command, "--band-level-db");
  auto tail = cli::number_value<double>(command, "--max-tail");
  auto normalize = cli::optional_number<double>(command, "--normalize");
  auto loudness = cli::optional_number<double>(command, "--loudness");
  if (!channel) return std::move(channel).take_error();
  if (!band) return std::move(band).take_error();
  if (!tail) return cli::missing("max_tail");
  if (!normalize) return std::move(normalize).take_error();
  if (!loudness) return std::move(loudness).take_error();
  args.channel = *channel;
  args.band_level_db = *band;
  args.max_tail = *tail;
  args.normalize = *normalize;
  args.loudness = *loudness;
  args.report = text("--report");
  args.load_report = text("--load-report");
  return args;
}

std::optional<RenderFailure> render_with(RenderArgs args, std::ostream& err) {
  std::optional<Plan> plan;
  // The system's word for a failed allocation says nothing of the render; ours names the file,
  // the length and what it needs.
  try {
    return run_render(args, err, plan);
  } catch (const std::bad_alloc&) {
    return out_of_memory(args, plan);
  } catch (const std::length_error&) {
    return out_of_memory(args, plan);
  }
}

namespace {

// ---- The render's stages, in the order run_render takes them -----------------------------------
//   check_options   the values the parser cannot judge alone, and the outputs' places
//   read_piece      the MIDI file, the sound chosen for it and its parameters
//   render_sound    the sound itself, by the streaming engine or the whole-piece renderer
//   sound_at        where the finished sound lies: the spill file, else memory
//   level_sound     the band's limiter, --normalize or --loudness, in place
//   unfinite_sample a sample that is no number stops the render before anything is written
//   write_sound     the FLAC or WAV file
//   say_summary     the warnings and, with --verbose, the figures; write_report the JSON report

std::optional<RenderFailure> check_options(const RenderArgs& args) {
  if (args.rate != 44100 && args.rate != 48000 && args.rate != 96000) {
    return option_failure(
        fmt::format("unsupported sample rate {} (use 44100, 48000 or 96000)", args.rate));
  }
  if (args.threads > kMostThreads) {
    return option_failure(
        fmt::format("--threads {} is out of range (0 to {})", args.threads, kMostThreads));
  }
  if (!(args.max_tail >= 0.0 && args.max_tail <= kLongestTailS)) {
    return option_failure(fmt::format("--max-tail {} s is out of range (0 to {})",
                                      readable_number(args.max_tail), kLongestTailS));
  }
  // Levels beyond these make gains that overflow 32-bit samples or flush them to zero.
  constexpr double kLevelBoundDb = 120.0;
  if (args.normalize && !(std::fabs(*args.normalize) <= kLevelBoundDb)) {
    return option_failure(fmt::format("--normalize {} dBFS is out of range (-{} to {})",
                                      readable_number(*args.normalize), kLevelBoundDb,
                                      kLevelBoundDb));
  }
  if (args.loudness) {
    if (std::optional<std::string> refusal = loudness::target_refusal("--loudness", *args.loudness))
      return option_failure(*refusal);
  }
  if (args.band_level_db && !(std::fabs(*args.band_level_db) <= kLevelBoundDb)) {
    return option_failure(fmt::format("--band-level-db {} dB is out of range (-{} to {})",
                                      readable_number(*args.band_level_db), kLevelBoundDb,
                                      kLevelBoundDb));
  }
  if (std::optional<std::string> clash = colliding_outputs(args)) return option_failure(*clash);
  return refused_output(args);
}

// The piece to render and the sound it is rendered with.
struct Piece {
  Performance performance;
  SoundSelection selection;
  Params params;
};

// Its failures are the set-up's (exit code 1).
Result<Piece> read_piece(const RenderArgs& args) {
  Result<std::vector<uint8_t>> bytes = midi::read_file(args.input);
  if (!bytes) return fail("cannot read {}: {}", args.input, bytes.error());
  std::optional<uint8_t> channel;
  if (args.channel) channel = static_cast<uint8_t>(*args.channel - 1);
  Result<Performance> performance = midi::parse(*bytes, channel);
  if (!performance) return fail("{}: {}", args.input, performance.error());
  Result<SoundSelection> selection = SoundSelection::read(args.sound);
  if (!selection) return std::move(selection).take_error();
  Result<Params> params = selection->params();
  if (!params) return std::move(params).take_error();
  if (args.legacy) {
    // The whole-piece renderer knows only the piano; rendering a piano instead would be a lie.
    const std::string& preset = args.sound.preset_file.value_or(args.sound.preset);
    if (selection->chosen() && selection->chosen()->layered) {
      return fail("--legacy renders the piano only, not the layers of '{}' (leave out --legacy)",
                  preset);
    }
    if (engine_kind(*params) == EngineKind::Strings) {
      return fail(
          "--legacy renders the piano only, not the string section of '{}' (leave out --legacy)",
          preset);
    }
  }
  return Piece{std::move(performance).value(), std::move(selection).value(),
               std::move(params).value()};
}

// What the piece itself gives to warn about, said at the end.
std::vector<std::string> piece_warnings(const Performance& performance, bool verbose,
                                        std::ostream& err) {
  std::vector<std::string> warnings;
  if (performance.dropped > 0) {
    warnings.push_back(fmt::format("{} notes outside A0-C8 were dropped", performance.dropped));
  }
  if (performance.note_count() == 0) warnings.push_back("no notes in input");
  if (verbose && performance.ignored > 0) {
    err << fmt::format("ignored {} non-piano MIDI events\n", performance.ignored);
  }
  return warnings;
}

struct RenderedSound {
  Rendered rendered;
  double render_s = 0;  // the time the render took
};

// The sound, into `spill` when there is one (the render may take it back into memory, and then
// abandons the spill), and the load report when one is asked for.
std::variant<RenderedSound, RenderFailure> render_sound(const RenderArgs& args, const Piece& piece,
                                                        platform::SpilledSound* spill,
                                                        std::ostream& err) {
  const double tail = args.max_tail;
  const auto start = std::chrono::steady_clock::now();
  std::optional<Rendered> whole;
  if (args.legacy) {
    // The whole piece at once on the worker pool; it takes the unresolved parameters, as the
    // streaming engine does, and keeps no per-block load to report.
    whole = render::render(piece.performance, piece.params,
                           RenderSpec{tail, args.sound.seed, args.rate,
                                      quality_level(args.sound.quality)},
                           spill);
  } else {
    Result<std::unique_ptr<Engine>> engine =
        piece.selection.engine(piece.params, static_cast<double>(args.rate));
    if (!engine) return setup_failure(engine.error());
    // The engine's own threads beside this one: the samples are the same whatever the count.
    (*engine)->use_threads(std::max<std::size_t>(args.threads, 1));
    std::vector<uint64_t> timing;
    const std::vector<OfflineEvent> events = offline_events(piece.performance);
    // Finished as it renders: only the 32-bit sound is ever kept.
    whole = render_offline_finished(**engine, events, args.rate, tail,
                                    args.load_report ? &timing : nullptr,
                                    piece.performance.note_count(), spill);
    engine->reset();
    if (args.load_report) {
      const platform::FifoHold reader = await_reader(*args.load_report, err);
      if (auto s = write_text(*args.load_report, load_report_text(timing, args.rate)); !s) {
        return write_failure(
            fmt::format("cannot write load report {}: {}", *args.load_report, s.error()));
      }
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return RenderedSound{std::move(*whole), std::max(elapsed.count(), 0.0)};
}

// The finished sound where it lies: in `spill`, else in `rendered`'s channels.
SoundAt sound_at(Rendered& rendered, platform::SpilledSound* spill) {
  SoundAt sound;
  sound.left_frames = sound.right_frames = spill ? spill->frames() : rendered.left.size();
  if (spill) {
    sound.read = [spill](std::size_t first, std::span<float> l, std::span<float> r) {
      spill->read(first, l, r);
    };
    sound.write = [spill](std::size_t first, std::span<const float> l, std::span<const float> r) {
      spill->write(first, l, r);
    };
  } else {
    sound.read = [&rendered](std::size_t first, std::span<float> l, std::span<float> r) {
      for (std::size_t i = 0; i < l.size(); ++i) {
        const bool inside = first + i < rendered.left.size();
        l[i] = inside ? rendered.left[first + i] : 0.0f;
        r[i] = inside ? rendered.right[first + i] : 0.0f;
      }
    };
    sound.write = [&rendered](std::size_t first, std::span<const float> l,
                              std::span<const float> r) {
      std::copy(l.begin(), l.end(), rendered.left.begin() + static_cast<std::ptrdiff_t>(first));
      std::copy(r.begin(), r.end(), rendered.right.begin() + static_cast<std::ptrdiff_t>(first));
    };
  }
  return sound;
}

// The spill's first failure, when it had one: the disk was full, or it could not be written.
std::optional<RenderFailure> spill_failure(const RenderArgs& args, const Plan& plan,
                                           const platform::SpilledSound* spill) {
  if (!spill || spill->ok()) return std::nullopt;
  if (spill->full()) return out_of_disk(args, plan, *spill);
  return write_failure(fmt::format("cannot write {}: {}", spill->path(), spill->error()));
}

// Brings the sound to the level asked for, in place; the gain --normalize or --loudness gave, in
// dB. The peak it leaves is in `rendered`.
std::optional<double> level_sound(const RenderArgs& args, const SoundAt& sound, Rendered& rendered,
                                  std::vector<std::string>& warnings, std::ostream& err) {
  std::optional<double> gain_db;
  if (args.band_level_db) {
    const float reduction = limit_at_band_level(sound, rendered, *args.band_level_db);
    if (args.sound.verbose) {
      err << fmt::format("band level {:+.1f} dB, the live limiter took at most {:.1f} dB\n",
                         *args.band_level_db, reduction);
    }
  }
  if (args.normalize) {
    const float peak = peak_of(sound);
    if (peak > 0.0f) {
      const double gain = pmath::pow(10.0, *args.normalize / 20.0) / static_cast<double>(peak);
      each_piece(sound, [&](std::size_t at, std::span<float> left, std::span<float> right) {
        for (auto channel : {left, right}) {
          for (float& x : channel) x = static_cast<float>(static_cast<double>(x) * gain);
        }
        sound.write(at, left, right);
      });
      gain_db = 20.0 * pmath::log10(gain);
      rendered.peak_dbfs = *args.normalize;
    }
  }
  if (args.loudness) {
    std::optional<Levelled> levelled = loudness::level_to_at_most(
        sound, static_cast<double>(args.rate), *args.loudness, -1.0, 12.0);
    if (!levelled) {
      warnings.push_back("silence: no loudness to bring anywhere");
    } else {
      rendered.peak_dbfs = levelled->true_peak_db;
      gain_db = levelled->gain_db;
      err << levelled->says() << "\n";
    }
  }
  return gain_db;
}

// A sample that is no number would be written as silence or a click and reported as success.
std::optional<RenderFailure> unfinite_sample(const RenderArgs& args, const SoundAt& sound) {
  std::optional<std::size_t> bad;
  each_piece(sound, [&](std::size_t at, std::span<float> left, std::span<float> right) {
    for (std::span<float> channel : {left, right}) {
      const auto it =
          std::find_if(channel.begin(), channel.end(), [](float x) { return !std::isfinite(x); });
      if (it != channel.end()) bad = std::min(bad.value_or(SIZE_MAX), at + (it - channel.begin()));
    }
  });
  if (!bad) return std::nullopt;
  const double at_s = static_cast<double>(*bad) / args.rate;
  return write_failure(fmt::format(
      "the render holds a sample that is not a finite number (at {:.3f} s); {} was not written",
      at_s, args.output));
}

// The output file, FLAC or WAV as its name says; a clipping integer output is warned of.
Status write_sound(const RenderArgs& args, const SoundAt& sound, const Rendered& rendered,
                   std::vector<std::string>& warnings, std::ostream& err) {
  const bool flac = is_flac_name(args.output);
  const bool integer_output = flac || args.format != Format::F32;
  if (integer_output && rendered.peak_dbfs > 0.0) {
    warnings.push_back(fmt::format("output clips (peak {:+.1f} dBFS); consider --normalize -1",
                                   rendered.peak_dbfs));
  }
  const platform::FifoHold reader = await_reader(args.output, err);
  return flac ? write_flac(args.output, rendered.sample_rate, sound.left_frames, sound.read,
                           args.format == Format::S16 ? 16 : 24)
              : write_wav(args.output, sound, rendered.sample_rate,
                          args.format == Format::F32   ? wav::SampleFormat::F32
                          : args.format == Format::S24 ? wav::SampleFormat::S24
                                                       : wav::SampleFormat::S16);
}

void say_summary(const RenderArgs& args, const RenderedSound& sound,
                 const std::vector<std::string>& warnings, std::ostream& err) {
  for (const std::string& w : warnings) err << fmt::format("warning: {}\n", w);
  if (!args.sound.verbose) return;
  const Rendered& rendered = sound.rendered;
  const double realtime = rendered.duration_seconds / std::max(sound.render_s, 1e-9);
  // Only the whole-song renderer counts its partials; a streaming render would say 0.
  const std::string partials =
      args.legacy ? fmt::format("{} oscillators, ", rendered.oscillators) : std::string();
  err << fmt::format("{} notes, {}{:.1f}s audio in {:.2f}s ({:.1f}x realtime), peak {:.1f} dBFS\n",
                     rendered.notes, partials, rendered.duration_seconds, sound.render_s, realtime,
                     rendered.peak_dbfs);
}

std::optional<RenderFailure> write_report(const RenderArgs& args, const Params& params,
                                          const RenderedSound& sound,
                                          std::optional<double> normalized_gain_db,
                                          const std::vector<std::string>& warnings,
                                          std::ostream& err) {
  const Rendered& rendered = sound.rendered;
  OrderedJson pairs = OrderedJson::array();
  for (const ParamValue& v : params.iter()) pairs.push_back({v.spec.name, v.value});
  OrderedJson report;
  report["input"] = args.input;
  report["output"] = args.output;
  report["preset"] = args.sound.preset;
  report["quality"] = quality_name(args.sound.quality);
  report["sample_rate"] = args.rate;
  report["params"] = std::move(pairs);
  report["stats"] = {{"notes", rendered.notes},
                     {"oscillators", rendered.oscillators},
                     {"duration_seconds", rendered.duration_seconds},
                     {"peak_dbfs", rendered.peak_dbfs}};
  report["render_seconds"] = sound.render_s;
  report["realtime_factor"] = rendered.duration_seconds / std::max(sound.render_s, 1e-9);
  report["normalized_gain_db"] =
      normalized_gain_db ? OrderedJson(*normalized_gain_db) : OrderedJson(nullptr);
  report["warnings"] = warnings;
  const std::string text = report.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
  const platform::FifoHold report_reader = await_reader(*args.report, err);
  if (auto s = write_text(*args.report, text); !s) {
    return write_failure(fmt::format("cannot write report {}: {}", *args.report, s.error()));
  }
  return std::nullopt;
}

std::optional<RenderFailure> run_render(RenderArgs& args, std::ostream& err,
                                        std::optional<Plan>& plan) {
  if (std::optional<RenderFailure> refused = check_options(args)) return refused;
  Result<Piece> piece = read_piece(args);
  if (!piece) return setup_failure(piece.error());
  render::size_pool_once(args.threads);
  std::vector<std::string> warnings = piece_warnings(piece->performance, args.sound.verbose, err);

  std::optional<platform::SpilledSound> spill = make_spill(args.output);
  plan = plan_render(piece->performance, args, args.max_tail);
  std::variant<RenderedSound, RenderFailure> made =
      render_sound(args, *piece, spill ? &*spill : nullptr, err);
  if (RenderFailure* failed = std::get_if<RenderFailure>(&made)) return std::move(*failed);
  RenderedSound& done = std::get<RenderedSound>(made);

  // Every stage below reads the sound and writes it back, a piece at a time. The render took the
  // sound back into memory when the disk had no room for it.
  if (spill && spill->abandoned()) spill.reset();
  platform::SpilledSound* kept = spill ? &*spill : nullptr;
  const SoundAt sound = sound_at(done.rendered, kept);
  if (auto failed = spill_failure(args, *plan, kept)) return failed;
  const std::optional<double> gain_db = level_sound(args, sound, done.rendered, warnings, err);
  if (auto failed = spill_failure(args, *plan, kept)) return failed;
  if (auto failed = unfinite_sample(args, sound)) return failed;
  const Status written = write_sound(args, sound, done.rendered, warnings, err);
  if (auto failed = spill_failure(args, *plan, kept)) return failed;
  if (!written) {
    return write_failure(fmt::format("cannot write {}: {}", args.output, written.error()));
  }
  say_summary(args, done, warnings, err);
  if (args.report) return write_report(args, piece->params, done, gain_db, warnings, err);
  return std::nullopt;
}

}  // namespace
}  // namespace melvark
