// Live headroom at 48 kHz on one core, printed as figures:
// - the piano engine at Regular and Final with 64/128/192/256 notes held by the sustain pedal (all
//   sounding after 1 s), rendered in 128-frame pieces the way the live player with a short delay
//   does: the engine in a one-layer mix (which runs the room) under the live renderer, events
//   sent 20 ms ahead through its channel, each piece one take / render / done turn; mean, 99th
//   percentile and worst render-thread CPU time per piece against the piece's 2.67 ms, and the
//   engine alone in whole 1024-frame blocks, per frame (`--path engine` times the engine's own
//   `process_piece` instead of the live renderer, to see what the mix and renderer add);
// - the stereo room convolver (2 s and 6 s responses) and the piano's pair of body convolvers
//   (1.2 s) in 128-frame pieces and 1024-frame blocks against zita-convolver in its fastest
//   configuration (vector mode) with the same responses, as time ratios measured in the same run
//   (process CPU time, since zita's later partitions run on threads of its own), and the mean,
//   99th percentile and worst time of one call on the calling thread;
// - the oscillator kernels' speed as a fraction of the single-precision peak, measured here with
//   twelve independent FMA chains: the AVX2 kernels against AVX2 chains, the AVX-512 kernels (where
//   the processor has them) against AVX-512 chains.
// The thread is pinned to one core (its engine workers and zita's threads too, being started
// after the pin); the machine's load average is printed before and after, since other work on the
// machine shows in every figure. Each measurement runs `--runs` times.
//
// The default run is short (2 runs, 2 s timed per engine run, about two minutes in all); raise
// --runs and --seconds for steadier figures.
//
// Usage: live_headroom_bench [--runs N] [--seconds S] [--cpu N] [--only engine|conv|osc]
//                            [--quality regular|final] [--notes N] [--form pieces|blocks]
//                            [--path live|engine] [--parts on]  (the engine's stage times)
//                            [--reverb AMOUNT]  (the piano's room on; 0, dry, by default)
//                            [--dump FILE]   (appends the engine's left channel to FILE)
//                            [--kernel portable|avx2|avx512]  (the widest the engine may use)
//                            [--piece FRAMES]  (frames per piece, 16..1024; 128 by default, as the
//                                               live player renders; the budget follows it)
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <immintrin.h>

#include "melvark-core/base/params.h"
#include "melvark-core/rng.h"
#include "melvark-core/stream/conv.h"
#include "melvark-core/stream/layers.h"
#include "melvark-core/stream/phasors.h"
#include "melvark-core/stream/sound_thread.h"
#include "melvark-core/stream/synth.h"
#include "melvark/live/renderer.h"

#ifdef MELVARK_HAVE_ZITA
#include <zita-convolver.h>
#endif

namespace melvark {
namespace {

constexpr double kRate = 48000.0;
// The time a piece of `frames` plays: its render must fit in it.
double budget_ms(std::size_t frames) { return 1000.0 * static_cast<double>(frames) / kRate; }

struct Options {
  int runs = 2;
  double seconds = 2.0;
  int cpu = -1;
  std::string only;
  std::string quality;
  int notes = 0;
  std::string form;  // "pieces" or "blocks" renders the engine only that way (for profiling)
  std::string dump;  // file that receives the engine's left channel, to compare two builds
  std::string path = "live";  // "engine": pieces straight from the engine, no mix or renderer
  bool parts = false;  // the engine's own timing of its stages, per live piece
  double reverb = 0.0;  // reverb_amount of the piano: 0 plays it dry, as its default preset does
  std::size_t piece = kPieceFrames;  // frames per piece of the piece figures
};

double thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

double process_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int pin(int cpu) {
  if (cpu < 0) cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

// ---- Engine -------------------------------------------------------------------------------------

struct PieceFigures {
  double mean_ms = 0, p99_ms = 0, worst_ms = 0, worst_wall_ms = 0;
  uint32_t voices = 0;
};

PieceFigures summarise(std::vector<double> sorted, double worst_wall_ms, uint32_t voices) {
  PieceFigures f;
  f.worst_wall_ms = worst_wall_ms;
  f.voices = voices;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double t : sorted) sum += t;
  f.mean_ms = sum / static_cast<double>(sorted.size());
  f.p99_ms = sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(0.99 * sorted.size()))];
  f.worst_ms = sorted.back();
  return f;
}

// Note i of n: its key, velocity and the frame it starts, all within the first 0.9 s.
struct HeldNote {
  uint8_t key, velocity;
  uint64_t frame;
};

