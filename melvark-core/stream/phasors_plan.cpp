// Voice plans (phasors.h): a voice's oscillators walked once into groups of eight per class and
// feed groups, rendered group by group through the AVX-512 or AVX2 kernels, their phasors stored
// back, and the plan pruned of what is no longer heard without walking it again from the start.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "melvark-core/base/fatal.h"
#include "melvark-core/base/portable_math.h"
#include "melvark-core/stream/phasor_avx512.h"
#include "melvark-core/stream/phasor_lanes.h"
#include "melvark-core/stream/phasors.h"

namespace melvark {

// ---- Plans --------------------------------------------------------------------------------------

namespace {

// Each oscillator takes at most two slots (a lone one and its empty neighbour); each class and
// the feeds may leave one group part-filled.
std::size_t plan_groups(std::size_t oscs) { return (2 * oscs + 7) / 8 + 3; }
std::size_t plan_feeds(std::size_t oscs) { return oscs / 8 + 1; }

}  // namespace

void OscPlan::reserve(std::size_t oscs) {
  groups.reserve(plan_groups(oscs));
  routes.reserve(plan_groups(oscs));
  owners.reserve(8 * plan_groups(oscs));
  feeds.reserve(plan_feeds(oscs));
  feed_sources.reserve(8 * plan_feeds(oscs));
  feed_turns.reserve(8 * plan_feeds(oscs));
  slots.reserve(oscs);
}

bool OscPlan::holds(std::size_t oscs) const {
  return groups.capacity() >= plan_groups(oscs) && routes.capacity() >= plan_groups(oscs) &&
         owners.capacity() >= 8 * plan_groups(oscs) && feeds.capacity() >= plan_feeds(oscs) &&
         feed_sources.capacity() >= 8 * plan_feeds(oscs) &&
         feed_turns.capacity() >= 8 * plan_feeds(oscs) && slots.capacity() >= oscs;
}

namespace {

// The oscillator's cached step^8 when its cache is for `step`, else null.
const Complex* cached_powers(const Osc& x, Complex step) {
  return same_bits(x.cached_step.real(), step.real()) &&
                 same_bits(x.cached_step.imag(), step.imag())
             ? &x.step8
             : nullptr;
}

// Where the walk of build_plan stands before an oscillator: the group each class is filling
// (index into groups) and its pairs so far, and the slots taken in the last feed group. The walk
// from such a point depends on the list from that oscillator on alone, so a plan whose list lost
// oscillators late in it can start its walk again there (see prune_planned).
struct PlanWalk {
  std::array<std::size_t, 3> open{};
  std::array<std::size_t, 3> filled{4, 4, 4};
  std::size_t feeds_in_last = 8;
};

// The list walked as render_oscs walks a plain voice, into groups per class and feed groups,
// from oscillator `from` on with the plan holding the walk up to there (`walk`). Groups from
// `first_open` on may have changed, and take their powers from the records where those fit.
void walk_plan(OscPlan& plan, std::span<Osc> oscs, OscSet set, double d,
               std::span<const Complex> strand_steps, bool stereo, PlanWalk walk,
               std::size_t from, std::size_t first_open) {
  std::array<std::size_t, 3>& open = walk.open;
  std::array<std::size_t, 3>& filled = walk.filled;
  const auto chosen = [set](const Osc& o) {
    return set == OscSet::kAll || (set == OscSet::kUnattached) == (o.strand == kNoStrand);
  };
  const auto next_from = [&](std::size_t i) {
    while (i < oscs.size() && !chosen(oscs[i])) ++i;
    return i;
  };
  const auto step_of = [&](Osc& o) {
    const Complex s = d <= 0.0 ? o.step : damped_step_at(o, d);
    if (set != OscSet::kStranded) return s;
    if (o.strand >= strand_steps.size()) fatal("oscillator strand without a strand step");
    return cmul(s, strand_steps[o.strand]);
  };
  // The feed slot of the oscillator being placed, which learns the oscillator's place in a group.
  int32_t fed = -1;
  // step^8 of the step the last slot was set with (an empty slot beside it takes the same step).
  Complex spare_step8;
  const Complex* step8_of_last = nullptr;
  const auto slot = [&](OscRoute route, std::size_t pair_slot, int32_t owner, Complex step) {
    const std::size_t c = static_cast<std::size_t>(route);
    const std::size_t g = open[c];
    const std::size_t o = 2 * filled[c] + pair_slot;
    if (owner >= 0 && fed >= 0) {
      plan.feed_sources[static_cast<std::size_t>(fed)] = static_cast<int32_t>(8 * g + o);
      fed = -1;
    }
    if (owner >= 0) {
      plan.slots.push_back(static_cast<int32_t>(8 * g + o));
      Osc& x = oscs[static_cast<std::size_t>(owner)];
      const bool both = stereo && route == OscRoute::kBoth;
      step8_of_last = cached_powers(x, step);
      if (step8_of_last == nullptr) {
        spare_step8 = step_pow8(step);
        step8_of_last = &spare_step8;
      }
      set_group_slot(plan.groups[g], o, x.phasor, step, both ? osc_weights(x) : OscWeights{},
                     step8_of_last);
    } else {
      // Empty: phasor 0 (its step is the neighbour's, any finite step would do; the padding
      // after a class's last pair brings its own power).
      set_group_slot(plan.groups[g], o, Complex{}, step, OscWeights{}, step8_of_last);
    }
    plan.owners[8 * g + o] = owner;
  };
  const auto next_pair = [&](OscRoute route) {
    const std::size_t c = static_cast<std::size_t>(route);
    if (filled[c] == 4) {
      open[c] = plan.groups.size();
      plan.groups.emplace_back();
      plan.routes.push_back(route);
      plan.owners.insert(plan.owners.end(), 8, -1);
      filled[c] = 0;
    }
  };
  const auto pair_done = [&](OscRoute route) {
    const std::size_t c = static_cast<std::size_t>(route);
    plan.groups[open[c]].pairs = static_cast<uint32_t>(++filled[c]);
  };
  std::size_t& feeds_in_last = walk.feeds_in_last;
  const auto feed = [&](Osc& o, Complex s) {
    if (o.direct == 0.0f) return;
    if (feeds_in_last == 8) {
      plan.feeds.emplace_back();
      plan.feed_sources.insert(plan.feed_sources.end(), 8, -1);
      plan.feed_turns.insert(plan.feed_turns.end(), 8, Complex{});
      feeds_in_last = 0;
    }
    const std::size_t f = plan.feeds.size() - 1;
    set_group_slot(plan.feeds[f], feeds_in_last, Complex{}, s, OscWeights{}, cached_powers(o, s));
    fed = static_cast<int32_t>(8 * f + feeds_in_last);
    plan.feed_turns[8 * f + feeds_in_last] = feed_turn(o, stereo);
    ++feeds_in_last;
    plan.feeds[f].pairs = static_cast<uint32_t>((feeds_in_last + 1) / 2);
  };
  std::size_t i = next_from(from);
  while (i < oscs.size()) {
    Osc& a = oscs[i];
    const std::size_t j = next_from(i + 1);
    const OscRoute route = stereo ? osc_route(a) : OscRoute::kBoth;
    const bool pair = j < oscs.size() && (!stereo || route == osc_route(oscs[j]));
    const Complex sa = step_of(a);
    feed(a, sa);
    next_pair(route);
    slot(route, 0, static_cast<int32_t>(i), sa);
    if (pair) {
      const Complex sb = step_of(oscs[j]);
      feed(oscs[j], sb);
      slot(route, 1, static_cast<int32_t>(j), sb);
    } else {
      slot(route, 1, -1, sa);
    }
    pair_done(route);
    i = pair ? next_from(j + 1) : j;
  }
  // The pairs a class's last group has no oscillators for stay empty.
  for (std::size_t c = 0; c < 3; ++c) {
    if (filled[c] == 4) continue;
    const OscRoute route = static_cast<OscRoute>(c);
    const Complex any = plan.groups[open[c]].step_re[0] == 0.0 && plan.groups[open[c]].step_im[0] == 0.0
                            ? Complex(1.0, 0.0)
                            : Complex(plan.groups[open[c]].step_re[0], plan.groups[open[c]].step_im[0]);
    spare_step8 = step_pow8(any);
    step8_of_last = &spare_step8;
    // (A group walked on from a pruned plan may have held more pairs before.)
    plan.groups[open[c]].pairs = static_cast<uint32_t>(filled[c]);
    while (filled[c] < 4) {
      slot(route, 0, -1, any);
      slot(route, 1, -1, any);
      ++filled[c];
    }
  }
  if (!plan.feeds.empty()) {
    OscGroup& last = plan.feeds.back();
    const Complex any(last.step_re[0], last.step_im[0]);
    const Complex any8 = step_pow8(any);
    last.pairs = static_cast<uint32_t>((feeds_in_last + 1) / 2);
    for (; feeds_in_last < 8; ++feeds_in_last) {
      set_group_slot(plan.feeds.back(), feeds_in_last, Complex{}, any, OscWeights{}, &any8);
    }
  }
  // A group whose oscillators all bring powers for one count starts from them.
  for (std::size_t g = first_open; g < plan.groups.size(); ++g) {
    OscGroup& group = plan.groups[g];
    uint64_t n = std::numeric_limits<uint64_t>::max();
    bool all = true;
    for (std::size_t o = 0; o < 8 && all; ++o) {
      const int32_t owner = plan.owners[8 * g + o];
      if (owner < 0) continue;
      const Osc& x = oscs[static_cast<std::size_t>(owner)];
      const Complex step(group.step_re[o], group.step_im[o]);
      all = same_bits(x.cached_step.real(), step.real()) &&
            same_bits(x.cached_step.imag(), step.imag()) &&
            x.cached_n != std::numeric_limits<uint64_t>::max() &&
            (n == std::numeric_limits<uint64_t>::max() || x.cached_n == n);
      n = x.cached_n;
    }
    if (!all || n == std::numeric_limits<uint64_t>::max()) continue;
    for (std::size_t o = 0; o < 8; ++o) {
      const int32_t owner = plan.owners[8 * g + o];
      // An empty slot's phasor is 0, which any power keeps at 0.
      const Complex p = owner < 0 ? Complex(1.0, 0.0) : oscs[static_cast<std::size_t>(owner)].step_n;
      group.step_n_re[o] = p.real();
      group.step_n_im[o] = p.imag();
    }
    group.powers_n = n;
  }
  plan.size = oscs.size();
  plan.phasors_current = true;
}

void build_plan(OscPlan& plan, std::span<Osc> oscs, OscSet set, double d,
                std::span<const Complex> strand_steps, bool stereo) {
  plan.groups.clear();
  plan.routes.clear();
  plan.owners.clear();
  plan.feeds.clear();
  plan.feed_sources.clear();
  plan.feed_turns.clear();
  plan.slots.clear();
  walk_plan(plan, oscs, set, d, strand_steps, stereo, PlanWalk{}, 0, 0);
  plan.d = d;
  plan.stereo = stereo;
  plan.set = static_cast<int>(set);
  if (set == OscSet::kStranded) {
    std::copy_n(strand_steps.begin(), std::min(strand_steps.size(), plan.strand_steps.size()),
                plan.strand_steps.begin());
  }
  plan.records_behind = false;
}

bool same_strand_steps(const OscPlan& plan, std::span<const Complex> steps) {
  if (steps.size() > plan.strand_steps.size()) return false;
  return std::memcmp(plan.strand_steps.data(), steps.data(), steps.size() * sizeof(Complex)) == 0;
}

template <class T>
void prefetch_all(const std::vector<T>& v) {
  const char* p = reinterpret_cast<const char*>(v.data());
  const std::size_t bytes = v.size() * sizeof(T);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

// Lines [first, end) of a group (the group is nine 64-byte lines: phasors 0-1, steps 2-3, powers
// 4-5, step^8 6, weights 7-8 with the powers' count on 8).
void prefetch_lines(const OscGroup& g, std::size_t first, std::size_t end) {
  const char* p = reinterpret_cast<const char*>(&g);
  for (std::size_t line = first; line < end; ++line) __builtin_prefetch(p + 64 * line);
}
static_assert(sizeof(OscGroup) == 576 && offsetof(OscGroup, step8_re) == 384 &&
              offsetof(OscGroup, left) == 448 && offsetof(OscGroup, powers_n) >= 512);

// The lines of group g after its phasors that a call reads: steps, powers, step^8, and the weights
// only for a two-channel group (whose powers' count shares the last line).
void prefetch_group_rest(const OscPlan& plan, std::size_t g) {
  const bool weighted = plan.stereo && plan.routes[g] == OscRoute::kBoth;
  prefetch_lines(plan.groups[g], 2, weighted ? 9 : 7);
  if (!weighted) prefetch_lines(plan.groups[g], 8, 9);
}

// How many groups ahead of the one rendering a plan asks for the rest of a group's lines, and how
// many groups prefetch_plan asks for whole (1 to 4 measured alike).
constexpr std::size_t kPlanLead = 3;

// Feed group f's phasors from their sources: each oscillator's phasor as its group holds it (the
// list's, to the bit), read from the compact groups rather than from the oscillators' records, and
// turned with the operations of cmul; an empty slot stays as it is. Eight side by side.
__attribute__((target("avx2,avx512f,avx512dq"))) void feed_phasors(OscPlan& plan, std::size_t f) {
  static_assert(offsetof(OscGroup, phasor_im) == 8 * sizeof(double) &&
                sizeof(OscGroup) == 72 * sizeof(double));
  // (Vector operators rather than the conversion and shift intrinsics, whose GCC 12 headers read
  // an uninitialised register.)
  typedef int32_t Int8 __attribute__((vector_size(32)));
  typedef int64_t Long8 __attribute__((vector_size(64)));
  OscGroup& g = plan.feeds[f];
  Int8 sources;
  std::memcpy(&sources, plan.feed_sources.data() + 8 * f, sizeof(sources));
  const Long8 source = __builtin_convertvector(sources, Long8);
  const __mmask8 have = _mm512_cmpge_epi64_mask(__m512i(source), _mm512_setzero_si512());
  if (have == 0) return;
  // Slot s of the groups is double 72 (s / 8) + s % 8 of their array.
  const __m512i at = __m512i((source >> 3) * 72 + (source & 7));
  const double* base = plan.groups.empty() ? g.phasor_re : plan.groups.data()->phasor_re;
  const __m512d zero = _mm512_setzero_pd();
  const __m512d zr = _mm512_mask_i64gather_pd(zero, have, at, base, 8);
  const __m512d zi = _mm512_mask_i64gather_pd(zero, have, at, base + 8, 8);
  const double* turns = reinterpret_cast<const double*>(plan.feed_turns.data() + 8 * f);
  const __m512d t0 = _mm512_loadu_pd(turns);
  const __m512d t1 = _mm512_loadu_pd(turns + 8);
  const __m512d tr = _mm512_permutex2var_pd(t0, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), t1);
  const __m512d ti = _mm512_permutex2var_pd(t0, _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15), t1);
  _mm512_mask_store_pd(g.phasor_re, have,
                       _mm512_sub_pd(_mm512_mul_pd(zr, tr), _mm512_mul_pd(zi, ti)));
  _mm512_mask_store_pd(g.phasor_im, have,
                       _mm512_add_pd(_mm512_mul_pd(zr, ti), _mm512_mul_pd(zi, tr)));
}

// Feed group f's phasors as feed_phasors forms them, one slot after another, for the AVX2 path:
// the same products (the operations of cmul) from the same groups' copies.
void feed_phasors_each(OscPlan& plan, std::size_t f) {
  OscGroup& g = plan.feeds[f];
  for (std::size_t o = 0; o < 8; ++o) {
    const int32_t source = plan.feed_sources[8 * f + o];
    if (source < 0) continue;
    const OscGroup& from = plan.groups[static_cast<std::size_t>(source) / 8];
    const std::size_t s = static_cast<std::size_t>(source) % 8;
    const Complex z =
        cmul(Complex(from.phasor_re[s], from.phasor_im[s]), plan.feed_turns[8 * f + o]);
    g.phasor_re[o] = z.real();
    g.phasor_im[o] = z.imag();
  }
}

// The kept groups' kernels of one instruction set, with the feed groups' phasors.
struct PlanAvx512 : GroupsAvx512 {
  static void feed(OscPlan& plan, std::size_t f) { feed_phasors(plan, f); }
};

struct PlanAvx2 : GroupsAvx2 {
  static void feed(OscPlan& plan, std::size_t f) { feed_phasors_each(plan, f); }
};

// One group of a plan through its kernel: add_osc_group and add_osc_group_run without the checks
// render_planned makes once for the whole plan (with short pieces their calls, taken once per
// group, weigh on every piece). In steady state the group already holds its powers.
template <class Kernel, PassForm Form>
void plan_group(OscGroup& g, const typename Kernel::Lanes& lanes, float* left, float* right,
                std::size_t count) {
  if (g.powers_n == count) {
    Kernel::template body<Form>(g, lanes, g.step_n_re, g.step_n_im, left, right, count);
    return;
  }
  double spare[16];
  const GroupPowers n = group_powers(g, count, spare);
  Kernel::template body<Form>(g, lanes, n.re, n.im, left, right, count);
}

// The plan's feed groups and then its groups, in order, into the call's buffers.
template <class Kernel>
void render_groups(OscPlan& plan, std::size_t frames, bool stereo, const OscTargets& out,
                   std::span<float> left, std::span<float> right, std::span<float> left_only,
                   std::span<float> right_only) {
  // Each group's lanes are formed while the group before it renders (see group_lanes): two sets,
  // one being read and one being filled.
  typename Kernel::Lanes lanes[2];
  // Feed copies first, from the phasors as they stand before the call.
  if (!plan.feeds.empty()) {
    const std::span<float> feed = take(out.feed, frames);
    for (std::size_t f = 0; f < plan.feeds.size(); ++f) Kernel::feed(plan, f);
    Kernel::lanes(plan.feeds[0], lanes[0]);
    for (std::size_t f = 0; f < plan.feeds.size(); ++f) {
      if (f + 1 < plan.feeds.size()) Kernel::lanes(plan.feeds[f + 1], lanes[(f + 1) % 2]);
      // The feed group's phasors are set from its sources before every call, so they need not
      // advance (nor its powers follow the count).
      Kernel::template body<PassForm::kRun, false>(plan.feeds[f], lanes[f % 2], nullptr, nullptr,
                                                   feed.data(), nullptr, frames);
    }
  }
  if (!plan.groups.empty()) Kernel::lanes(plan.groups[0], lanes[0]);
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    OscGroup& group = plan.groups[g];
    if (g + kPlanLead < plan.groups.size()) prefetch_group_rest(plan, g + kPlanLead);
    if (g + 1 < plan.groups.size()) Kernel::lanes(plan.groups[g + 1], lanes[(g + 1) % 2]);
    const typename Kernel::Lanes& ready = lanes[g % 2];
    switch (stereo ? plan.routes[g] : OscRoute::kBoth) {
      case OscRoute::kBoth:
        if (stereo) {
          plan_group<Kernel, PassForm::kStereo>(group, ready, left.data(), right.data(), frames);
        } else {
          plan_group<Kernel, PassForm::kMono>(group, ready, left.data(), nullptr, frames);
        }
        break;
      case OscRoute::kLeftOnly:
        plan_group<Kernel, PassForm::kMono>(group, ready, left_only.data(), nullptr, frames);
        break;
      case OscRoute::kRightOnly:
        plan_group<Kernel, PassForm::kMono>(group, ready, right_only.data(), nullptr, frames);
        break;
    }
  }
}

}  // namespace

