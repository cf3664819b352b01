// Decaying partials as complex phasors, and the kernels that add them into sample buffers.
//
// An oscillator is a phasor z multiplied by a fixed complex step r once per sample; sample n of a
// call is Im(z * r^n). The exact state lives in 64-bit floats and advances once per call by the
// cached power r^count; the samples themselves are computed in eight 32-bit lanes restarted from
// that state at every call, so lane rounding never carries from one call to the next.
//
// Every kernel has an AVX2 form and a portable form. Where both walk the same recurrence in the
// same order (mono, stereo, pair, landing lanes, landing ramps) they give the same bits; the
// AVX-512 kernel is the AVX2 one with its passes of four and eight on 16-wide registers, again to
// the same bits. Pairing two oscillators in one pass differs from rendering them one by one only
// in the order of the final additions. No kernel allocates, locks or keeps state beyond the caches
// inside `Osc`.
//
// Bounds are the callers' invariants: a buffer, gain list or table shorter than the count it is
// used with stops the program.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "melvark-core/note.h"

namespace melvark {

using Complex = std::complex<double>;

// All bits set: a NaN that never compares equal to a real step or damper target.
inline constexpr double kNoCache = std::bit_cast<double>(~uint64_t{0});

// One decaying partial of a voice (or one string of the sympathetic bank). A default-constructed
// `Osc` has empty caches, so its first use fills them.
struct Osc {
  // What every call reads comes first, in two 64-byte lines; the damper's in-between state last.
  Complex phasor{0.0, 0.0};         // current value; the output sample is its imaginary part
  Complex step{0.0, 0.0};           // undamped per-sample rotation
  Complex cached_step{kNoCache, kNoCache};  // the step whose powers are cached (bitwise compare)
  std::array<float, 2> right{0.0f, 0.0f};   // right weights: in-phase (x Im), quadrature (x Re)
  float left = 0.0f;                        // left weight (x Im)
  float direct = 0.0f;                      // level of the mono feed copy; 0 = none
  Complex step8{0.0, 0.0};          // cached_step^8
  Complex step_n{0.0, 0.0};         // cached_step^cached_n
  uint64_t cached_n = std::numeric_limits<uint64_t>::max();
  uint8_t strand = kNoStrand;       // strand index 0..19, or kNoStrand
  Complex damped_step{0.0, 0.0};    // per-sample rotation with the damper fully down
  double log_ratio = 0.0;           // ln(|damped_step| / |step|)
  double cached_d = kNoCache;       // damper target of cached_damped (bitwise compare)
  Complex cached_damped{0.0, 0.0};  // the step at damper target cached_d
};

// Powers of a step handed to the block kernels: r^8 and r^count.
struct StepTable {
  Complex step8{1.0, 0.0};
  Complex step_n{1.0, 0.0};
};

// Weights of one oscillator in stereo: left += left * Im; right += in_phase * Im + quadrature * Re.
struct OscWeights {
  float left = 0.0f;
  float in_phase = 0.0f;
  float quadrature = 0.0f;
};

// Where a stereo oscillator goes. A NaN weight counts as non-zero.
enum class OscRoute { kBoth, kLeftOnly, kRightOnly };
inline OscRoute osc_route(const Osc& osc) {
  // Plain comparisons: a NaN is not equal to 0, so it counts as a weight.
  if (osc.right[0] == 0.0f && osc.right[1] == 0.0f) return OscRoute::kLeftOnly;
  if (osc.left == 0.0f && osc.right[1] == 0.0f) return OscRoute::kRightOnly;
  return OscRoute::kBoth;
}
inline OscWeights osc_weights(const Osc& osc) { return {osc.left, osc.right[0], osc.right[1]}; }

// Asks for the cache lines of an oscillator that is about to be rendered.
inline void prefetch_osc(const Osc& osc) {
  const char* p = reinterpret_cast<const char*>(&osc);
  for (std::size_t at = 0; at < sizeof(Osc); at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + sizeof(Osc) - 1);
}

// kAvx512 runs the passes of four and eight two oscillators to a 16-wide register (twice the work
// per instruction where the processor has full-width AVX-512 units) and everything else as kAvx2.
enum class OscKernel { kPortable, kAvx2, kAvx512 };
// What the processor has; tested once per process.
bool osc_has_avx2();
bool osc_has_avx512();
// The widest kernel the processor runs, within the cap.
OscKernel osc_best_kernel();
// Caps what osc_best_kernel returns from now on, for benchmarks and diagnosis: kAvx2 keeps
// AVX-512 unused, kPortable the vector units. Set it before rendering starts.
void osc_cap_kernel(OscKernel widest);

// ---- Powers -------------------------------------------------------------------------------------

// a * b with separate multiplies and adds (never a library call, never fused).
inline Complex cmul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// r^8 by squaring three times.
Complex step_pow8(Complex r);
// r^n by square-and-multiply from the lowest bit; r^0 = 1.
Complex step_pow(Complex r, uint64_t n);
// Brings the power cache of `osc` up to date for `step` and `count` and returns the table.
StepTable refresh_powers(Osc& osc, Complex step, uint64_t count);
// The same, leaving the table in osc.step8 and osc.step_n: inline when the cache holds.
void recompute_powers(Osc& osc, Complex step, uint64_t count);
// Eight steps' powers at once, each with the very operations of step_pow8 and recompute_powers
// (to the bits): step^8 into step8_re/im (skipped when null) and step^count into step_n_re/im.
// With AVX-512 the eight chains walk side by side in one register, with AVX2 in two.
void step_powers(const double* step_re, const double* step_im, uint64_t count, double* step8_re,
                 double* step8_im, double* step_n_re, double* step_n_im,
                 OscKernel kernel = osc_best_kernel());
// recompute_powers for up to eight oscillators at once, oscs[o] for steps[o].
void refresh_powers(std::span<Osc* const> oscs, std::span<const Complex> steps, uint64_t count,
                    OscKernel kernel = osc_best_kernel());
inline void update_powers(Osc& osc, Complex step, uint64_t count) {
  if (std::bit_cast<uint64_t>(step.real()) != std::bit_cast<uint64_t>(osc.cached_step.real()) ||
      std::bit_cast<uint64_t>(step.imag()) != std::bit_cast<uint64_t>(osc.cached_step.imag()) ||
      count != osc.cached_n) {
    recompute_powers(osc, step, count);
  }
}

// ---- Block kernels ------------------------------------------------------------------------------

// Adds Im(z r^i) into out[i] for i < out.size(); returns z * table.step_n (z itself when out is
// empty). table.step_n must be step^out.size().
Complex add_osc(Complex phasor, Complex step, const StepTable& table, std::span<float> out,
                OscKernel kernel = osc_best_kernel());
// Adds the weighted oscillator into both buffers for the shorter length; returns z * table.step_n
// (z itself when that length is 0).
Complex add_osc_stereo(Complex phasor, Complex step, const StepTable& table, OscWeights weights,
                       std::span<float> left, std::span<float> right,
                       OscKernel kernel = osc_best_kernel());

// Refreshes the cache of `osc` for `step` and left.size(), then renders it by route class: mono
// into `left`; stereo left-only (unweighted) into `left_only`, right-only (unweighted) into
// `right_only`, both weighted into `left` and `right`. Returns the new phasor for the caller to
// store; `osc.phasor` itself is not changed.
Complex run_osc(Osc& osc, Complex step, bool stereo, std::span<float> left,
                std::span<float> right, std::span<float> left_only, std::span<float> right_only,
                OscKernel kernel = osc_best_kernel());

// Refreshes the cache for `step` and feed.size() and adds direct times the mean of what the
// oscillator gives the two channels (a one-channel oscillator at 1/sqrt 2) into `feed`. Does not
// advance the phasor.
void add_less(Osc& osc, Complex step, bool stereo, std::span<float> feed,
              OscKernel kernel = osc_best_kernel());

// One oscillator of a pair or a landing: its phasor, step, powers, weights, and optional
// per-sample gains (empty: gain 1).
struct OscInput {
  Complex phasor;
  Complex step;
  StepTable table;
  OscWeights weights;
  std::span<const float> gains;
};

// The feed copy of add_less as an input of its own, for `count` samples: the phasor turned by
// direct times the channel mean (the quadrature part rides on it), the oscillator's step and its
// refreshed powers. Rendered mono with add_osc it adds the very bits add_less adds.
OscInput feed_input(Osc& osc, Complex step, bool stereo, std::size_t count);

// Oscillators without gains added one after another into one buffer, as add_osc on each in turn
// would add them, to the same bits; with AVX2 four walk side by side (eight with AVX-512), so that
// the recurrences overlap instead of each waiting on its own chain. The phasors are not advanced.
void add_osc_run(std::span<const OscInput> in, std::span<float> out,
                 OscKernel kernel = osc_best_kernel());

// Two oscillators in one pass for count = left.size(): mono adds g1 Im1 + g2 Im2 into `left`
// (weights unused, `right` untouched); stereo adds weighted contributions to both, `right` holding
// at least count. Gain lists, when given, hold at least count. Returns the two new phasors.
std::array<Complex, 2> add_osc_pair(const OscInput& first, const OscInput& second, bool stereo,
                                    std::span<float> left, std::span<float> right,
                                    OscKernel kernel = osc_best_kernel());

// Four oscillators in one pass, rendered as the pairs (first, second) and (third, fourth) would be
// in turn: each sample receives the first pair's sum and then the second's, so the bits equal two
// add_osc_pair calls with the same buffers. Gain lists are given to all four or to none (a list
// of ones stands in for an oscillator without one: x * 1 is x). Returns the four new phasors.
std::array<Complex, 4> add_osc_quad(std::span<const OscInput, 4> in, bool stereo,
                                    std::span<float> left, std::span<float> right,
                                    OscKernel kernel = osc_best_kernel());
// Eight oscillators as the fours (0..3) and (4..7) in turn, to the same bits; with AVX-512 in one
// pass, so that twice the recurrences overlap.
std::array<Complex, 8> add_osc_eight(std::span<const OscInput, 8> in, bool stereo,
                                     std::span<float> left, std::span<float> right,
                                     OscKernel kernel = osc_best_kernel());

// Where one oscillator of add_osc_apart goes: weighted into `left` and `right` (stereo), or
// unweighted into `left` alone, as add_osc_stereo and add_osc add it.
struct OscAim {
  bool stereo = false;
  std::span<float> left;
  std::span<float> right;
};

// Two oscillators without gains bound for different buffers, in one pass: each buffer receives
// the very bits add_osc or add_osc_stereo would add, for count = first.left.size() (second.left
// and any right buffer holding at least count). The two aims must not share a buffer. Returns
// the two new phasors.
std::array<Complex, 2> add_osc_apart(const OscInput& first, const OscAim& first_aim,
                                     const OscInput& second, const OscAim& second_aim,
                                     OscKernel kernel = osc_best_kernel());

// One oscillator whose every sample is scaled by its gain list (which holds at least count =
// left.size() entries); stereo writes `right` too, which then holds at least count. Returns
// z * table.step_n.
Complex add_osc_landed(const OscInput& osc, bool stereo, std::span<float> left,
                       std::span<float> right, OscKernel kernel = osc_best_kernel());

// ---- Groups of eight kept across calls ----------------------------------------------------------

// Eight oscillators side by side, one array of eight per field: what a pass of add_osc_eight
// reads, kept from call to call. With short calls a pass spends as much on gathering its inputs
// from eight `Osc` records (and on walking the voice to choose them) as on its samples; a group
// loads its inputs whole, sets up its lanes in one go and stores its phasors back the same way.
// Slot o renders as input o of add_osc_eight, so (0, 1), (2, 3), ... are its pairs; a slot whose
// phasor is 0 adds zeros.
//
// With short calls the groups are read from far caches at every call, so they hold what a call
// reads and no more (nine lines): step^8 only as the lanes step by it, rounded to 32 bits; where
// its 64-bit value is wanted (new powers, group_input, a record) it is formed again from the step,
// as it was formed in the first place. The group's own passes hand the kernels the rounded value,
// which is all a kernel reads of it.
struct alignas(64) OscGroup {
  double phasor_re[8] = {};
  double phasor_im[8] = {};
  double step_re[8] = {};
  double step_im[8] = {};
  double step_n_re[8] = {};  // step^powers_n
  double step_n_im[8] = {};
  float step8_re[8] = {};    // step^8 rounded to 32 bits
  float step8_im[8] = {};
  float left[8] = {};        // weights as OscWeights has them (read in stereo only)
  float in_phase[8] = {};
  float quadrature[8] = {};
  uint64_t powers_n = std::numeric_limits<uint64_t>::max();  // the count step_n is for
  // Pairs (0, 1), (2, 3), ... from the first up to this many hold an oscillator; those after
  // are empty and add_osc_group skips them (they would add zeros).
  uint32_t pairs = 4;
};

// Sets slot o (below 8) to an oscillator: its phasor, step (whose powers follow at the next call;
// step^8 given in `step8_known` when the caller has it, which must be step_pow8(step)) and
// weights.
void set_group_slot(OscGroup& group, std::size_t o, Complex phasor, Complex step,
                    OscWeights weights, const Complex* step8_known = nullptr);
// The slot as the input add_osc_eight would take for `count` samples (powers refreshed).
OscInput group_input(OscGroup& group, std::size_t o, uint64_t count);

// Adds the group for count = left.size() (stereo: `right` holds at least count) and advances its
// phasors: the very bits of add_osc_eight on its eight slots, without gains. With AVX-512 the
// group renders from its arrays in one pass, with AVX2 in two passes of four, whatever the
// count; with the portable kernel through add_osc_eight.
void add_osc_group(OscGroup& group, bool stereo, std::span<float> left, std::span<float> right,
                   OscKernel kernel = osc_best_kernel());
// The same as a run: each sample takes the slots' samples one after another, unweighted, as
// add_osc_run adds them, into `out` (count = out.size()).
void add_osc_group_run(OscGroup& group, std::span<float> out, OscKernel kernel = osc_best_kernel());

// ---- Landing gains ------------------------------------------------------------------------------

// Steps all eight gains `frames` times by g = (target - g) * c + g; ramp j < min(8, table.size() /
// max(frames, 1)) receives in table[j*frames + i] the gain after i + 1 steps.
void land_gains(std::array<float, 8>& gains, const std::array<float, 8>& targets, float c,
                std::span<float> table, std::size_t frames, OscKernel kernel = osc_best_kernel());

// A landing gain arrives when within 0.01 % of its target, or when the step g = (target - g) * c + g
// no longer moves it: in 32-bit floats a gain can stall short of 0.01 % (falling from 1 to 0.5 at
// 48 kHz it stops about 0.02 % above), and would otherwise land for ever. The caller then sets it
// to the target. A target of 0 is approached geometrically and never stalls.
inline bool landed(float gain, float target, float c) {
  return target * 0.0001f > std::abs(gain - target) || (target - gain) * c + gain == gain;
}

// ---- Lane loops (the inner parts of the kernels above) ------------------------------------------

// Eight consecutive samples of one oscillator: lane k holds z r^k for the current group.
struct alignas(32) OscLanes {
  float re[8];
  float im[8];
};

// Each adds whole groups of eight samples and advances the lanes past them; the AVX2 forms need a
// processor with AVX2. They return the number of samples covered.
std::size_t osc_lanes_portable(OscLanes& lanes, std::complex<float> r8, float* out,
                               std::size_t count);
std::size_t osc_lanes_avx2(OscLanes& lanes, std::complex<float> r8, float* out, std::size_t count);
std::size_t osc_lanes_stereo_portable(OscLanes& lanes, std::complex<float> r8, OscWeights w,
                                      float* left, float* right, std::size_t count);
std::size_t osc_lanes_stereo_avx2(OscLanes& lanes, std::complex<float> r8, OscWeights w,
                                  float* left, float* right, std::size_t count);
// Groups over min(gains, left, right) / 8 (left and gains only in mono).
std::size_t osc_lanes_land_avx2(OscLanes& lanes, std::complex<float> r8, bool stereo, OscWeights w,
                                std::span<const float> gains, std::span<float> left,
                                std::span<float> right);
void land_gains_avx2(std::array<float, 8>& gains, const std::array<float, 8>& targets, float c,
                     std::span<float> table, std::size_t frames);

// ---- Voice oscillator stepping ------------------------------------------------------------------

// Work buffers of one voice for the frames being rendered, each holding at least that many.
// Mono voices use only `left` (and `feed`); `feed` is needed only when some oscillator has a
// non-zero `direct`.
struct OscTargets {
  std::span<float> left;
  std::span<float> right;
  std::span<float> left_only;
  std::span<float> right_only;
  std::span<float> feed;
};

// The oscillator's step at damper target d: `step` at d <= 0, `damped_step` at d >= 1, otherwise
// exp(log_ratio * d) * step, cached by the exact bits of d.
Complex damped_step_at(Osc& osc, double d);

// Which oscillators of a voice one call renders.
enum class OscSet {
  kAll,         // a plain voice: every oscillator
  kUnattached,  // a strand voice's oscillators without a strand
  kStranded,    // a strand voice's strand oscillators, each step times its strand's multiplier
};

// Renders the chosen oscillators over `frames` samples with damper target d, in list order: feed
// copies first, then the oscillator alone or, with the AVX2 kernel, together with the next chosen
// oscillator of the same route class (any two in a mono voice). Each route class has buffers of
// its own, so only the order within a class shapes the bits: with AVX2 two pairs of one class in
// a row share a four-oscillator pass (four pairs an eight-oscillator pass with AVX-512), and a
// lone oscillator shares a pass with the next lone one of another class, all giving the bits of
// rendering them in turn. Stores the advanced phasors.
// `strand_steps` (20 multipliers) is read only for kStranded.
void render_oscs(std::span<Osc> oscs, OscSet set, double d, std::size_t frames, bool stereo,
                 const OscTargets& out, std::span<const Complex> strand_steps = {},
                 OscKernel kernel = osc_best_kernel());

// A plain voice's oscillators as groups of eight kept across calls: each route class's pairs (two
// neighbours of one class) and lone oscillators (each with an empty slot beside it) in list order,
// four to a group, and the feed copies in list order, eight to a group. A group adds its pairs'
// sums one after another, as the passes and pairs of render_oscs do, and an empty slot adds
// zeros (which leave a sample as it is: the work buffers start at +0 and never hold -0), so the
// buffers receive the very bits of render_oscs. Built for one list length, damper target and
// stereo flag; storage reserved up front, so that rebuilding it does not allocate.
//
// Between calls the groups hold the advanced phasors and the list's records fall behind
// (`records_behind`): with short calls, writing every phasor back into its record and reading it
// again to prune cost as much as a good part of the samples, the records being spread over
// memory and the groups compact. Whoever reads or changes the list's phasors, or the list,
// first brings the records up with store_phasors (prune_planned brings up itself the records it
// moves when something is to be removed).
struct OscPlan {
  std::vector<OscGroup> groups;
  std::vector<OscRoute> routes;        // each group's route class
  std::vector<int32_t> owners;         // eight per group: the oscillator of each slot, -1 empty
  std::vector<int32_t> slots;          // one per chosen oscillator, in list order: its
                                       // 8 x group + slot in `groups`
  std::vector<OscGroup> feeds;
  std::vector<int32_t> feed_sources;   // eight per feed group: its oscillator's 8 x group + slot
                                       // in `groups`, -1 empty
  std::vector<Complex> feed_turns;     // eight per feed group: the feed copy is phasor * turn
  std::size_t size = std::numeric_limits<std::size_t>::max();  // the list length it was built for
  double d = kNoCache;
  bool stereo = false;
  int set = -1;                              // the OscSet it renders
  std::array<Complex, 20> strand_steps{};    // the strand multipliers it was built with (kStranded)
  bool phasors_current = false;  // the groups' phasors are (at least) as new as the list's
  bool records_behind = false;   // the list's phasors are older than the groups'