std::vector<HeldNote> held_notes(int n) {
  std::vector<HeldNote> out;
  const double spacing = 0.9 * kRate / n;
  for (int i = 0; i < n; ++i) {
    out.push_back({static_cast<uint8_t>(21 + (i * 37) % 88), static_cast<uint8_t>(60 + (i * 13) % 50),
                   static_cast<uint64_t>(i * spacing)});
  }
  return out;
}

// The engine's own piano (with `reverb` > 0 also its room, run by the mix in the live path).
Params piano_params(double reverb) {
  Params params;
  (void)params.set("restrike", 1.0);  // more notes than keys: restruck keys keep sounding
  (void)params.set("reverb_amount", reverb);
  return params;
}

std::unique_ptr<SynthEngine> piano(QualityLevel quality, double reverb) {
  return std::make_unique<SynthEngine>(piano_params(reverb), kRate, quality, 1);
}

// Renders 1 s in steps of `frames` (pieces, or whole blocks when frames is 1024 and `blocks`),
// feeding the notes at their frames, then times `seconds` more; per-step times in `times_ms`.
PieceFigures run_engine(SynthEngine& engine, int notes, std::size_t frames, bool blocks,
                        double seconds, std::vector<double>& times_ms, std::FILE* dump) {
  const std::vector<HeldNote> held = held_notes(notes);
  std::vector<float> left(kBlockFrames), right(kBlockFrames);
  DenormalsOff denormals;
  std::size_t next = 0;
  uint64_t at = 0;
  const auto warm = static_cast<uint64_t>(kRate);
  const auto end = warm + static_cast<uint64_t>(seconds * kRate);
  engine.event(0, pack(EventKind::Sustain(127)));
  times_ms.clear();
  PieceFigures f;
  while (at < end) {
    while (next < held.size() && held[next].frame < at + frames) {
      engine.event(static_cast<uint32_t>(held[next].frame - at),
                   pack(EventKind::NoteOn(held[next].key, held[next].velocity)));
      ++next;
    }
    const auto w0 = std::chrono::steady_clock::now();
    const double t0 = thread_ns();
    if (blocks) {
      engine.process(left, right);
    } else {
      engine.process_piece({left.data(), frames}, {right.data(), frames});
    }
    const double took_ms = (thread_ns() - t0) * 1e-6;
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    if (dump) std::fwrite(left.data(), sizeof(float), blocks ? kBlockFrames : frames, dump);
    if (at >= warm) {
      times_ms.push_back(took_ms);
      f.worst_wall_ms = std::max(f.worst_wall_ms, wall_ms);
    }
    at += frames;
  }
  return summarise(times_ms, f.worst_wall_ms, engine.active_voices());
}

// The live player's render-ahead turn, piece by piece: the piano in a one-layer mix (as the
// application starts it) under a renderer in small-blocks mode, without reclaimer or recorder
// link. Note-ons enter the event channel 20 ms (the default delay) before their frame, so the
// renderer announces them to the look-ahead workers as it does live. Each timed piece is one
// take / render / done turn; the copy into the output ring is left out.
// With `parts`, the engine times its stages (voices, string bank, body, microphones, equaliser,
// room): their sums over the timed pieces come back in `parts_sum`, those of the slowest piece in
// `parts_worst`.
PieceFigures run_live(QualityLevel quality, double reverb, int notes, double seconds,
                      std::size_t piece, std::vector<double>& times_ms, std::FILE* dump, bool parts, Parts& parts_sum,
                      Parts& parts_worst) {
  auto mix = std::make_unique<LayerMix>(kRate);
  mix->set(0, piano(quality, reverb), LayerSpec{});
  if (!mix->pieces()) {
    std::fprintf(stderr, "the layer mix refused pieces\n");
    std::exit(1);
  }
  auto events = std::make_shared<EventChannel>(kEventCapacity);
  auto commands = std::make_shared<CommandChannel>(kCommandCapacity);
  Renderer renderer(std::move(mix), events, commands, kRate, std::make_shared<Stats>(),
                    std::make_shared<Keys>(), Recorder(kRate), true);
  const std::vector<HeldNote> held = held_notes(notes);
  constexpr uint64_t kDelay = 960;
  DenormalsOff denormals;
  std::size_t next = 0;
  const auto warm = static_cast<uint64_t>(kRate);
  const auto end = warm + static_cast<uint64_t>(seconds * kRate);
  events->send({0, 0, EventKind::Sustain(127)});
  times_ms.clear();
  double worst_wall_ms = 0;
  set_measuring(parts);
  parts_sum = Parts{};
  while (renderer.rendered() < end) {
    const uint64_t at = renderer.rendered();
    while (next < held.size() && held[next].frame < at + kDelay) {
      events->send({held[next].frame, 0, EventKind::NoteOn(held[next].key, held[next].velocity)});
      ++next;
    }
    const auto w0 = std::chrono::steady_clock::now();
    const double t0 = thread_ns();
    renderer.take();
    renderer.render(piece);
    renderer.done(piece);
    const double took_ms = (thread_ns() - t0) * 1e-6;
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    if (dump) std::fwrite(renderer.left(piece).data(), sizeof(float), piece, dump);
    if (at >= warm) {
      times_ms.push_back(took_ms);
      worst_wall_ms = std::max(worst_wall_ms, wall_ms);
      if (parts) {
        const Parts last = renderer.engine(0).last_piece();
        parts_sum.add(last);
        if (took_ms >= *std::max_element(times_ms.begin(), times_ms.end())) parts_worst = last;
      }
    }
  }
  set_measuring(false);
  uint32_t voices = 0;
  for (std::size_t k = 0; k < renderer.engine_count(); ++k) voices += renderer.engine(k).active_voices();
  return summarise(times_ms, worst_wall_ms, voices);
}