bool render_planned(OscPlan& plan, std::span<Osc> oscs, OscSet set, double d, std::size_t frames,
                    bool stereo, const OscTargets& out, std::span<const Complex> strand_steps,
                    OscKernel kernel) {
  if (frames == 0 || !use_avx2(kernel) ||
      (set == OscSet::kStranded && strand_steps.size() > plan.strand_steps.size())) {
    store_phasors(plan, oscs);
    plan.phasors_current = false;
    return false;
  }
  if (plan.size != oscs.size() || !same_bits(plan.d, d) || plan.stereo != stereo ||
      plan.set != static_cast<int>(set) ||
      (set == OscSet::kStranded && !same_strand_steps(plan, strand_steps))) {
    store_phasors(plan, oscs);
    // Building within the reserved room allocates nothing; a plan without room leaves the call
    // to render_oscs.
    const auto chosen = static_cast<std::size_t>(
        std::count_if(oscs.begin(), oscs.end(), [set](const Osc& o) {
          return set == OscSet::kAll || (set == OscSet::kUnattached) == (o.strand == kNoStrand);
        }));
    if (!plan.holds(chosen)) {
      plan.reset();
      plan.phasors_current = false;
      return false;
    }
    build_plan(plan, oscs, set, d, strand_steps, stereo);
  } else if (!plan.phasors_current) {
    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
      for (std::size_t o = 0; o < 8; ++o) {
        const int32_t owner = plan.owners[8 * g + o];
        if (owner < 0) continue;
        plan.groups[g].phasor_re[o] = oscs[static_cast<std::size_t>(owner)].phasor.real();
        plan.groups[g].phasor_im[o] = oscs[static_cast<std::size_t>(owner)].phasor.imag();
      }
    }
    plan.phasors_current = true;
  }
  const std::span<float> left = take(out.left, frames);
  std::span<float> right, left_only, right_only;
  if (stereo) {
    right = take(out.right, frames);
    left_only = take(out.left_only, frames);
    right_only = take(out.right_only, frames);
  }
  if (use_avx512(kernel)) {
    render_groups<PlanAvx512>(plan, frames, stereo, out, left, right, left_only, right_only);
  } else {
    render_groups<PlanAvx2>(plan, frames, stereo, out, left, right, left_only, right_only);
  }
  plan.records_behind = true;
  return true;
}

