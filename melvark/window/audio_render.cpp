/*
 * Turns a MIDI file and a set of layers into a numbered FLAC file and a line of text about it.
 * `AudioRenderThread::start` moves an order into a thread running `render_audio`, which calls
 * `render_heard` to parse the file, shape its velocities, fill a `LayerMix` and render it, then
 * fades, levels, numbers and writes the sound. The thread shares two atomics with its owner:
 * progress goes out and the stop flag comes in. An error at any stage returns at once as the
 * result handed to `deliver`.
 */
#include "melvark/window/audio_render.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/files.h"
#include "melvark/live/osc_replies.h"
#include "melvark/window/time_text.h"
#include "melvark/platform/file_system.h"

namespace melvark {
namespace {

// How long a render runs past the last event for each ending: a fade-out file is cut at most
// this long after it, a ring-out file lets the sound die for up to two minutes.
constexpr double kFadeOutTailS = 8.0;
constexpr double kRingOutTailS = 120.0;
// A file still sounding where it was cut is faded over this long.
constexpr double kEndFadeS = 4.0;
constexpr unsigned kFlacBits = 24;

// "+", then one or more digits, nothing else, within 32 bits.
std::optional<uint32_t> plain_number(std::string_view text) {
  // The sign is optional: "7", "+7" and "007" all give 7, while a lone "+" leaves nothing and is
  // refused below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so `n` is within 32 bits before the next multiplication and the
    // 64-bit sum cannot overflow, however long the text is.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

// ---- names --------------------------------------------------------------------------------

namespace live {

uint32_t numbered(const std::filesystem::path& folder, std::string_view base) {
  const std::string prefix = std::string(base) + "_";
  std::optional<uint32_t> largest;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 1;
  // `increment(ec)` reports through `ec` where `++` would throw. A listing that fails midway keeps
  // the largest number found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // `stem` takes ".name" and ".." whole, as the numbering wants.
    const std::string stem = it->path().filename().stem().string();
    if (!valid_utf8(stem) || stem.rfind(prefix, 0) != 0) continue;
    // Everything after the prefix must be a number: for base "song", "song_012.flac" counts as 12
    // and "song_live_012.flac" does not count.
    if (std::optional<uint32_t> n = plain_number(std::string_view(stem).substr(prefix.size()))) {
      largest = std::max(largest.value_or(0), *n);
    }
  }
  if (!largest) return 1;
  // The largest 32-bit number is returned as it is, since adding one would wrap to 0.
  return *largest == 0xFFFFFFFFu ? *largest : *largest + 1;
}

std::string left_out_note(const std::array<bool, 4>& on, const std::array<bool, 4>& mute,
                          const std::array<bool, 4>& solo, bool hearing_other) {
  bool any_solo = false;
  // A solo counts only on a slot that is on, so one left set on a slot that is off does not put
  // the others in the note.
  for (std::size_t s = 0; s < 4; ++s) any_solo = any_solo || (on[s] && solo[s]);
  std::string letters;
  for (std::size_t s = 0; s < 4; ++s) {
    if (!on[s]) continue;
    // Mute wins over solo. With A, B and C on and only A soloed, `letters` becomes "B and C".
    if (hearing_other || mute[s] || (any_solo && !solo[s])) {
      if (!letters.empty()) letters += " and ";
      letters += static_cast<char>('A' + s);
    }
  }
  return letters.empty() ? std::string() : fmt::format(", without {} (muted or not soloed)", letters);
}

}  // namespace live

// ---- the render -------------------------------------------------------------------------------

uint8_t curve_velocity(const Touch& touch, uint8_t v) {
  auto bound = [](uint8_t x) { return static_cast<double>(std::clamp<uint8_t>(x, 1, 127)); };
  // Velocities 1..127 become 0..1: 1 gives 0, 64 gives 63 / 126 = 0.5, and 127 gives 1. A velocity
  // of 0 would fall below 0, so callers must pass at least 1.
  const double x = (std::min<double>(v, 127) - 1.0) / 126.0;
  // With softest 21 and loudest 101, a curve result of 0.5 gives 0.5 * 80 + 21 = 61.
  const double y = touch.curve(x) * (bound(touch.loudest) - bound(touch.softest)) + bound(touch.softest);
  return static_cast<uint8_t>(std::clamp(std::round(y), 1.0, 127.0));
}

void shape_velocities(Performance& song, const std::optional<Touch>& touch) {
  if (!touch || !touch->all) return;
  for (TimedEvent& e : song.events) {
    // In MIDI a note-on with velocity 0 is a release. `curve_velocity` returns at least 1, so
    // mapping it would turn the release into a new note.
    if (e.kind.kind() == EventKind::Kind::NoteOn && e.kind.velocity() > 0) {
      e.kind = EventKind::NoteOn(e.kind.key(), curve_velocity(*touch, e.kind.velocity()));
    }
  }
}

Status fill_heard_mix(LayerMix& mix, const HeardLayers& heard, const EngineSpec& spec, double rate,
                      const LayerBuild& build) {
  for (const LayerPreset& layer : heard.layers) {
    Result<std::unique_ptr<Engine>> engine = build(layer.params, spec, rate);
    // A failed build leaves the engines set so far in `mix`, so the caller must not play it;
    // `render_heard` drops its own.
    if (!engine) return std::move(engine).take_error();
    mix.set(layer.slot, std::move(engine).value(),
            LayerSpec{.level_db = layer.level_db, .delay_ms = layer.delay_ms, .channels = layer.channels,
                      .octave = layer.octave});
  }
  mix.room_slot = heard.room_slot;
  mix.room_mask = heard.room_mask;
  // `silence` mutes the slot's retired layers with it.
  if (heard.room_only) mix.silence(heard.room_slot, true);
  return {};
}

Result<Rendered> render_heard(const std::vector<uint8_t>& midi_bytes, const HeardLayers& heard,
                              const EngineSpec& spec, double rate, const std::optional<Touch>& touch,
                              const LayerBuild& build, double tail_s,
                              const std::function<bool(double)>& keep_going) {
  Result<Performance> song = midi::parse(midi_bytes);
  if (!song) return std::move(song).take_error();
  shape_velocities(*song, touch);

  LayerMix mix(rate);
  if (Status filled = fill_heard_mix(mix, heard, spec, rate, build); !filled) return std::move(filled).take_error();

  // The console tool's threads for the same quality (the samples do not depend on them).
  mix.use_threads(offline_threads(spec.quality));
  // Taken after `shape_velocities`, so the events carry the shaped velocities.
  const std::vector<OfflineEvent> events = offline_events(*song);
  const uint64_t notes = song->note_count();
  const double last_s = song->last_event_s();
  Stereo64 sound = render_offline_watched(mix, events, rate, tail_s, nullptr, keep_going);
  // The rate is cut to whole hertz, so 44100.7 gives 44100 and a negative rate gives 0.
  const uint32_t rate_hz = saturate_cast<uint32_t>(std::max(0.0, std::trunc(rate)));
  // A render ended early by `keep_going` is packaged like a full one, so the caller has to check
  // its own flag to tell them apart.
  return package(std::move(sound), last_s, notes, 0, rate_hz);
}

Result<AudioWritten> render_audio(const AudioOrder& order, const LayerBuild& build,
                                  std::atomic<uint32_t>& progress, const std::atomic<bool>& stop) {
  const auto started = std::chrono::steady_clock::now();
  Result<std::vector<uint8_t>> bytes = midi::read_file(order.midi_path);
  if (!bytes) return std::move(bytes).take_error();
  const double tail_s = order.ending.kind == FileEnding::kRingOut ? kRingOutTailS : kFadeOutTailS;
  Result<Rendered> heard =
      render_heard(*bytes, order.heard, order.spec, order.rate, order.touch, build, tail_s, [&](double fraction) {
        // Thousandths, rounded down: 0.4567 stores 456. The clamp comes before the cast because
        // converting a double outside the integer's range is undefined.
        progress.store(static_cast<uint32_t>(std::trunc(std::clamp(fraction * 1000.0, 0.0, 4294967295.0))),
                       std::memory_order_relaxed);
        return !stop.load(std::memory_order_relaxed);
      });
  if (!heard) return std::move(heard).take_error();
  // The last look at the flag, before the folder or file is touched. A stop set later has no
  // effect on this render.
  if (stop.load()) return fail(std::string(kRenderStopped));
  Rendered rendered = std::move(heard).value();
  // Progress reaches 1000 before the fade, levelling and writing, so only the delivered result
  // tells that the file exists.
  progress.store(1000, std::memory_order_relaxed);
  // The fade comes before the level, so the level is applied to the sound as it will be heard in
  // the file.
  const bool faded = loudness::fade_out_if_sounding(rendered.left, rendered.right, order.rate, kEndFadeS);
  const std::string report = order.level.apply(rendered.left, rendered.right, order.rate);

  std::error_code ec;
  std::filesystem::create_directories(order.recordings, ec);
  if (ec) return fail("the recordings folder could not be made: {}", ec.message());
  const uint32_t number = live::numbered(order.recordings, order.base);
  // Three digits is a minimum width: 7 becomes "_007" and 1000 becomes "_1000".
  const std::filesystem::path path = order.recordings / fmt::format("{}_{:03}.flac", order.base, number);
  if (Status written = write_flac(path.string(), rendered, kFlacBits); !written) {
    return std::move(written).take_error();
  }

  std::size_t layers = order.heard.layers.size();
  // A layer present only for its room is not counted, so three layers then read as ", 2 layers".
  // The test for 0 keeps the unsigned count from wrapping.
  if (order.heard.room_only && layers > 0) --layers;
  const std::string layer_note = layers > 1 ? fmt::format(", {} layers", layers) : std::string();
  const double took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string message = fmt::format("Rendered {} in the recordings folder ({}{}{}{}). {}. It took {:.0f} s.",
                                    lossy_utf8(path.filename().string()), live::mmss(rendered.duration_seconds),
                                    layer_note, order.left_out, faded ? ", faded out" : "", report, took_s);
  return AudioWritten{std::move(message), path};
}

Status AudioRenderThread::start(AudioOrder order, LayerBuild build, std::shared_ptr<std::atomic<uint32_t>> progress,
                                std::shared_ptr<std::atomic<bool>> stop, Deliver deliver) {
  // Assigning to a `std::thread` that is still joinable ends the program, so an earlier render is
  // stopped and waited for first. This sets the earlier flag to true, so each start needs a flag
  // of its own: passing the same one again would stop the new render.
  join();
  stop_ = stop;
  try {
    // The closure owns the order, the builder and a share of both atomics, so they live as long as
    // the thread needs them.
    thread_ = std::thread([order = std::move(order), build = std::move(build), progress = std::move(progress),
                           stop = std::move(stop), deliver = std::move(deliver)] {
      // `deliver` runs on the render thread, so it must not join or destroy this object: a thread
      // cannot join itself.
      deliver(render_audio(order, build, *progress, *stop));
    });
  } catch (const std::system_error& e) {
    stop_.reset();
    return fail("{}", e.code().message());
  }
  return {};
}

void AudioRenderThread::join() {
  // The flag is set before the wait; otherwise the wait would last for the whole render. A second
  // call finds no flag and no joinable thread and does nothing.
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
  stop_.reset();
}

}  // namespace melvark