void engine_figures(const Options& o) {
  std::printf("\n== Piano engine, 48 kHz, sustain down, all notes sounding after 1 s; %.1f s timed, "
              "render-thread CPU time; reverb_amount %.2f ==\n", o.seconds, o.reverb);
  std::printf("piece budget %.3f ms (%zu frames); pieces through %s\n", budget_ms(o.piece), o.piece,
              o.path == "engine" ? "the engine's process_piece alone"
                                 : "the live renderer and a one-layer mix");
  std::printf("%-8s %5s %4s | %-34s | %-30s | %s\n", "quality", "notes", "run",
              (std::to_string(o.piece) + "-frame pieces: mean / p99 / worst ms").c_str(), "worst wall ms, voices",
              "1024 blocks us/frame, pieces/blocks");
  std::vector<double> times;
  for (QualityLevel q : {QualityLevel::Regular, QualityLevel::Final}) {
    const std::string name(quality_text(q));
    if (!o.quality.empty() && o.quality != (q == QualityLevel::Regular ? "regular" : "final")) {
      continue;
    }
    for (int notes : {64, 128, 192, 256}) {
      if (o.notes != 0 && o.notes != notes) continue;
      std::vector<double> p99s, ratios;
      for (int run = 0; run < o.runs; ++run) {
        PieceFigures p, b;
        Parts parts, worst;
        std::FILE* dump = o.dump.empty() ? nullptr : std::fopen(o.dump.c_str(), "ab");
        if (o.form != "blocks" && o.path == "engine") {
          auto engine = piano(q, o.reverb);
          p = run_engine(*engine, notes, o.piece, false, o.seconds, times, dump);
        } else if (o.form != "blocks") {
          p = run_live(q, o.reverb, notes, o.seconds, o.piece, times, dump, o.parts, parts, worst);
        }
        // The block run below refills `times`: the stage sums are over the pieces.
        const std::size_t pieces_timed = times.size();
        if (o.form != "pieces") {
          auto engine = piano(q, o.reverb);
          b = run_engine(*engine, notes, kBlockFrames, true, o.seconds, times, dump);
        }
        if (dump) std::fclose(dump);
        const double piece_per_frame = p.mean_ms / static_cast<double>(o.piece);
        const double block_per_frame = b.mean_ms / kBlockFrames;
        if (p.mean_ms > 0) p99s.push_back(p.p99_ms);
        if (p.mean_ms > 0 && b.mean_ms > 0) ratios.push_back(piece_per_frame / block_per_frame);
        std::printf("%-8s %5d %4d | %8.3f %8.3f %8.3f %s | %8.3f %6u      | %8.3f %6.2fx\n",
                    name.c_str(), notes, run + 1, p.mean_ms, p.p99_ms, p.worst_ms,
                    p.p99_ms < budget_ms(o.piece) ? "ok  " : "OVER", p.worst_wall_ms, p.voices,
                    1000.0 * block_per_frame,
                    p.mean_ms > 0 && b.mean_ms > 0 ? piece_per_frame / block_per_frame : 0.0);
        if (o.parts && pieces_timed != 0 && o.path != "engine" && o.form != "blocks") {
          const double k = 1e-3 / static_cast<double>(pieces_timed);  // ns sums -> us per piece
          std::printf("    stages, us per piece (wall): voices %.0f, string bank %.0f, note starts %.0f, "
                      "body %.0f, microphones %.0f, equaliser %.0f, room %.0f; "
                      "%.1f segments, %.0f partials, %.0f bank strings per piece\n",
                      parts.voices_ns * k, parts.resonance_ns * k, parts.note_starts_ns * k,
                      parts.body_ns * k, parts.mics_ns * k, parts.eq_ns * k, parts.room_ns * k,
                      1e3 * parts.segments * k, 1e3 * parts.partials * k,
                      1e3 * parts.resonance_partials * k);
          std::printf("    slowest piece, us (wall): voices %.0f, string bank %.0f, note starts %.0f "
                      "(%llu, %llu not ready), body %.0f, microphones %.0f, equaliser %.0f, room %.0f; "
                      "%llu segments\n",
                      worst.voices_ns * 1e-3, worst.resonance_ns * 1e-3, worst.note_starts_ns * 1e-3,
                      static_cast<unsigned long long>(worst.note_starts),
                      static_cast<unsigned long long>(worst.not_ready), worst.body_ns * 1e-3,
                      worst.mics_ns * 1e-3, worst.eq_ns * 1e-3, worst.room_ns * 1e-3,
                      static_cast<unsigned long long>(worst.segments));
        }
        std::fflush(stdout);
      }
      // Over the runs: what a piece's p99 and its cost per frame against a block's came to.
      const auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return std::array<double, 3>{v.front(), v[v.size() / 2], v.back()};
      };
      if (!p99s.empty()) {
        const auto p99 = spread(p99s);
        std::printf("%-8s %5d  all | %zu-frame pieces p99 min / median / max %.3f / %.3f / %.3f ms "
                    "(budget %.3f)",
                    name.c_str(), notes, o.piece, p99[0], p99[1], p99[2], budget_ms(o.piece));
        if (!ratios.empty()) {
          const auto r = spread(ratios);
          std::printf("; per frame against a block %.2fx / %.2fx / %.2fx", r[0], r[1], r[2]);
        }
        std::printf("\n");
      }
    }
  }
}