void prefetch_plan(const OscPlan& plan) {
  prefetch_all(plan.feed_sources);
  prefetch_all(plan.feed_turns);
  prefetch_all(plan.routes);
  prefetch_all(plan.slots);
  // What a call reads and no more: with short pieces the plans come from far caches each call,
  // and the lines a call does not read would only crowd out those it does. Feed groups are set
  // and rendered without their powers or weights; one-channel groups read no weights.
  for (const OscGroup& g : plan.feeds) {
    prefetch_lines(g, 0, 4);
    prefetch_lines(g, 6, 7);
  }
  // The groups' phasors all (the feed copies read them before any group renders) and the first
  // groups whole; render_planned asks for the rest of each group a few groups ahead of its own
  // walk. All at once, the requests outnumber the lines the processor can have on their way and
  // hold up the voice rendering meanwhile.
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    if (g < kPlanLead) prefetch_group_rest(plan, g);
    prefetch_lines(plan.groups[g], 0, 2);
  }
}

namespace {

// step^8 of a group's eight steps (which the group keeps only rounded to 32 bits), formed side by
// side, for store_slot.
struct GroupEighths {
  const OscGroup* of = nullptr;
  double re[8];
  double im[8];
  void form(const OscGroup& group) {
    if (of == &group) return;
    double n_re[8], n_im[8];
    step_powers(group.step_re, group.step_im, 0, re, im, n_re, n_im);
    of = &group;
  }
};

// Slot o of a group into its oscillator's record. The powers go with the phasor (the record's
// cache, which they fit: step^8 and step^powers_n of the step the group renders), so that a plan
// rebuilt from the list does not form them again.
void store_slot(const OscGroup& group, std::size_t o, Osc& x, GroupEighths& eighths) {
  eighths.form(group);
  x.phasor = Complex(group.phasor_re[o], group.phasor_im[o]);
  x.cached_step = Complex(group.step_re[o], group.step_im[o]);
  x.step8 = Complex(eighths.re[o], eighths.im[o]);
  x.step_n = Complex(group.step_n_re[o], group.step_n_im[o]);
  x.cached_n = group.powers_n;
}

}  // namespace

