#include "melvark/window/part_render.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/signal/loudness.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/stream/offline.h"
#include "melvark-core/formats/wav.h"
#include "melvark/window/audio_render.h"

namespace melvark {
namespace {

// A part is rendered this long past its last event, for the sound to die away.
constexpr double kTailS = 15.0;
// The live player's limiter ceiling and its gain at volume 0 (+6 dB), and the 6 dB taken off
// after limiting, so that a part limited here sounds as the live player plays it.
constexpr float kLiveCeiling = 0.891f;
constexpr double kLiveGain = 1.9952624;
constexpr float kAfterLimit = 0.5011872f;
constexpr std::size_t kLimitBlock = 128;

// Limits as the live player would at `level_db`; the largest reduction in dB.
double limit_like_live(Rendered& r, float level_db) {
  Limiter limiter = Limiter::with_ceiling(static_cast<double>(r.sample_rate), kLiveCeiling);
  const std::size_t look = limiter.look();
  const std::size_t frames = r.left.size();
  r.left.resize(frames + look, 0.0f);
  r.right.resize(frames + look, 0.0f);
  const float gain = static_cast<float>(std::pow(10.0, level_db / 20.0) * kLiveGain);
  float smallest = 1.0f;
  for (std::size_t at = 0; at < r.left.size(); at += kLimitBlock) {
    const std::size_t n = std::min(kLimitBlock, r.left.size() - at);
    const float g = limiter.process(std::span(r.left).subspan(at, n), std::span(r.right).subspan(at, n), gain, gain);
    if (!std::isnan(g)) smallest = std::min(smallest, g);
  }
  r.left.erase(r.left.begin(), r.left.begin() + static_cast<std::ptrdiff_t>(look));
  r.right.erase(r.right.begin(), r.right.begin() + static_cast<std::ptrdiff_t>(look));
  for (float& s : r.left) s *= kAfterLimit;
  for (float& s : r.right) s *= kAfterLimit;
  return std::max(0.0, -20.0 * std::log10(std::max(static_cast<double>(smallest), 0.000001)));
}

}  // namespace

std::string part_seconds(double seconds) {
  const double tenths = std::round(seconds * 10.0) / 10.0;
  return fmt::format("{}", tenths);
}

Result<std::string> render_part(const PartOrder& order, const LayerBuild& build,
                                const std::atomic<bool>& cancel) {
  const RenderAsk& ask = order.ask;
  // Refused before the work as well as before the writing, which checks again.
  if (Status allowed = check_render_output(ask.output); !allowed) {
    return std::move(allowed).take_error();
  }
  Result<std::vector<uint8_t>> bytes = midi::read_file(ask.midi);
  if (!bytes) return fail("the MIDI file could not be read: {}", bytes.error());
  Result<Rendered> heard = render_heard(*bytes, order.heard, order.spec, order.rate, order.touch, build, kTailS,
                                        [&](double) { return !cancel.load(); });
  if (!heard) return std::move(heard).take_error();
  if (cancel.load()) return fail("Corvane closed before the part was rendered.");
  Rendered rendered = std::move(heard).value();
  const uint32_t rate_hz = rendered.sample_rate;

  std::string band;
  if (ask.level_db) {
    const double limited = limit_like_live(rendered, *ask.level_db);
    band = fmt::format(", band level {:+.1f} dB, limited {:.1f} dB at most", *ask.level_db, limited);
  }

  // The path comes from whoever sent the ask: only a WAV file of ours may be made or replaced,
  // and never through a link.
  if (Status allowed = check_render_output(ask.output); !allowed) {
    return std::move(allowed).take_error();
  }
  Result<wav::Writer> writer = wav::Writer::create(ask.output, 2, rate_hz, wav::SampleFormat::F32);
  if (!writer) return fail("{} could not be written: {}", ask.output, writer.error());
  std::vector<float> interleaved;
  constexpr std::size_t kChunk = 8192;
  const std::size_t frames = std::min(rendered.left.size(), rendered.right.size());
  for (std::size_t at = 0; at < frames; at += kChunk) {
    const std::size_t n = std::min(kChunk, frames - at);
    interleaved.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      interleaved[2 * i] = rendered.left[at + i];
      interleaved[2 * i + 1] = rendered.right[at + i];
    }
    if (Status written = writer->write(interleaved); !written) return std::move(written).take_error();
  }
  if (Status done = writer->finish(); !done) return std::move(done).take_error();

  const std::size_t layers = order.heard.layers.size();
  return fmt::format("{} s, {} layer{}{}", part_seconds(static_cast<double>(frames) / order.rate), layers,
                     layers == 1 ? "" : "s", band);
}

PartRenderThread::~PartRenderThread() {
  cancel_->store(true);
  if (thread_.joinable()) thread_.join();
}

void PartRenderThread::start(PartOrder order, LayerBuild build, std::shared_ptr<std::atomic<bool>> busy) {
  // Only one runs at a time, so a thread still here has finished (or is about to).
  if (thread_.joinable()) thread_.join();
  auto answer = [](const RenderAsk& ask, const Result<std::string>& made) {
    if (made) {
      ask.answer("done", *made);
    } else {
      ask.answer("error", made.error());
    }
  };
  // The asker is answered once whatever happens, and the flag never stays set: a refused thread
  // clears it and answers here.
  const RenderAsk ask = order.ask;
  try {
    thread_ = std::thread([order = std::move(order), build = std::move(build), busy, cancel = cancel_, answer] {
      Result<std::string> made = render_part(order, build, *cancel);
      busy->store(false);
      answer(order.ask, made);
    });
  } catch (const std::system_error& e) {
    busy->store(false);
    answer(ask, fail("Corvane could not start the part render: {}", e.code().message()));
  }
}

}  // namespace melvark