// ---- Convolver ----------------------------------------------------------------------------------

std::vector<float> room_like(std::size_t n, uint64_t seed) {
  Rng r(seed);
  std::vector<float> h(n);
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = static_cast<float>(0.05 * r.normal() * std::exp(-6.9 * static_cast<double>(i) / n));
  }
  return h;
}

constexpr std::size_t kConvBlocks = 512;  // 1024-frame blocks timed per run (about 11 s)

// What is convolved: a room's pair (late stages 0 and 2, as the room stage builds them) or an
// engine's pair of body responses (plain convolvers, as the piano engine builds them).
enum class ConvForm { kRoom, kBody };

// One pass over the input, both channels, in calls of `piece` frames (0: whole 1024-frame
// blocks). Returns process CPU ns per 1024 frames; with `call_ns` it also times every call on
// this thread's CPU clock (a second pass does this, since reading that clock costs a system call).
template <class Call>
double drive(std::size_t frames_per_call, Call&& call, std::vector<double>* call_ns) {
  DenormalsOff denormals;
  if (call_ns) call_ns->clear();
  double t0 = 0;
  const std::size_t warm = 16;
  for (std::size_t b = 0; b < kConvBlocks + warm; ++b) {
    if (b == warm) t0 = process_ns();
    for (std::size_t p = 0; p < kBlockFrames; p += frames_per_call) {
      const std::size_t at = b * kBlockFrames + p;
      if (call_ns && b >= warm) {
        const double c0 = thread_ns();
        call(at);
        call_ns->push_back(thread_ns() - c0);
      } else {
        call(at);
      }
    }
  }
  return (process_ns() - t0) / kConvBlocks;
}

struct ConvInput {
  const std::vector<float>& hl;
  const std::vector<float>& hr;
  const std::vector<float>& in_l;
  const std::vector<float>& in_r;
};