void store_phasors(OscPlan& plan, std::span<Osc> oscs) {
  if (!plan.records_behind) return;
  if (plan.size != oscs.size()) fatal("oscillator list changed behind its plan");
  GroupEighths eighths;
  for (std::size_t g = 0; g < plan.groups.size(); ++g) {
    const OscGroup& group = plan.groups[g];
    for (std::size_t o = 0; o < 8; ++o) {
      const int32_t owner = plan.owners[8 * g + o];
      if (owner < 0) continue;
      store_slot(group, o, oscs[static_cast<std::size_t>(owner)], eighths);
    }
  }
  plan.records_behind = false;
}

namespace {

// |phasor|^2 of every slot with std::norm's very operations (re * re + im * im), into
// power[8 * g + o]; returns how many are at least `least` (NaN is not).
#define MELVARK_PRUNE512 __attribute__((target("avx2,avx512f,avx512dq")))
MELVARK_PRUNE512 std::size_t group_powers_heard_avx512(std::span<const OscGroup> groups,
                                                       double least, double* power) {
  const __m512d floor = _mm512_set1_pd(least);
  std::size_t heard = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const __m512d re = _mm512_load_pd(groups[g].phasor_re);
    const __m512d im = _mm512_load_pd(groups[g].phasor_im);
    const __m512d p = _mm512_add_pd(_mm512_mul_pd(re, re), _mm512_mul_pd(im, im));
    _mm512_storeu_pd(power + 8 * g, p);
    heard += static_cast<std::size_t>(
        std::popcount(static_cast<unsigned>(_mm512_cmp_pd_mask(p, floor, _CMP_GE_OQ))));
  }
  return heard;
}
#undef MELVARK_PRUNE512