  // Room for a list of up to `oscs` oscillators; `holds` tells whether the room is there.
  void reserve(std::size_t oscs);
  bool holds(std::size_t oscs) const;
  // Forgets the list (its phasors included): the next call builds the plan afresh.
  void reset() {
    size = std::numeric_limits<std::size_t>::max();
    records_behind = false;
  }
};

// Renders the chosen oscillators as render_oscs would, to the same bits, and stores the advanced
// phasors in the list, through `plan` (rebuilt first when the set, the list's length, the damper
// target, the stereo flag or, for kStranded, a strand multiplier changed). Returns false,
// rendering nothing, where a plan does not serve: with the portable kernel, for a count of 0, or
// when the plan has no room reserved for the chosen oscillators (it never allocates).
bool render_planned(OscPlan& plan, std::span<Osc> oscs, OscSet set, double d, std::size_t frames,
                    bool stereo, const OscTargets& out, std::span<const Complex> strand_steps = {},
                    OscKernel kernel = osc_best_kernel());

// Asks for what a call of render_planned and prune_planned on an unchanged plan reads (its groups,
// feed groups and their tables), so that it is on its way while the caller renders something else:
// with short calls each voice's plan has left the caches by its next turn.
void prefetch_plan(const OscPlan& plan);

// Brings the list's phasors up to those its plan's groups hold after render_planned; nothing to
// do when they are current. The list must be the one the plan was built for (the same length).
void store_phasors(OscPlan& plan, std::span<Osc> oscs);

// Power below which a partial is silent whatever its note: |phasor|^2 of 1e-12.
inline constexpr double kSilentPower = 1e-12;

// Removes, keeping the order of the rest, every oscillator with |phasor|^2 below
// max(kSilentPower, floor_power) or NaN. Returns how many were removed; with `energy`, also the
// sum of std::norm of the phasors that stay, added in list order, from the same walk over the list.
std::size_t prune_oscs(std::vector<Osc>& oscs, double* energy = nullptr,
                       double floor_power = kSilentPower);
// prune_oscs for a list rendered through `plan`, with the same result and energy to the bit:
// while every oscillator stays it reads the phasors from the plan's groups and leaves the records
// behind. When one is to go from a plain voice's plan, the records from the first pair that
// changes on come up from the groups and are compacted, and the plan walks that part again,
// keeping its groups before it: the very plan a walk of the pruned list builds. Otherwise it
// stores all the phasors first.
std::size_t prune_planned(OscPlan& plan, std::vector<Osc>& oscs, double* energy = nullptr,
                          double floor_power = kSilentPower);

// ---- Runs of kept groups ------------------------------------------------------------------------

// add_osc_group on groups[0], groups[1], ... in turn, into the same buffers: the very bits of one
// call per group. With AVX-512 the lanes of two groups are formed side by side (each is a chain of
// dependent products) while the two before render, where one call per group waits on each chain.
void add_osc_groups(std::span<OscGroup> groups, bool stereo, std::span<float> left,
                    std::span<float> right, OscKernel kernel = osc_best_kernel());
// While groups[g] is still heard after the call (group_heard with gains[(8 g + o) * stride] as
// slot o's gain), add_osc_group on it, for g = 0, 1, ... in turn; returns how many rendered, the
// first group not heard (if any) left as it was. The very bits and answers of group_heard and
// add_osc_group group by group; with AVX2 or AVX-512 each group is judged and its lanes formed
// while the one before it renders.
std::size_t add_osc_groups_heard(std::span<OscGroup> groups, const float* gains,
                                 std::size_t stride, double least, bool stereo,
                                 std::span<float> left, std::span<float> right,
                                 OscKernel kernel = osc_best_kernel());
// Whether every slot is still heard after `count` more samples: gains[o]^2 x |phasor_o x
// step_o^count|^2 >= least for all eight (NaN is not), formed with the operations of cmul and
// std::norm, so the very answer of a test slot by slot, eight at once. Brings the group's powers
// to `count`, as group_input does.
bool group_heard(OscGroup& group, uint64_t count, const std::array<float, 8>& gains, double least,
                 OscKernel kernel = osc_best_kernel());

}  // namespace melvark