// Ours, stereo: process CPU ns per 1024 frames; the left output in `out_l`.
double ours_ns(const ConvInput& c, ConvForm form, std::size_t piece, std::vector<float>& out_l,
               std::vector<double>* call_ns) {
  Convolver cl = form == ConvForm::kRoom ? Convolver::with_late(c.hl, kBlockFrames, 0)
                                         : Convolver(c.hl, kBlockFrames);
  Convolver cr = form == ConvForm::kRoom ? Convolver::with_late(c.hr, kBlockFrames, 2)
                                         : Convolver(c.hr, kBlockFrames);
  std::vector<float> orr(kBlockFrames);
  out_l.assign(c.in_l.size(), 0.0f);
  const std::size_t n = piece == 0 ? kBlockFrames : piece;
  return drive(
      n,
      [&](std::size_t at) {
        if (piece == 0) {
          cl.process({c.in_l.data() + at, n}, {out_l.data() + at, n});
          cr.process({c.in_r.data() + at, n}, orr);
        } else {
          cl.process_chunk({c.in_l.data() + at, n}, {out_l.data() + at, n});
          cr.process_chunk({c.in_r.data() + at, n}, {orr.data(), n});
        }
      },
      call_ns);
}

#ifdef MELVARK_HAVE_ZITA
// Relative RMS difference of b against a: shows that both convolvers computed the same thing.
double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0, ref = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(b[i]) - a[i];
    diff += d * d;
    ref += static_cast<double>(a[i]) * a[i];
  }
  return ref > 0 ? std::sqrt(diff / ref) : 0.0;
}