// The same, four side by side.
__attribute__((target("avx2"))) std::size_t group_powers_heard_avx2(
    std::span<const OscGroup> groups, double least, double* power) {
  const __m256d floor = _mm256_set1_pd(least);
  std::size_t heard = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
#pragma GCC unroll 2
    for (std::size_t q = 0; q < 2; ++q) {
      const __m256d re = _mm256_load_pd(groups[g].phasor_re + 4 * q);
      const __m256d im = _mm256_load_pd(groups[g].phasor_im + 4 * q);
      const __m256d p = _mm256_add_pd(_mm256_mul_pd(re, re), _mm256_mul_pd(im, im));
      _mm256_storeu_pd(power + 8 * g + 4 * q, p);
      heard += static_cast<std::size_t>(std::popcount(
          static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(p, floor, _CMP_GE_OQ)))));
    }
  }
  return heard;
}

std::size_t group_powers_heard(std::span<const OscGroup> groups, double least, double* power) {
  if (osc_has_avx512()) return group_powers_heard_avx512(groups, least, power);
  if (osc_has_avx2()) return group_powers_heard_avx2(groups, least, power);
  std::size_t heard = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t o = 0; o < 8; ++o) {
      const double p = groups[g].phasor_re[o] * groups[g].phasor_re[o] +
                       groups[g].phasor_im[o] * groups[g].phasor_im[o];
      power[8 * g + o] = p;
      heard += p >= least ? 1 : 0;
    }
  }
  return heard;
}

// Moves the oscillators from `from` on that are still heard down over the silent ones and drops
// the rest, adding each kept one's power to `sum` in list order; returns how many are left.
std::size_t keep_heard(std::vector<Osc>& oscs, std::size_t from, double least, double& sum) {
  std::size_t kept = from;
  for (std::size_t i = from; i < oscs.size(); ++i) {
    const Osc& o = oscs[i];
    const double power = o.phasor.real() * o.phasor.real() + o.phasor.imag() * o.phasor.imag();
    if (!(power >= least)) continue;  // NaN goes too
    if (kept != i) oscs[kept] = o;
    sum += std::norm(oscs[kept].phasor);
    ++kept;
  }
  oscs.erase(oscs.begin() + static_cast<std::ptrdiff_t>(kept), oscs.end());
  return kept;
}

// Prunes a list of a plain voice's plan whose first oscillator to go is `first_dead` (`sum` the
// energy of those before it, in list order). With short pieces a partial dies many times a second
// in a voice, mostly a high one late in the list: rather than store, compact and walk the whole
// list again, the plan keeps what its walk did before the first pair the removal can change and
// walks the rest of the shortened list. That is the very plan a walk of the whole list builds;
// the records before that pair stay behind.
std::size_t prune_from(OscPlan& plan, std::vector<Osc>& oscs, std::size_t first_dead, double sum,
                       double least, double* energy) {
  const std::size_t old_size = oscs.size();
  // A pair (i, i + 1) or a lone i reads i + 1's class: the walk changes from the pair start
  // before first_dead when that is first_dead - 1 (slot 0 of its pair), else at first_dead.
  const std::size_t from =
      first_dead > 0 && plan.slots[first_dead - 1] % 2 == 0 ? first_dead - 1 : first_dead;
  // The walk's state there: each class's last pair before it. The last group opened before it
  // is the one with the highest index among them.
  PlanWalk walk;
  std::array<bool, 3> found{};
  std::size_t kept_groups = 0;
  for (std::size_t i = from; i-- > 0 && !(found[0] && found[1] && found[2]);) {
    const auto at = static_cast<std::size_t>(plan.slots[i]);
    if (at % 2 != 0) continue;
    const auto c = static_cast<std::size_t>(plan.routes[at / 8]);
    if (found[c]) continue;
    found[c] = true;
    walk.open[c] = at / 8;
    walk.filled[c] = (at % 8) / 2 + 1;
    kept_groups = std::max(kept_groups, at / 8 + 1);
  }
  std::size_t first_open = kept_groups;
  for (std::size_t c = 0; c < 3; ++c) {
    if (found[c] && walk.filled[c] < 4) first_open = std::min(first_open, walk.open[c]);
  }
  // Feed copies are in list order: those of the oscillators before `from` stay.
  std::size_t feeds_kept = 0;
  while (feeds_kept < plan.feed_sources.size() && plan.feed_sources[feeds_kept] >= 0 &&
         plan.owners[static_cast<std::size_t>(plan.feed_sources[feeds_kept])] <
             static_cast<int32_t>(from)) {
    ++feeds_kept;
  }
  // The records from `from` on come up from the groups, and the dead leave them, as prune_oscs
  // removes them and sums the energy.
  // The list visits its classes' groups in turn: one group's eighths at hand for each class.
  std::array<GroupEighths, 3> eighths;
  for (std::size_t i = from; i < old_size; ++i) {
    const auto at = static_cast<std::size_t>(plan.slots[i]);
    store_slot(plan.groups[at / 8], at % 8, oscs[i],
               eighths[static_cast<std::size_t>(plan.routes[at / 8])]);
  }
  const std::size_t kept = keep_heard(oscs, first_dead, least, sum);
  if (energy) *energy = sum;

  plan.groups.resize(kept_groups);
  plan.routes.resize(kept_groups);
  plan.owners.resize(8 * kept_groups);
  plan.slots.resize(from);
  const std::size_t feed_groups = (feeds_kept + 7) / 8;
  plan.feeds.resize(feed_groups);
  plan.feed_sources.resize(8 * feed_groups);
  plan.feed_turns.resize(8 * feed_groups);
  for (std::size_t x = feeds_kept; x < 8 * feed_groups; ++x) {
    plan.feed_sources[x] = -1;
    plan.feed_turns[x] = Complex{};
  }
  walk.feeds_in_last = feeds_kept % 8 == 0 ? 8 : feeds_kept % 8;
  walk_plan(plan, oscs, OscSet::kAll, plan.d, {}, plan.stereo, walk, from, first_open);
  return old_size - kept;
}

}  // namespace