// zita-convolver with the same responses, two inputs to two outputs, quantum and smallest
// partition = piece (its output then lines up with ours, no latency between them); process CPU ns
// per 1024 frames, every thread counted. It runs in its fastest configuration: vector mode (its
// complex multiply-adds on SIMD vectors), set before `configure` as it requires. Its per-call
// times are those of the calling thread only: its longer partitions run on threads of its own.
double zita_ns(const ConvInput& c, std::size_t quantum, std::vector<float>& out_l,
               std::vector<double>* call_ns) {
  Convproc conv;
  conv.set_options(Convproc::OPT_VECTOR_MODE);
  const auto size = static_cast<uint32_t>(std::max(c.hl.size(), c.hr.size()));
  if (conv.configure(2, 2, size, static_cast<uint32_t>(quantum), static_cast<uint32_t>(quantum),
                     Convproc::MAXPART, 0.0f) != 0) {
    std::printf("zita-convolver: configure failed\n");
    return 0.0;
  }
  conv.impdata_create(0, 0, 1, const_cast<float*>(c.hl.data()), 0,
                      static_cast<int32_t>(c.hl.size()));
  conv.impdata_create(1, 1, 1, const_cast<float*>(c.hr.data()), 0,
                      static_cast<int32_t>(c.hr.size()));
  conv.start_process(0, SCHED_OTHER);
  out_l.assign(c.in_l.size(), 0.0f);
  const double ns = drive(
      quantum,
      [&](std::size_t at) {
        std::memcpy(conv.inpdata(0), c.in_l.data() + at, quantum * sizeof(float));
        std::memcpy(conv.inpdata(1), c.in_r.data() + at, quantum * sizeof(float));
        conv.process(true);
        std::memcpy(out_l.data() + at, conv.outdata(0), quantum * sizeof(float));
      },
      call_ns);
  conv.stop_process();
  while (!conv.check_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  conv.cleanup();
  return ns;
}
#endif

// Mean, 99th percentile and worst of per-call times, in microseconds.
std::string call_figures(std::vector<double> ns) {
  if (ns.empty()) return "-";
  std::sort(ns.begin(), ns.end());
  double sum = 0;
  for (double t : ns) sum += t;
  char text[64];
  std::snprintf(text, sizeof text, "%6.1f %6.1f %6.1f", 1e-3 * sum / static_cast<double>(ns.size()),
                1e-3 * ns[std::min(ns.size() - 1, static_cast<std::size_t>(0.99 * ns.size()))],
                1e-3 * ns.back());
  return text;
}

void conv_figures(const Options& o) {
  std::printf("\n== Stereo convolvers against zita-convolver: process CPU time per 1024 frames; per "
              "call (128-frame piece or 1024-frame block, both channels) mean / p99 / worst us of "
              "the calling thread's CPU time ==\n");
#ifndef MELVARK_HAVE_ZITA
  std::printf("zita-convolver not found at build time: ours only\n");
#endif
  std::printf("%-10s %-11s %3s | %8s %8s %9s | %-20s | %-20s | %s\n", "response", "calls", "run",
              "ours us", "zita us", "ours/zita", "ours per call", "zita per call", "check");
  Rng r(3);
  const std::size_t frames = (kConvBlocks + 16) * kBlockFrames;
  std::vector<float> in_l(frames), in_r(frames);
  for (auto& v : in_l) v = static_cast<float>(0.1 * r.normal());
  for (auto& v : in_r) v = static_cast<float>(0.1 * r.normal());
  std::vector<float> ours_out, zita_out;
  struct Response {
    const char* name;
    ConvForm form;
    double seconds;
  };
  // The piano's body responses last 1.2 s (their soundboard modes); rooms 2 s and 6 s.
  const Response responses[] = {
      {"body 1.2 s", ConvForm::kBody, 1.2}, {"room 2 s", ConvForm::kRoom, 2.0},
      {"room 6 s", ConvForm::kRoom, 6.0}};
  for (const Response& response : responses) {
    const auto n = static_cast<std::size_t>(response.seconds * kRate);
    const std::vector<float> hl = room_like(n, 1), hr = room_like(n, 2);
    const ConvInput input{hl, hr, in_l, in_r};
    for (std::size_t piece : {kPieceFrames, std::size_t{0}}) {
      for (int run = 0; run < o.runs; ++run) {
        std::vector<double> ours_calls, zita_calls;
        const double ours = ours_ns(input, response.form, piece, ours_out, nullptr);
        double zita = 0;
        std::string check = "-";
#ifdef MELVARK_HAVE_ZITA
        const std::size_t quantum = piece == 0 ? kBlockFrames : piece;
        zita = zita_ns(input, quantum, zita_out, nullptr);
        // Ours runs on this thread alone and gives the same bits every run; zita renders its
        // longer partitions on threads of its own, and when the machine is busy they fall behind
        // and its output changes from run to run. Such a run's figures are not comparable.
        const double difference = relative_difference(ours_out, zita_out);
        char text[128];
        std::snprintf(text, sizeof text, "zita against ours: %.1e rms%s", difference,
                      difference > 1e-4 ? " (zita's partition threads fell behind: not comparable)"
                                        : "");
        check = text;
        zita_ns(input, quantum, zita_out, &zita_calls);
#endif
        ours_ns(input, response.form, piece, ours_out, &ours_calls);
        std::printf("%-10s %-11s %3d | %8.1f %8.1f %9.2f | %-20s | %-20s | %s\n", response.name,
                    piece == 0 ? "1024 blocks" : "128 pieces", run + 1, ours * 1e-3, zita * 1e-3,
                    zita > 0 ? ours / zita : 0.0, call_figures(ours_calls).c_str(),
                    call_figures(zita_calls).c_str(), check.c_str());
        std::fflush(stdout);
      }
    }
  }
}

// ---- Oscillators against the peak --------------------------------------------------------------

constexpr int kChains = 12;

// Twelve independent FMA chains of one vector each: none waits on another for longer than the
// FMA latency. Written once on GCC vectors, so that the compiler keeps all twelve in registers
// (an array would be stored and reloaded each step, and the store latency would be measured),
// and compiled for 8-wide AVX2 and 16-wide AVX-512 registers. Returns flops per second.
template <class V>
[[gnu::always_inline]] inline double fma_chains() {
  constexpr int kLanes = sizeof(V) / sizeof(float);
  V c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, a, b;
  for (int j = 0; j < kLanes; ++j) {
    c0[j] = 0.00f, c1[j] = 0.01f, c2[j] = 0.02f, c3[j] = 0.03f, c4[j] = 0.04f, c5[j] = 0.05f;
    c6[j] = 0.06f, c7[j] = 0.07f, c8[j] = 0.08f, c9[j] = 0.09f, c10[j] = 0.10f, c11[j] = 0.11f;
    a[j] = 0.9999f, b[j] = 0.0001f;
  }
  constexpr long kIterations = 50'000'000;
  const double t0 = thread_ns();
  for (long i = 0; i < kIterations; ++i) {
    // Contracted to one FMA each: this file is built with contraction on.
    c0 = c0 * a + b, c1 = c1 * a + b, c2 = c2 * a + b, c3 = c3 * a + b;
    c4 = c4 * a + b, c5 = c5 * a + b, c6 = c6 * a + b, c7 = c7 * a + b;
    c8 = c8 * a + b, c9 = c9 * a + b, c10 = c10 * a + b, c11 = c11 * a + b;
  }
  const double ns = thread_ns() - t0;
  const V sum = ((c0 + c1) + (c2 + c3)) + ((c4 + c5) + (c6 + c7)) + ((c8 + c9) + (c10 + c11));
  volatile float sink = sum[0];
  (void)sink;
  return static_cast<double>(kIterations) * kChains * 2.0 * kLanes / (ns * 1e-9);
}

typedef float PeakV8 __attribute__((vector_size(32)));
typedef float PeakV16 __attribute__((vector_size(64)));

__attribute__((target("avx2,fma"), optimize("fp-contract=fast"))) double fma_peak() {
  return fma_chains<PeakV8>();
}
__attribute__((target("avx2,fma,avx512f"), optimize("fp-contract=fast"))) double fma_peak_512() {
  return fma_chains<PeakV16>();
}

// How the oscillators are handed to the kernels: one by one, in pairs (as the string bank renders
// them with AVX2), or as a voice's list through render_oscs (pairs, and fours where two pairs of
// one route class follow each other).
// kMixed is a voice whose list mixes the route classes (a fifth left-only, a fifth right-only),
// as quiet high partials of stereo voices do.
enum class OscForm { kSingle, kPairs, kVoice, kMixed };

// Seconds per oscillator-sample of `oscs` oscillators rendered `frames` at a time, mono or stereo.
double osc_seconds(std::size_t oscs, std::size_t frames, bool stereo, OscForm form,
                   OscKernel kernel) {
  std::vector<Osc> bank(oscs);
  Rng r(5);
  for (auto& o : bank) {
    const double w = 2 * 3.14159265358979 * (50.0 + 4000.0 * r.uniform()) / kRate;
    o.phasor = {0.0, 0.1};
    o.step = std::polar(0.99999, w);
    o.left = 0.7f;
    o.right = {0.5f, 0.2f};
    if (form == OscForm::kMixed && r.uniform() < 0.4) {
      const bool left_side = r.uniform() < 0.5;
      o.left = left_side ? 1.4142135f : 0.0f;
      o.right = {left_side ? 0.0f : 1.4142135f, 0.0f};
    }
  }
  std::vector<float> left(frames), right(frames), left_only(frames), right_only(frames);
  const OscTargets targets{left, right, left_only, right_only, {}};
  const std::size_t calls = (stereo ? 100'000'000 : 200'000'000) / (oscs * frames) + 1;
  DenormalsOff denormals;
  const double t0 = thread_ns();
  for (std::size_t c = 0; c < calls; ++c) {
    if (form == OscForm::kVoice || form == OscForm::kMixed) {
      render_oscs(bank, OscSet::kAll, 0.0, frames, stereo, targets, {}, kernel);
      continue;
    }
    if (form == OscForm::kPairs) {
      for (std::size_t i = 0; i + 1 < oscs; i += 2) {
        Osc& a = bank[i];
        Osc& b = bank[i + 1];
        const OscInput ia{a.phasor, a.step, refresh_powers(a, a.step, frames), osc_weights(a), {}};
        const OscInput ib{b.phasor, b.step, refresh_powers(b, b.step, frames), osc_weights(b), {}};
        const auto phasors = add_osc_pair(ia, ib, stereo, left, right, kernel);
        a.phasor = phasors[0];
        b.phasor = phasors[1];
      }
      continue;
    }
    for (auto& o : bank) {
      const StepTable table = refresh_powers(o, o.step, frames);
      o.phasor = stereo ? add_osc_stereo(o.phasor, o.step, table, osc_weights(o), left, right, kernel)
                        : add_osc(o.phasor, o.step, table, left, kernel);
    }
  }
  const double ns = thread_ns() - t0;
  volatile float sink = left[0] + right[0];
  (void)sink;
  return ns * 1e-9 / static_cast<double>(calls * oscs * frames);
}

void osc_figures(const Options& o) {
  std::printf("\n== Oscillator kernels (256 oscillators) against the measured single-precision "
              "peak ==\n");
  if (!osc_has_avx2()) {
    std::printf("no AVX2 on this processor: skipped\n");
    return;
  }
  // Flops per oscillator-sample as the kernels count them (no fused multiply-add): the complex
  // step (4 multiplies, 2 adds) and the sum into the buffer; stereo adds 3 multiplies, 1 add and
  // the second sum.
  constexpr double kMonoFlops = 7.0, kStereoFlops = 12.0;
  std::vector<OscKernel> kernels{OscKernel::kAvx2};
  if (osc_has_avx512() && osc_best_kernel() == OscKernel::kAvx512) {
    kernels.push_back(OscKernel::kAvx512);
  }
  for (int run = 0; run < o.runs; ++run) {
    const double peak = fma_peak();
    const double peak_512 = osc_has_avx512() ? fma_peak_512() : 0.0;
    std::printf("run %d: peak %.1f GFLOP/s with 12 AVX2 FMA chains, %.1f with 12 AVX-512 chains "
                "(one core)\n",
                run + 1, peak * 1e-9, peak_512 * 1e-9);
    for (OscKernel kernel : kernels) {
      const bool wide = kernel == OscKernel::kAvx512;
      std::printf(" %s kernel, against the %s peak:\n", wide ? "AVX-512" : "AVX2",
                  wide ? "AVX-512" : "AVX2");
      for (OscForm form : {OscForm::kVoice, OscForm::kMixed, OscForm::kPairs, OscForm::kSingle}) {
        // Pairs and singles never use the 16-wide registers.
        if (wide && (form == OscForm::kPairs || form == OscForm::kSingle)) continue;
        for (bool stereo : {false, true}) {
          if (form == OscForm::kMixed && !stereo) continue;
          for (std::size_t frames : {kPieceFrames, kBlockFrames}) {
            const double s = osc_seconds(256, frames, stereo, form, kernel);
            const double flops = (stereo ? kStereoFlops : kMonoFlops) / s;
            const double of = wide ? peak_512 : peak;
            std::printf(
                "  %-6s %-6s %4zu frames a call: %6.1f ps per oscillator-sample, %5.1f GFLOP/s, "
                "%4.1f %% of peak\n",
                form == OscForm::kVoice   ? "voice"
                : form == OscForm::kMixed ? "mixed"
                : form == OscForm::kPairs ? "pairs"
                                          : "single",
                stereo ? "stereo" : "mono", frames, s * 1e12, flops * 1e-9, 100 * flops / of);
          }
        }
      }
    }
    std::fflush(stdout);
  }
}

constexpr const char* kUsage =
    "Usage: live_headroom_bench [--runs N] [--seconds S] [--cpu N] [--only engine|conv|osc]\n"
    "                           [--quality regular|final] [--notes N] [--form pieces|blocks]\n"
    "                           [--path live|engine] [--parts on]  (the engine's stage times)\n"
    "                           [--reverb AMOUNT]  (the piano's room on; 0, dry, by default)\n"
    "                           [--dump FILE]   (appends the engine's left channel to FILE)\n"
    "                           [--kernel portable|avx2|avx512]  (the widest the engine may use)\n"
    "                           [--piece FRAMES]  (frames per piece, 16..1024; 128 by default)\n"
    "Defaults: 2 runs, 2 s timed per engine run (about two minutes in all).\n";

int main_(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--help" || key == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Every option takes a value: a last word without one would otherwise be dropped unseen and
    // the whole bench run.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n%s", key.c_str(), kUsage);
      return 2;
    }
    const char* value = argv[i + 1];
    if (key == "--runs") {
      o.runs = std::max(1, std::atoi(value));
    } else if (key == "--seconds") {
      o.seconds = std::max(0.1, std::atof(value));
    } else if (key == "--cpu") {
      o.cpu = std::atoi(value);
    } else if (key == "--only") {
      o.only = value;
    } else if (key == "--quality") {
      o.quality = value;
    } else if (key == "--dump") {
      o.dump = value;
    } else if (key == "--form") {
      o.form = value;
    } else if (key == "--reverb") {
      o.reverb = std::atof(value);
    } else if (key == "--parts") {
      o.parts = std::string(value) == "on";
    } else if (key == "--path") {
      o.path = value;
    } else if (key == "--piece") {
      o.piece = static_cast<std::size_t>(std::clamp(std::atoi(value), 16, 1024));
    } else if (key == "--notes") {
      o.notes = std::atoi(value);
    } else if (key == "--kernel") {
      const std::string k = value;
      osc_cap_kernel(k == "portable" ? OscKernel::kPortable
                     : k == "avx2"   ? OscKernel::kAvx2
                                     : OscKernel::kAvx512);
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", key.c_str(), kUsage);
      return 2;
    }
  }
  const int cpu = pin(o.cpu);
  std::printf("pinned to CPU %d (of %u); load average before: %s\n", cpu,
              std::thread::hardware_concurrency(), load_average().c_str());
  // Short pieces cost far more per frame without AVX-512 (voices keep no groups across pieces
  // there), so figures from two machines compare only when this line matches.
  const OscKernel widest = osc_best_kernel();
  std::printf("widest partial kernel: %s\n", widest == OscKernel::kAvx512 ? "AVX-512"
                                              : widest == OscKernel::kAvx2 ? "AVX2"
                                                                           : "portable");
  if (o.only.empty() || o.only == "osc") osc_figures(o);
  if (o.only.empty() || o.only == "conv") conv_figures(o);
  if (o.only.empty() || o.only == "engine") engine_figures(o);
  std::printf("\nload average after: %s\n", load_average().c_str());
  return 0;
}

}  // namespace
}  // namespace melvark

int main(int argc, char** argv) { return melvark::main_(argc, argv); }