std::size_t prune_planned(OscPlan& plan, std::vector<Osc>& oscs, double* energy,
                          double floor_power) {
  constexpr std::size_t kPowerRoom = 1024;
  if (plan.records_behind && plan.set == static_cast<int>(OscSet::kAll) &&
      plan.size == oscs.size() && plan.slots.size() == oscs.size() &&
      8 * plan.groups.size() <= kPowerRoom) {
    // prune_oscs's walk over the groups' copies: the same tests and the same sum, in list order.
    // The powers are formed group by group, eight side by side, so that the walk in list order
    // is little more than the sum's serial chain of additions (which its next work can overlap).
    // Counting the slots still heard answers whether all stay: an empty slot's phasor is 0,
    // never heard, so the count reaches the list's length only when every oscillator is heard,
    // and the sum then walks without a test.
    const double least = std::max(kSilentPower, floor_power);
    double powers[kPowerRoom];
    const std::size_t heard = group_powers_heard(plan.groups, least, powers);
    double sum = 0;
    if (heard == plan.slots.size()) {
      for (const int32_t at : plan.slots) sum += powers[static_cast<std::size_t>(at)];
      if (energy) *energy = sum;
      return 0;
    }
    bool all_stay = true;
    std::size_t first_dead = 0;
    for (const int32_t at : plan.slots) {
      // std::norm's very operations: re * re + im * im.
      const double power = powers[static_cast<std::size_t>(at)];
      if (!(power >= least)) {
        all_stay = false;
        break;
      }
      sum += power;
      ++first_dead;
    }
    if (all_stay) {
      if (energy) *energy = sum;
      return 0;
    }
    return prune_from(plan, oscs, first_dead, sum, least, energy);
  }
  store_phasors(plan, oscs);
  return prune_oscs(oscs, energy, floor_power);
}

std::size_t prune_oscs(std::vector<Osc>& oscs, double* energy, double floor_power) {
  const double least = std::max(kSilentPower, floor_power);
  double sum = 0;
  const std::size_t before = oscs.size();
  const std::size_t removed = before - keep_heard(oscs, 0, least, sum);
  if (energy) *energy = sum;
  return removed;
}

}  // namespace melvark
