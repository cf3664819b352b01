/*
 * Holds the instrument's knobs as one table of ranges and defaults, and the set of values and
 * per-key curves a caller builds from it. At build time the rows are checked and turned into the
 * table that lookups, range checks and clamps read. Text such as "gain=3" is split, its number
 * read and its name looked up; a value or curve is then checked against its knob before it is
 * stored, so a refused change leaves the set as it was. Presets start from the defaults and take
 * the same path. The derived sets, for one key or with the macros worked in, are copies and leave
 * their source alone.
 */
#include "melvark-core/base/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/base/fatal.h"
#include "melvark-core/base/numtext.h"
#include "melvark-core/base/portable_math.h"

namespace melvark {

namespace {

// A row as written: the constant that names it in code, then its spec.
struct Row {
  // Carries the row number its constant stands for. table_of compares it with the row's real place
  // and then leaves it out of the finished table.
  ParamId id;
  std::string_view name;
  std::string_view help;
  // Both bounds are allowed values themselves: set_row accepts a value equal to either.
  double min;
  double max;
  // Where a new Params starts. It must lie within the two bounds, or the build stops.
  double default_value;
};

// A row's place is its identity: it is the number a ParamId carries, where the knob's value sits
// in values_, and its position in debug_text. A new knob therefore needs its constant and its row
// at the same place, and one inserted in the middle moves every later value along in that text.
constexpr Row kRows[kParamCount] = {
    {kSize, "size",
     "Build: the piano's size. 1 = the measured 2 m grand; toward 0 a small upright (less pure bass and tenor, shorter ring from middle C up, a weaker low fundamental, a smaller body); toward 1.5 a concert grand.",
     0.0, 1.5, 1.0},
    {kHammerWeight, "hammer_weight",
     "Build: the hammers' mass against the piano's own (1); heavier stays on the string longer (darker, rounder, more thump), lighter leaves sooner (brighter, quicker).",
     0.5, 2.0, 1.0},
    {kBuildModel, "build_model",
     "1 = the Build knobs (size, strike point, hammer weight) move the measured piano; 0 = they leave its measured partials as recorded: size changes only the strings' inharmonicity and the body, and hammer weight does nothing. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kHardness, "hardness",
     "Hammer felt hardness, soft and warm (0) to hard and bright (1). Takes a per-key curve.",
     0.0, 1.0, 0.5},
    {kVelocityBrightness, "velocity_brightness",
     "How much brightness grows with velocity. Takes a per-key curve.",
     0.0, 1.0, 0.8},
    {kDynamicRange, "dynamic_range",
     "Loudness range from the softest to the hardest strike, dB.",
     12.0, 54.0, 25.0},
    {kUnison, "unison",
     "Detune spread of a note's unison strings, cents (beating, chorus); also scales how fast partials beat.",
     0.0, 6.0, 1.5},
    {kSustain, "sustain",
     "How long a held note rings on (its slow stage): 0.45 = as the recorded grands ring, key by key; more = longer, 0 = no ring. The fall right after the strike is set by strike, the drop before the ring by aftersound, the released note by damper. Takes a per-key curve.",
     0.0, 2.5, 0.45},
    {kPromptRatio, "prompt_ratio",
     "How much faster the initial (prompt) decay is than the aftersound.",
     1.5, 14.0, 5.0},
    {kPromptModel, "prompt_model",
     "A partial's first fall on the measured notes: 2 = as fast as recorded on every key whatever sustain and the ring's limit do, and strike quickens it by the same factor on every key (1.7 times at 1); 1 = as fast as measured, slowed with the ring by sustain; 0 = the earlier rule.",
     0.0, 2.0, 2.0},
    {kAftersound, "aftersound",
     "Level of the slow-decaying aftersound relative to the prompt sound, dB. Takes a per-key curve.",
     -36.0, -6.0, -21.99},
    {kDamper, "damper",
     "Damper strength on every key, the top ones too: 1 = a released note stops at once; lower rings on longer (0.75 about twice as long, 0.5 four times, 0.25 almost undamped); 0 = no damper. Takes a per-key curve.",
     0.0, 1.0, 1.0},
    {kDamperScale, "damper_scale",
     "How damper reads: 1 = the damper's strength is the square of the knob; 0 = the strength is the knob itself (the earlier scale). Not a panel knob.",
     0.0, 1.0, 1.0},
    {kReleaseCutoff, "release_cutoff",
     "A note whose key is up and whose damper is down is stopped once it is this many dB under its strike; -90 = off. Notes held by the sustain pedal and undamped keys are not cut.",
     -90.0, -20.0, -34.0},
    {kStretch, "stretch",
     "Stretch tuning amount (1 = typical concert tuning); scales either tuning model.",
     0.0, 1.5, 1.0},
    {kPhantom, "phantom",
     "Phantom partials: the nonlinear clang of loud bass and tenor notes.",
     0.0, 0.6, 0.2},
    {kResonanceMix, "resonance_mix",
     "Macro: overall level of the piano's own resonance (body, soundboard and string ringing together, their balance kept); 1 = as set, 0 = completely dry.",
     0.0, 2.0, 1.0},
    {kBody, "body",
     "Soundboard and body resonance amount.",
     0.0, 1.0, 0.45},
    {kKnock, "knock",
     "Hammer knock, the attack thump level. Takes a per-key curve.",
     0.0, 1.0, 0.35},
    {kBodyLow, "body_low",
     "How much of the strings' sound below 300 Hz rings the body: 0 = none, 1 = all of it. The strike's thump reaches the body in full whatever this says.",
     0.0, 1.0, 0.0},
    {kBodyRing, "body_ring",
     "Ring time (T60, s) of the lowest body and soundboard modes; higher modes ring shorter.",
     0.1, 3.0, 1.0},
    {kResonance, "resonance",
     "String resonance: how strongly the other strings ring along wherever their dampers are off (pedal down, part-way down, or their keys held); at 1 as loud as the partials that drive them.",
     0.0, 1.0, 0.65},
    {kStereoSpread, "stereo_spread",
     "Spaced-microphone stereo: each partial reaches the two channels with its own level and phase (coherent below about 110 Hz, decorrelated above about 290 Hz); 0 = panned mono.",
     0.0, 1.0, 1.0},
    {kResonanceWash, "resonance_wash",
     "Only with resonance_model 0: after each strike every undamped string rings softly at its own pitches (scaled by resonance and string_ring).",
     0.0, 1.0, 0.2},
    {kResonanceModel, "resonance_model",
     "String resonance: 0 = the first model (centred, with the strike wash); 1 = rebuilt: only strings in tune with a sounding partial ring, as a soft, slow, wide second voice at the note's own pitches through the soundboard, held keys' strings answering as well as the pedal's.",
     0.0, 1.0, 1.0},
    {kResonanceTone, "resonance_tone",
     "Colour of the rebuilt string resonance: 0 = dark (only low partials ring along, falling away above 500 Hz), 0.35 = from 1.3 kHz, 1 = bright (up to 8 kHz).",
     0.0, 1.0, 0.35},
    {kWidth, "width",
     "Stereo width: the spread of the keyboard across the two channels.",
     0.0, 1.0, 0.6},
    {kStrikePosition, "strike_position",
     "Build: where along the string the hammers strike, as a fraction of its length (0.12 = as measured); every partial near a multiple of 1 / this value is weak. Nearer the end brighter and thinner, further in rounder and more hollow.",
     0.06, 0.2, 0.12},
    {kHammerNoise, "hammer_noise",
     "Felt-on-string contact noise in the attack (0.3 matches a real grand's measured attack noise).",
     0.0, 1.0, 0.5},
    {kAttack, "attack",
     "Attack sharpness: 0.5 = the measured rise time, higher snappier, lower softer.",
     0.0, 1.0, 0.75},
    {kOnset, "onset",
     "Onset build-up: 0 = instant and plucky, 1 = the measured rise of a real piano.",
     0.0, 1.0, 1.0},
    {kTransient, "transient",
     "A bright, fast-dying burst of high partials at the strike.",
     0.0, 1.0, 0.8},
    {kIrregularity, "irregularity",
     "Soundboard coupling irregularity: uneven partial levels and decays.",
     0.0, 1.0, 0.6},
    {kSoundboard, "soundboard",
     "Designed soundboard resonance and bloom.",
     0.0, 1.0, 0.5},
    {kStringRing, "string_ring",
     "Always-on ringing of undamped treble and duplex strings.",
     0.0, 1.0, 0.4},
    {kTrebleTaper, "treble_taper",
     "Top-octave voicing: 0 = brighter, 1 = the realistic steep roll-off.",
     0.0, 1.0, 1.0},
    {kHfCeiling, "hf_ceiling",
     "Frequency (Hz) above which the string loss stops growing, so high partials keep ringing; 0 = off (the loss grows with frequency squared).",
     0.0, 12000.0, 4500.0},
    {kHfSustain, "hf_sustain",
     "How long high partials ring (higher = more bell-like shimmer).",
     0.25, 4.0, 1.0},
    {kHfRegister, "hf_register",
     "Upper partials ring longer in the bass and middle: 0 = a uniform rule, 1 = as measured on a real grand.",
     0.0, 1.0, 1.0},
    {kUnisonRegister, "unison_register",
     "Unison detune grows from the bass toward the treble: 0 = uniform, 1 = as measured on a real grand.",
     0.0, 1.0, 1.0},
    {kDecayRegister, "decay_register",
     "Two-stage decay by register: 0 = the rule (strongest around B4), 1 = as measured (strongest in the bass).",
     0.0, 1.0, 1.0},
    {kSeed, "seed",
     "Tone seed, a whole number up to 10^12: arranges each note's 20 partial strands in a circle (distance from the centre = strength, angle = phase; clusters swell together); 0 = the neutral piano.",
     0.0, 1000000000000.0, 0.0},
    {kCharacter, "character",
     "Character strength: how far the piano's character (its seed) moves the sound from the piano without one; 0 = not at all, 10 to 25 = a slightly different piano, 50 = clearly another, 75 = beyond a real piano for most seeds, 100 = as far as it goes.",
     0.0, 100.0, 25.0},
    {kVariation, "variation",
     "How much of the character is replaced by its variation (the second seed): 0 = the character itself, 20 = a close relative, 100 = as different as another character.",
     0.0, 100.0, 20.0},
    {kVariationSeed, "variation_seed",
     "The variation's seed, a whole number up to 10^12 (0 = none).",
     0.0, 1000000000000.0, 0.0},
    {kSeedKnobs, "seed_knobs",
     "0 = character sets the six seed settings; 1 = they apply as set.",
     0.0, 1.0, 0.0},
    {kSeedSpread, "seed_spread",
     "How strongly the seed's strands interact (0 = neutral piano, 1 = normal, 2 = extreme).",
     0.0, 2.0, 1.0},
    {kSeedRange, "seed_range",
     "How far a seed may move the sound from the measured piano: instrument-wide smooth curves for which spectral regions speak stronger, ring longer and bloom more, and how bright and hollow each register is (0 = every seed keeps the measured piano, 1 = normal, 2 = far).",
     0.0, 2.0, 1.0},
    {kTemplate, "template",
     "Template seed, a whole number up to 10^12 (0 = none): the seed then picks a variation of this seed's strand layout.",
     0.0, 1000000000000.0, 0.0},
    {kAttractor, "attractor",
     "How strongly the seed's strands clump toward one main body (0 = loose groups, 1 = the seed's own, 2 = one tight voice).",
     0.0, 2.0, 1.0},
    {kSeedDepth, "seed_depth",
     "How strongly the seed shapes each note's onset: some strand groups flash at the strike and settle, others bloom in over 80 to 400 ms (0 = all start together).",
     0.0, 2.0, 1.0},
    {kSeedTexture, "seed_texture",
     "How grainy the seed's grainy strand groups are: small fast random shakes of level and pitch (0 = all glassy).",
     0.0, 2.0, 1.0},
    {kKeyVariation, "key_variation",
     "How much each key's strands and their motion differ from the seed's shared layout (0 = all keys alike, 1 = individual notes, 2 to 4 = increasingly uneven).",
     0.0, 4.0, 1.0},
    {kPolarization, "polarization",
     "Frequency spread (cents) between a string's two vibration directions, so that each string beats with itself.",
     0.0, 6.0, 2.0},
    {kRattle, "rattle",
     "String rattle: fast random jolts of level and pitch, stronger for harder strikes, fading with the note.",
     0.0, 1.5, 0.0},
    {kTone, "tone",
     "Macro: 0 = warm and mellow, 0.5 = neutral (the piano as measured), 1 = bright, bell-like ringing.",
     0.0, 1.0, 0.5},
    {kPhaseScatter, "phase_scatter",
     "Soundboard phase scrambling of upper partials (removes a dispersive zap in the bass).",
     0.0, 1.0, 0.8},
    {kKeyPhases, "key_phases",
     "The soundboard's phase scrambling of a note's partials: 1 = each key's own, the same at every strike and loudness; 0 = drawn anew at every strike. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kBassTaper, "bass_taper",
     "Steeper high-frequency roll-off of the heavy bass hammers.",
     0.0, 1.0, 0.6},
    {kResidual, "residual",
     "Measured attack residual of a real grand (hammer thump, action noise, soundboard ring-up) instead of rule-based contact noise.",
     0.0, 1.0, 1.0},
    {kHammerModel, "hammer_model",
     "Hammer: 0 = spectral rules, 1 = a physical felt hammer simulated against the string (contact time, velocity response, phases).",
     0.0, 1.0, 1.0},
    {kToneMatch, "tone_match",
     "Measured tone match: each note's loudness and the balance of its partials by key and velocity, and a weaker low end of the body's resonance (0 = the rules alone, 1 = as measured).",
     0.0, 1.0, 1.0},
    {kPurity, "purity",
     "Evens out each note's partials, their levels and how they die away: 0 = as measured with its quirks, 1 = a smooth, even note.",
     0.0, 1.0, 0.6},
    {kBetweenKeys, "between_keys",
     "How the keys between the measured ones (every third key) are made: 0 = a blend of the measured keys on each side, unmeasured partials standing in as silent, never-dying placeholders; 1 = the same blend without the placeholders; 2 = each key takes after the nearest measured key alone, a little faster or slower with the pitch (the keys then go in threes); 3 = every key from A0 to G#5 as measured on its own where an every-key voicing table is given (a file named by MELVARK_VOICING_EVERY), the others as with 0. The built-in tables come from recordings of every third key and carry no every-key table, so without that file 3 makes every key as 0 does: the keys between take the blend of their measured neighbours.",
     0.0, 3.0, 3.0},
    {kPurityModel, "purity_model",
     "What purity (and bell, which adds to it) evens out: 0 = each partial's level and course toward its neighbours' average; 1 = each partial's distance from the note's own slope, the fundamental left where it is. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kBeating, "beating",
     "Movement: how strongly a unison's other strings sound against the first, wavering each partial slowly (0 = still, 0.25 = about as on recorded grands, 1 = full three-string beating); unison sets how fast.",
     0.0, 1.0, 0.5},
    {kStereoLow, "stereo_low",
     "Width of the low end: how much the two channels differ in the partials below about 250 Hz (0.35 = nearly together, 1 = as wide as the middle).",
     0.35, 1.0, 0.35},
    {kTopDampers, "top_dampers",
     "Dampers on the top keys: 1 = every key has a damper; 0 = none from F6 up (released notes there ring out by themselves).",
     0.0, 1.0, 1.0},
    {kBeatModel, "beat_model",
     "How fast a note's strings beat: 1 = each partial at a pace of its own (about a third of a beat to one beat a second below C4, faster above); 0 = from the strings' tuning in cents alone. unison scales the pace, beating the depth. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kRingModel, "ring_model",
     "How long a held note rings in its slow stage: 1 = each key's first 12 partials as on the recorded grands, the level where the ring takes over fitted to them; 0 = the earlier measured partials. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kRingTone, "ring_tone",
     "The ring's tone: 1 = from F5 up each partial above the fundamental rings on as far under it as on the recorded grands; 0 = each partial rings on at its own measured level. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kHardnessModel, "hardness_model",
     "How hardness works on measured notes: 1 = a harder felt adds upper partials and takes nothing from the fundamental; 0 = the note keeps its energy. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kDamperDrop, "damper_drop",
     "Damper landing, dB: how much of a ringing note the felt takes within the first tenth of a second when the damper comes down; the slower damped decay follows (0 = the damped decay alone).",
     0.0, 20.0, 11.0},
    {kTrebleFall, "treble_fall",
     "The fall of the high notes in their first 100 to 200 ms: 0 = the first measurement, 1 = the keys from A5 up as measured again from the first 20 ms; in between a blend.",
     0.0, 1.0, 1.0},
    {kTopBalance, "top_balance",
     "The top keys' partial levels at the strike (A5 up) taken from the recordings and fitted through the engine; 0 = as before. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kMovementModel, "movement_model",
     "How a ringing note moves: 1 = the unison's other strings take a share of their own in each partial and each string has its own way to the two microphones; 0 = one share and one way for all. beating scales it. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kSoftModel, "soft_model",
     "The soft end of the touch: 1 = below the softest measured strength (35) a note goes on mellowing; 0 = it is only quieter. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kRingEven, "ring_even",
     "Every key rings on like the keys around it: 1 = the ring-over level fitted over whole seconds and evened across neighbouring keys; 0 = the earlier single-instant fit. Needs ring_model 1. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kTopDecay, "top_decay",
     "The top keys' high partials die as on the recorded grands: 1 = from D5 up (fully from G#5) a partial above 4 kHz falls at least 57 dB a second at first and its ring lies 25 dB or more under its strike; 0 = as before. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kTuningModel, "tuning_model",
     "How the keys are tuned: 1 = each octave fitted to this piano's own strings, the meeting partials following the register; 0 = one smooth stretch curve. stretch scales either. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kTrebleMotion, "treble_motion",
     "Movement of the high notes: from C5 up the unison's other strings come up to the first within the first second (0 = as beating has it everywhere, 1 = in full by C7, 2 = in full by C6).",
     0.0, 2.0, 0.25},
    {kImpact, "impact",
     "The knock of the struck soundboard between and below the partials, from C4 up and more toward the top (0 = none, 1 = as measured, 2 to 3 = more).",
     0.0, 3.0, 0.5},
    {kMeasuredStrike, "measured_strike",
     "The strike as measured again on recorded grands (notes rise as soon as on the recordings, the knock lasts as long as the hammer stays on the string and counts more toward the top, the late hiss of the noise residual gives way); 0 = as before. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kStrike, "strike",
     "How fast a note drops right after the hammer (0 = as fast as recorded; 1 = 1.7 times as fast; each further 1.33 doubles it again; from 2 up the ring comes down as well). Takes a per-key curve.",
     0.0, 4.0, 1.2},
    {kEvenTone, "even_tone",
     "One piano across the keys: 1 = each key's balance of partials lies on the line the recorded grands' balance follows across the register; 0 = each measured key as fitted, the keys between after the nearer one. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kEvenKeys, "even_keys",
     "Every key answers like the keys around it (1), or each has its own way (0): how far its strike stands above its ring, the angles at which its strings start, how far apart they are tuned, each pitch's way to the microphones, and at most 1.5 dB from a single body mode.",
     0.0, 1.0, 1.0},
    {kStrikeLevel, "strike_level",
     "The strike on top of the ring, dB: each partial's first, fast-dying part that much louder (or softer) over its long part; the ring stays as it was.",
     -6.0, 9.0, 0.0},
    {kUnisonStrike, "unison_strike",
     "The strike of a note's strings together, in step 4 to 5 dB louder than apart until their tuning draws them apart (1 = all of that, 0 = none). Needs even_keys 1.",
     0.0, 1.0, 0.0},
    {kBell, "bell",
     "Bell: moves each note toward a bell or vibraphone bar (upper partials die sooner, the fundamental rings longer, at 1 twice as long and each octave above the 2nd partial half as long again; partials hold steady); above 1 toward one long plain tone.",
     0.0, 2.0, 0.4},
    {kPing, "ping",
     "The strike's ping: the short pitched ring of a note's high partials (1.5 to 11 kHz) in its first tenth of a second (0 = none, 1 = as measured, 2 = twice as strong).",
     0.0, 2.0, 0.5},
    {kRegulation, "regulation",
     "How evenly the keys speak: 0 = as the notes come, 1 = every key and velocity levelled like a well-regulated grand.",
     0.0, 1.0, 1.0},
    {kRegulationModel, "regulation_model",
     "How regulation levels the keys: 1 = each note's level over its first half second is worked out from the note itself and brought to the level of the octave around it; 0 = the fitted table. Not a panel knob.",
     0.0, 1.0, 1.0},
    {kRestrike, "restrike",
     "A key struck again while it still sounds: how much of its earlier sound rings on under the new strike (0 = the new strike takes over the string).",
     0.0, 1.0, 0.0},
    {kAttackLen, "attack_len",
     "Hybrid engine: seconds of recorded attack before the modelled strings take over.",
     0.08, 1.5, 0.3},
    {kModelMix, "model_mix",
     "Hybrid engine: continuation envelopes from the recording (0) to fully modelled strings (1).",
     0.0, 1.0, 0.0},
    {kAge, "age",
     "Piano age: some keys drift out of tune (one string slips from its partners, the key goes a little sharp or flat) and unisons get less clean; which keys follows the tone seed.",
     0.0, 1.0, 0.0},
    {kTuning, "tuning",
     "Concert pitch: the frequency of A4, Hz.",
     415.0, 466.0, 440.0},
    {kVelocityCurve, "velocity_curve",
     "Velocity response: above 0 reaches loud and bright with lighter playing, below 0 needs harder playing.",
     -1.0, 1.0, -0.6},
    {kUnaCorda, "una_corda",
     "Soft pedal depth: how much quieter and darker notes get with the una corda pedal (CC67).",
     0.0, 1.0, 0.5},
    {kMicInside, "mic_inside",
     "Inside microphone level (over the strings near the hammers: bright, strong attack, little body, very wide).",
     0.0, 1.0, 0.0},
    {kMicPlayer, "mic_player",
     "Player microphone level (at the pianist's head: natural balance, slightly darker and narrower).",
     0.0, 1.0, 0.0},
    {kMicSide, "mic_side",
     "Side microphone level (facing the open lid from a metre or two: the reference perspective).",
     0.0, 1.0, 1.0},
    {kMicAmbient, "mic_ambient",
     "Ambient microphone level (several metres away: softer highs, more body, narrow, early reflections).",
     0.0, 1.0, 0.0},
    {kMicWidth, "mic_width",
     "Stereo width of the microphone mix (0 = mono, 1 = as picked up, 2 = extra wide).",
     0.0, 2.0, 1.0},
    {kEq63, "eq_63",
     "Equaliser, shelf below about 90 Hz (the weight of the bass), dB.",
     -12.0, 12.0, 0.0},
    {kEq125, "eq_125",
     "Equaliser, around 125 Hz (the body of the low notes), dB.",
     -12.0, 12.0, 0.0},
    {kEq250, "eq_250",
     "Equaliser, around 250 Hz (warmth or mud), dB.",
     -12.0, 12.0, 0.0},
    {kEq500, "eq_500",
     "Equaliser, around 500 Hz (fullness or boxiness), dB.",
     -12.0, 12.0, 0.0},
    {kEq1k, "eq_1k",
     "Equaliser, around 1 kHz (presence of the middle), dB.",
     -12.0, 12.0, 0.0},
    {kEq2k, "eq_2k",
     "Equaliser, around 2 kHz (the strike's bite), dB.",
     -12.0, 12.0, 0.0},
    {kEq4k, "eq_4k",
     "Equaliser, around 4 kHz (clarity and edge), dB.",
     -12.0, 12.0, 0.0},
    {kEq8k, "eq_8k",
     "Equaliser, shelf above about 5.7 kHz (air and sparkle), dB.",
     -12.0, 12.0, 0.0},
    {kPresence, "presence",
     "Presence: broad lift or cut (dB) around 2.5 kHz on the microphone mix (0 = as the tone match sets it).",
     -6.0, 12.0, 0.0},
    {kReverbAmount, "reverb_amount",
     "Reverb added on top of the dry sound (0 = off; the dry sound always stays at full level).",
     0.0, 1.0, 0.0},
    {kReverbDecay, "reverb_decay",
     "Reverb decay time (RT60), seconds.",
     0.2, 10.0, 1.6},
    {kReverbSize, "reverb_size",
     "Space size: 0 = small room (early reflections close together) to 1 = large hall (spread out).",
     0.0, 1.0, 0.5},
    {kReverbPredelay, "reverb_predelay",
     "Pre-delay, ms: the gap before the reverb starts.",
     0.0, 80.0, 12.0},
    {kReverbCharacter, "reverb_character",
     "The reverb's room, set by the reverb type : 0 = the first generator; 1 and up = a room shape (proportions, how its surfaces treat bass and treble and scatter, where the listener sits). Not a panel knob.",
     0.0, 64.0, 15.0},
    {kReverbBrightness, "reverb_brightness",
     "Reverb brightness: 0 = dark (highs die fast) to 1 = bright.",
     0.0, 1.0, 0.5},
    {kGain, "gain",
     "Output gain, dB.",
     -40.0, 12.0, 0.7},
    {kPianoLevel, "piano_level",
     "Level (dB) that comes with the Piano list's choice so that the choices are equally loud; added to the output gain; set by the list, not a panel knob.",
     -12.0, 12.0, 0.0},
    {kStyleLevel, "style_level",
     "Level (dB) that comes with the Style list's choice; added to the output gain; set by the list, not a panel knob.",
     -12.0, 12.0, 0.0},
    {kSpaceLevel, "space_level",
     "Level (dB) that comes with the Space list's choice; added to the output gain; set by the list, not a panel knob.",
     -12.0, 12.0, 0.0},
    {kDynamics, "dynamics",
     "Dynamic range (dB): how far the softest strike lies under the hardest for the whole piano as a loudness meter reads it, every velocity's level moved in proportion, its tone kept; 0 = the piano's own. Not a panel knob.",
     0.0, 60.0, 0.0},
    {kEngine, "engine",
     "The instrument: 0 = the piano, 1 = the string section (0.5 or more chooses the strings). The str_ knobs act on the strings alone, the piano knobs on the piano alone; room, equaliser, gain and dynamics on both.",
     0.0, 1.0, 0.0},
    {kStrPlayers, "str_players",
     "Strings: players on each note (the basses and violas a few fewer); 1 = one player a note.",
     1.0, 8.0, 4.0},
    {kStrDetune, "str_detune",
     "Strings: how far each player is out of tune with the others, cents (the spread of a normal distribution); 4 to 8 = a good section.",
     0.0, 20.0, 6.0},
    {kStrTiming, "str_timing",
     "Strings: how loosely the players start together, ms (the first on time, each other up to this much later).",
     0.0, 80.0, 22.0},
    {kStrVibrato, "str_vibrato",
     "Strings: vibrato depth against a section's usual (about 16 cents each way, each player their own); 0 = none.",
     0.0, 2.0, 1.0},
    {kStrVibratoRate, "str_vibrato_rate",
     "Strings: vibrato rate, Hz (each player within 8 % of it).",
     3.5, 7.5, 5.6},
    {kStrForce, "str_force",
     "Strings: the bow's pressure as a share of the most the string takes at the bow's place (low = airy, high = gritty).",
     0.3, 0.95, 0.65},
    {kStrPosition, "str_position",
     "Strings: where the bow plays against the usual place (1): less = nearer the bridge (brighter), more = toward the fingerboard (softer).",
     0.6, 1.5, 1.0},
    {kStrAttack, "str_attack",
     "Strings: seconds the bow takes to come up to speed at a medium-hard note's start (softer slower, harder quicker; violins slowest, basses quickest).",
     0.01, 0.4, 0.08},
    {kStrRelease, "str_release",
     "Strings: seconds the bow takes to come off the string at a note's end.",
     0.03, 1.0, 0.25},
    {kStrBright, "str_bright",
     "Strings: how much of their high sound the bridge gives back to the strings (0 = dark, gut-like; 1 = bright, steel).",
     0.0, 1.0, 0.5},
    {kStrNoise, "str_noise",
     "Strings: the bow's hair and rosin heard in the sound (0 = none, 1 = a rough bow).",
     0.0, 1.0, 0.1},
    {kStrStyle, "str_style",
     "Strings: how the notes are played: 0 = bowed (arco), 1 = plucked (pizzicato), 2 = tremolo (the bow back and forth fast), 3 = short bows (spiccato, each note bounced off the string).",
     0.0, 3.0, 0.0},
    {kStrSection, "str_section",
     "Strings: who plays: 0 = the whole orchestra, each note by the section whose range it lies in; 1 = violins, 2 = violas, 3 = cellos, 4 = basses, each on every note (an octave of the keyboard below their lowest string sounds an octave up); 5 = the low strings (cellos from C2 up, basses below), 6 = the high strings (violins from C4 up, violas below).",
     0.0, 6.0, 0.0},
    {kStrSolo, "str_solo",
     "Strings: 1 = a soloist (one player a note, in the middle in front, a soloist's wider vibrato and own instrument); 0 = a section.",
     0.0, 1.0, 0.0},
    {kStrMute, "str_mute",
     "Strings: the mute on the bridge (con sordino): 0 = none, 1 = a full mute.",
     0.0, 1.0, 0.0},
    {kStrTremoloRate, "str_tremolo_rate",
     "Strings: bow strokes a second in tremolo (str_style 2), each player their own.",
     4.0, 20.0, 12.0},
};

// The table the rest of the program reads. A row whose constant names another row, or a missing
// row, stops the build.
consteval std::array<ParamSpec, kParamCount> table_of(const Row (&rows)[kParamCount]) {
  std::array<ParamSpec, kParamCount> table{};
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const Row& r = rows[i];
    // A throw that is reached in a consteval function is no constant expression, so the compiler
    // stops here. Without the test, two swapped rows would build, and each of their constants
    // would then read the other knob's bounds and default.
    if (r.id.row != i) throw "a row's constant names another row";
    table[i] = {r.name, r.help, r.min, r.max, r.default_value};
  }
  return table;
}

}  // namespace

// Being constexpr, the table is ready before any dynamic initialiser runs, so even a Params made
// for a global object finds its defaults in place.
constexpr std::array<ParamSpec, kParamCount> kParamTable = table_of(kRows);

namespace {

// Maps other accepted names to the row's own name and returns anything else unchanged. A row must
// not be called by one of these aliases, since a lookup would be sent to the other row and never
// reach it.
constexpr std::string_view unalias(std::string_view name) {
  if (name == "room" || name == "reverb_mix") return "reverb_amount";
  if (name == "room_size") return "reverb_size";
  return name;
}

// Walks the table and compares names exactly, case included, after the alias step. Every access by
// name comes through here and pays for the walk; a ParamId already holds its row and skips it.
constexpr std::optional<std::size_t> find_row(std::string_view name) {
  name = unalias(name);
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (kParamTable[i].name == name) return i;
  }
  return std::nullopt;
}

// Runs in the compiler only, so a bad row costs nothing at run time and cannot ship. The code
// below leans on what it proves: std::clamp needs min not above max, and find_row can stop at the
// first match because no name occurs twice.
consteval bool table_is_sound() {
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const ParamSpec& p = kParamTable[i];
    if (p.name.empty() || p.help.empty()) return false;
    // The first test is negated so that equal bounds are refused, and a NaN bound with them. The
    // default may sit on a bound, as treble_taper's 1 does.
    if (!(p.min < p.max) || p.default_value < p.min || p.default_value > p.max) return false;
    // Comparing with the earlier rows alone is enough, as each pair of rows is then met once, from
    // its later member.
    for (std::size_t j = 0; j < i; ++j) {
      if (kParamTable[j].name == p.name) return false;
    }
  }
  return true;
}
static_assert(table_is_sound(), "parameter names must be unique and every default within range");

// Brings a computed value back into its knob's range: 1.1 for transient becomes 1. set_row does
// not use it, since a value given by a caller is refused and not quietly moved.
double clamp_to_row(std::size_t index, double value) {
  return std::clamp(value, kParamTable[index].min, kParamTable[index].max);
}

// Spelled out in place of std::isspace, which depends on the C locale and is undefined for a
// negative char, as the bytes of UTF-8 text can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Shrinks the view from both ends without copying, so the result still points into the caller's
// text. Text of spaces alone ends up empty, which read_number refuses and find_row matches to no
// row.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Compares without regard to case by lowering only s, so lower_word has to be given in lower case
// already. Only the letters A to Z are folded, with no help from the locale.
bool same_word(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number as users type it: optional sign, digits with an optional fraction and
// exponent, or the words inf, infinity and nan in any case. Hexadecimal, "nan(...)", empty text
// and trailing characters are refused. Magnitudes beyond a double read as infinity or zero.
std::optional<double> read_number(std::string_view s) {
  // Takes at most one sign off the front, as from_chars accepts no plus. A second sign stays in
  // the text and fails the digit count below: "--5" leaves "-5", which starts with no digit.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The words are compared whole and after the sign, so "-Infinity" reads as minus infinity while
  // "info" falls through and is refused for want of digits. Infinity and NaN are no error at this
  // level: set_row and set_curve turn them away, with a message that names the knob.
  if (same_word(s, "inf") || same_word(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (same_word(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the whole grammar first: from_chars alone would take a second sign or a partial read.
  std::size_t i = 0;
  // Digits before and after the point are counted apart because the out-of-range step below needs
  // to know how many stand before it. Their sum decides whether there is a number at all: "5." and
  // ".5" pass, "." and empty text do not.
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  // Marks where the digits end, so that the search for the leading digit below does not run on
  // into the exponent.
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    // The index moves past either sign, while the comparison remembers only whether it was a
    // minus.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Takes in no more digits once the exponent has reached 1,000,000,000, so a long run of them
      // cannot overflow: the most it can become is 999,999,999 * 10 + 9. The remaining digits are
      // still stepped over, so the check for trailing text holds.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i, ++exp_digits;
    }
    // An "e" with no digit after it, as in "3e" or "3e+", is refused here; from_chars would read
    // the 3 and stop before the "e".
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over is trailing text: "3dB" stops at i = 1 and is refused, not read as 3.
  if (i != s.size()) return std::nullopt;

  double magnitude = 0.0;
  // from_chars ignores the locale, so the decimal point is a dot everywhere. When the result does
  // not fit a double it reports the same error for too large and too small, and the branch below
  // has to tell them apart.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading non-zero digit tells overflow from underflow.
    magnitude = 0.0;
    // Counts the zeros passed before the first other digit; the point is skipped and not counted.
    std::size_t seen = 0;
    for (std::size_t k = 0; k < mantissa_end; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        // The power of ten of the first non-zero digit. In "12e400" it is 2 - 1 - 0 = 1, and 1 +
        // 400 is not negative, so the result is infinity. In "0.001e-400" three zeros come first,
        // giving 1 - 1 - 3 = -3, and -403 leaves 0. The sign of the sum is enough, since only
        // values beyond a double's range get this far.
        long long lead = static_cast<long long>(int_digits) - 1 - static_cast<long long>(seen);
        if (lead + exponent >= 0) magnitude = std::numeric_limits<double>::infinity();
        break;
      }
      ++seen;
    }
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // The sign returns last, so "-1e400" becomes minus infinity, which no knob's range admits.
  return sign * magnitude;
}

// Builds the list for the refusals in set_curve from kCurveParams itself, so the message follows
// when a knob is added there.
std::string curve_names() {
  std::string names;
  for (ParamId id : kCurveParams) {
    if (!names.empty()) names += ", ";
    names += kParamTable[id.row].name;
  }
  return names;
}

// Goes by row, so both forms of set_curve agree on which knobs qualify.
bool takes_curve(std::size_t row) {
  return std::any_of(kCurveParams.begin(), kCurveParams.end(),
                     [&](ParamId id) { return id.row == row; });
}

}  // namespace

// Every knob starts at its row's default and no curve is set. That is not quite preset("default"),
// which adds a curve for the damper.
Params::Params() : values_{} {
  for (std::size_t i = 0; i < kParamCount; ++i) values_[i] = kParamTable[i].default_value;
}

// The number returned is the one a ParamId carries, so it can be used to reach the same knob
// without another lookup. Aliases count as known; "pattern", which set accepts, does not.
std::optional<std::size_t> Params::index(std::string_view name) { return find_row(name); }

// Meant for names fixed in code: an unknown one ends the program here, where set would return a
// failure. A name that comes from outside should be tried with index first.
double Params::get(std::string_view name) const {
  auto i = find_row(name);
  if (!i) fatal(fmt::format("unknown param {}", name));
  return values_[*i];
}

// The name is handed to set_row as it was given, so a message about "room=2" speaks of 'room' and
// not of reverb_amount.
Status Params::set(std::string_view name, double value) {
  // This has to stand before the lookup, which has no such row and would refuse it. The value is
  // dropped without a range check, and the call succeeds with nothing changed.
  if (name == "pattern") return {};  // an old preset field with no sound of its own
  auto i = find_row(name);
  if (!i) return fail("unknown parameter '{}' (see `corvane-cli params`)", name);
  return set_row(*i, name, value);
}

// The constant gives the row directly, so no lookup can fail and the range is the only thing left
// to refuse. Messages use the table's own name.
Status Params::set(ParamId id, double value) {
  return set_row(id.row, kParamTable[id.row].name, value);
}

// Both forms of set end here, so what they store is finite and within its row's bounds. on_key and
// resolved keep to the same rule by clamping what they compute, which is why code that reads a
// value needs no NaN test of its own.
Status Params::set_row(std::size_t row, std::string_view name, double value) {
  const ParamSpec& spec = kParamTable[row];
  if (!(value >= spec.min && value <= spec.max)) {  // also refuses NaN
    // The refused value is echoed in the readable form and the bounds in the plain one: 1e308 for
    // seed gives "parameter 'seed' = 1e308 out of range [0, 1000000000000]".
    return fail("parameter '{}' = {} out of range [{}, {}]", name, readable_number(value),
                plain_number(spec.min), plain_number(spec.max));
  }
  values_[row] = value;
  return {};
}

// An unknown name and a knob without a curve both give nothing; a caller who must tell them apart
// can ask index.
std::optional<CurveBars> Params::curve(std::string_view name) const {
  auto i = find_row(name);
  if (!i) return std::nullopt;
  return curve(ParamId{*i});
}

std::optional<CurveBars> Params::curve(ParamId id) const {
  // set_curve removes a knob's old entry before it adds one, so there is at most one match and the
  // first is the answer.
  for (const CurveEntry& entry : curves_) {
    if (entry.index == id.row) return entry.bars;
  }
  return std::nullopt;
}

Status Params::set_curve(std::string_view name, const CurveBars& bars) {
  // Aliases do not apply here: only the seven names themselves take a curve.
  const auto i = find_row(name);
  // The order of the tests matters: the second and third read the row and need i to be set. For
  // "room" the lookup finds reverb_amount's row, whose name is not the text given, so the second
  // test refuses it.
  if (!i || kParamTable[*i].name != name || !takes_curve(*i)) {
    return fail("'{}' takes no curve (those that do: {})", name, curve_names());
  }
  return set_curve(ParamId{*i}, bars);
}

// Replaces a knob's curve as a whole. All the bars are checked before the old entry goes, so a
// failure leaves the earlier curve in place. The list keeps three rules that its readers share:
// one entry for a knob, entries in row order, and no entry made of zeros alone.
Status Params::set_curve(ParamId id, const CurveBars& bars) {
  const std::size_t i = id.row;
  const std::string_view name = kParamTable[i].name;
  // Tested here as well as in the form by name, since a constant can bring a caller straight to
  // this one.
  if (!takes_curve(i)) return fail("'{}' takes no curve (those that do: {})", name, curve_names());
  // A bar is an offset from the slider's value, so it may be as long as the whole slider in either
  // direction: 30 dB for aftersound, which runs from -36 to -6, and 4 for strike. Value and bar
  // together can still overshoot, and on_key clamps the sum.
  const double range = kParamTable[i].max - kParamTable[i].min;
  // The allowance of 1e-9 lets through a bar that misses the full range by a rounding error alone,
  // as 30.0000000001 would for aftersound.
  for (double bar : bars) {
    // A non-finite bar would make every key's value meaningless and cannot be saved.
    if (!std::isfinite(bar) || !(std::fabs(bar) <= range + 1e-9)) {
      return fail("curve of '{}': a bar beyond the slider's range of {}", name, plain_number(range));
    }
  }
  // Every refusal lies above this line; from here on the set is changed.
  std::erase_if(curves_, [&](const CurveEntry& e) { return e.index == i; });
  // A curve of zeros moves no key, so it is kept as no curve at all. This is also the way to take
  // a curve off: with every bar at 0 the entry is erased above and none is put back.
  if (std::any_of(bars.begin(), bars.end(), [](double b) { return b != 0.0; })) {
    // Finds the first entry of a later row, or the end if there is none, and inserts in front of
    // it. Giving damper (row 11) a curve and then hardness (row 3) leaves the order 3, 11, the
    // same as the other way round, so debug_text does not depend on the order of the calls.
    auto at = std::find_if(curves_.begin(), curves_.end(),
                           [&](const CurveEntry& e) { return e.index > i; });
    curves_.insert(at, CurveEntry{i, bars});
  }
  return {};
}

// Gives the knobs as one key has them: a knob with a curve gets its value plus the curve's offset
// at that key, the others pass through. The values are copied but the curves are not, so the
// offsets are already worked in and a second on_key on the result adds nothing more.
Params Params::on_key(std::uint8_t key) const {
  Params out;
  out.values_ = values_;
  for (const CurveEntry& entry : curves_) {
    // Counts the bars whose key lies at or below this one, which relies on kCurveKeys rising. Bar
    // n - 1 is then the neighbour on the left and bar n the one on the right; a count of 0 or
    // kCurveBars means that one of them does not exist.
    std::size_t n = 0;
    while (n < kCurveBars && kCurveKeys[n] <= key) ++n;
    double offset;
    // Beyond its outer bars the curve runs on flat and is not extended along its slope, so a key
    // out there gets an offset that was really set.
    if (n == 0) {
      offset = entry.bars.front();
    } else if (n == kCurveBars) {
      offset = entry.bars.back();
    } else {
      const double lo = kCurveKeys[n - 1];
      const double hi = kCurveKeys[n];
      // The divisor cannot be 0: the count above puts the left bar's key at or below this key and
      // the right bar's key above it. t is 0 on the left bar's key and stays under 1.
      const double t = (key - lo) / (hi - lo);
      // A straight line between the two bars. A key a quarter of the way from a bar of -0.1 to one
      // of -0.2 gets 0.75 * -0.1 + 0.25 * -0.2 = -0.125, so a damper set to 1 becomes 0.875 there.
      offset = (1.0 - t) * entry.bars[n - 1] + t * entry.bars[n];
    }
    // Each key is clamped by itself, so a curve can press part of the keyboard against a bound
    // while the rest keeps its shape. A damper of 0.5 under a bar of -0.7 gives 0, not -0.2.
    out.values_[entry.index] = clamp_to_row(entry.index, offset + values_[entry.index]);
  }
  return out;
}

// Sets one knob from a "name=value" text. Each failure comes back as a message and leaves the
// values alone; those found here quote the whole text, those from set name the knob.
Status Params::apply_override(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return fail("expected key=value, got '{}'", text);
  // The number is read before the name is looked up, so a text that is wrong in both is reported
  // for its number. The cut lies at the first '=', so "gain=1=2" hands over "1=2", which is no
  // number.
  auto value = read_number(trim(text.substr(eq + 1)));
  if (!value) return fail("invalid number in '{}'", text);
  // Spaces around the name are dropped just as around the number, so " gain = 3 " works. Aliases
  // and the range are left to set.
  return set(trim(text.substr(0, eq)), *value);
}

// Reads one knob's whole curve from text, gathering every number before it looks at how many there
// are. A text with a bad number is therefore reported for that, even when its count is wrong too.
Status Params::apply_curve(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    return fail("expected knob=b1,...,b{}, got '{}'", kCurveBars, text);
  }
  std::vector<double> numbers;
  std::string_view rest = text.substr(eq + 1);
  // Takes one piece between commas in each round, and at least one. After a last comma there is
  // still an empty piece, so "strike=1,2," fails for its number and not for its count; "strike="
  // fails the same way.
  while (true) {
    auto comma = rest.find(',');
    // When no comma is left, comma is npos and substr gives all that remains.
    auto number = read_number(trim(rest.substr(0, comma)));
    if (!number) return fail("invalid number in '{}'", text);
    numbers.push_back(*number);
    // The way out must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed
    // and the last piece would be read again without end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // The count has to be settled before the copy below, which writes one bar for each number into
  // an array of fixed size.
  if (numbers.size() != kCurveBars) {
    return fail("a curve has {} bars (C1 to C8): '{}'", kCurveBars, text);
  }
  CurveBars bars;
  std::copy(numbers.begin(), numbers.end(), bars.begin());
  // Whether this knob takes a curve and whether the bars fit its range is for set_curve to say. It
  // also refuses aliases, so the name must be the table's own.
  return set_curve(trim(text.substr(0, eq)), bars);
}

// Works the two macros, tone and resonance_mix, into the knobs they stand over and returns the
// result. The copy keeps the curves, so on_key can still be asked of it; the offsets then go on
// top of the moved values.
Params Params::resolved() const {
  Params out = *this;
  // Adds to what out holds at that moment, not to the source, so several shifts of one knob would
  // add up, with a clamp after each.
  auto shift = [&](ParamId id, double delta) {
    out.values_[id.row] = clamp_to_row(id.row, out.values_[id.row] + delta);
  };
  // Stretches tone to the range -1 to 1 with 0 at the neutral 0.5, so each number below is how far
  // its knob moves at either end. A tone of 0.8 gives b = 0.6, one of 0.25 gives -0.5.
  const double b = (value(kTone) - 0.5) * 2.0;
  // At the neutral setting the block is skipped and the knobs keep exactly the values they were
  // given.
  if (b != 0.0) {
    // With the default knobs and b = 0.6, hardness goes from 0.5 to 0.65, transient from 0.8 to
    // 0.98, string_ring from 0.4 to 0.58, aftersound from -21.99 to -19.59 and hammer_noise from
    // 0.5 to 0.59. At b = 1 transient would come to 1.1 and stops at 1.
    shift(kHardness, 0.25 * b);
    shift(kTransient, 0.3 * b);
    shift(kStringRing, 0.3 * b);
    shift(kAftersound, 4.0 * b);
    // Runs against the others, as a brighter tone takes roll-off away. The default of 1 is also
    // the upper bound, so a warm tone cannot add any: at b = -0.5 the sum is 1.175 and the clamp
    // returns it to 1.
    shift(kTrebleTaper, -(0.35 * b));
    shift(kHammerNoise, 0.15 * b);
    // Moved by a factor and not by a sum: at b = 1 it is 2^1.3, about 2.46, and at b = -1 the same
    // factor the other way, so the result stays above 0 before any clamp. A setting of 2 would
    // come to about 4.9 at b = 1 and stops at the bound of 4.
    out.values_[kHfSustain.row] =
        clamp_to_row(kHfSustain.row, value(kHfSustain) * pmath::pow(2.0, 1.3 * b));
  }
  const double m = value(kResonanceMix);
  if (m != 1.0) {
    // string_ring belongs to both macros, so the order counts. Tone has moved it already and the
    // factor acts on the moved value in out: with tone 0.8 and a mix of 0.5 the default 0.4
    // becomes 0.58 and then 0.29. With the blocks exchanged it would be 0.2 + 0.18 = 0.38.
    for (ParamId id : {kBody, kSoundboard, kResonance, kStringRing}) {
      // One factor for all four keeps their balance until a bound gets in the way. At a mix of 2
      // the default body of 0.45 becomes 0.9, but resonance would go from 0.65 to 1.3 and stops at
      // 1. A mix of 0 silences all four.
      out.values_[id.row] = clamp_to_row(id.row, out.values_[id.row] * m);
    }
  }
  // tone and resonance_mix are still in the result as they were set, so resolving it again would
  // apply both a second time. Resolve a set once, from the original.
  return out;
}

// Decibels add where gains multiply, so the sum stands for all four levels in a row. The sum
// itself is not clamped: with each knob at its limit it runs from -76 to 48 dB, well past gain's
// own -40 to 12.
double Params::output_gain_db() const {
  return value(kGain) + value(kPianoLevel) + value(kStyleLevel) + value(kSpaceLevel);
}

// Writes out the whole state, values and curves. The numbers are in the shortest form that reads
// back to the same double, so two sets that differ in a stored value differ in their text. A new
// Params starts "Params { values: [1.0, 1.0, 1.0, 0.5, 0.8, 25.0".
std::string Params::debug_text() const {
  std::string s = "Params { values: [";
  // Values are told apart by their place alone, so the table's order is part of this text.
  for (std::size_t i = 0; i < kParamCount; ++i) {
    if (i > 0) s += ", ";
    s += debug_number(values_[i]);
  }
  s += "], curves: [";
  for (std::size_t c = 0; c < curves_.size(); ++c) {
    if (c > 0) s += ", ";
    // A curve carries its row number because only the knobs that have one are listed, so its place
    // says nothing. The entries come in row order, as set_curve keeps them.
    s += fmt::format("({}, [", curves_[c].index);
    for (std::size_t k = 0; k < kCurveBars; ++k) {
      if (k > 0) s += ", ";
      s += debug_number(curves_[c].bars[k]);
    }
    s += "])";
  }
  s += "] }";
  return s;
}

namespace params {
namespace {

// One knob that a preset moves away from, or holds at, its default. The value has to lie within
// the row's bounds; preset finds out when it applies the list, not the compiler.
struct Setting {
  ParamId id;
  double value;
};

// A knob that is not listed follows the table's default and changes with it. stereo_low and tone
// are listed at what the defaults are now, which holds them there for this preset should the
// defaults move.
constexpr Setting kForwardGrand[] = {
    {kToneMatch, 0},  {kEvenKeys, 0},        {kBodyLow, 1},        {kPresence, 5},
    {kDamperDrop, 0}, {kStereoLow, 0.35},    {kResonanceModel, 0}, {kResonance, 0.35},
    {kRegulation, 0}, {kRegulationModel, 0}, {kPurityModel, 0},    {kKeyPhases, 0},
    {kImpact, 0},     {kMeasuredStrike, 0},  {kBuildModel, 0},     {kTrebleMotion, 0},
    {kKnock, 0.3},    {kHammerNoise, 0.3},   {kTone, 0.5},         {kBeatModel, 0},
    {kRingModel, 0},  {kHardnessModel, 0},
};
constexpr Setting kWarmGrand[] = {{kHardness, 0.3}, {kVelocityBrightness, 0.5}, {kKnock, 0.15}};
// Only hardness goes up, from 0.5 to 0.75. velocity_brightness and knock come down here too,
// though less than in the warm list.
constexpr Setting kBrightGrand[] = {{kHardness, 0.75}, {kVelocityBrightness, 0.7}, {kKnock, 0.25}};
// Names many knobs at their present default, such as size 1, hardness 0.5 and stretch 1, so a
// change to those defaults does not reach this preset. A newly added knob does reach it, through
// its default, unless it gets an entry here.
constexpr Setting kSatin[] = {
    {kMovementModel, 0},  {kSoftModel, 0},       {kRingEven, 0},        {kTopDecay, 0},
    {kTuningModel, 0},    {kSize, 1},            {kHardness, 0.5},      {kVelocityBrightness, 0.6},
    {kVelocityCurve, 0},  {kDynamicRange, 34},   {kUnison, 0.9},        {kSustain, 1},
    {kTopDampers, 0},     {kBetweenKeys, 0},     {kPromptRatio, 5},     {kAftersound, -18},
    {kDamper, 1},         {kStretch, 1},         {kPhantom, 0.2},       {kBody, 0.45},
    {kKnock, 0.4},        {kResonance, 0.35},    {kWidth, 0.6},         {kStrikePosition, 0.12},
    {kGain, 0},           {kHammerNoise, 0},     {kAttack, 0},          {kTransient, 0},
    {kIrregularity, 0},   {kSoundboard, 0},      {kStringRing, 0},      {kTrebleTaper, 0},
    {kHfSustain, 1},      {kTone, 0.5},          {kPhaseScatter, 0},    {kBassTaper, 0},
    {kOnset, 0},          {kReverbAmount, 0},    {kHammerModel, 0},     {kBodyRing, 0.3},
    {kBodyLow, 1},        {kEvenKeys, 0},        {kHfRegister, 0},      {kResidual, 0},
    {kUnisonRegister, 0}, {kStereoSpread, 0},    {kDecayRegister, 0},   {kResonanceWash, 0},
    {kResonanceModel, 0}, {kRegulation, 0},      {kRegulationModel, 0}, {kPurityModel, 0},
    {kKeyPhases, 0},      {kImpact, 0},          {kMeasuredStrike, 0},  {kBuildModel, 0},
    {kTrebleMotion, 0},   {kPolarization, 0.69}, {kRattle, 0},          {kHfCeiling, 0},
    {kPresence, 0},       {kToneMatch, 0},       {kDamperDrop, 0},      {kStereoLow, 0.35},
    {kBeatModel, 0},      {kRingModel, 0},       {kHardnessModel, 0},
};
// Moves the macro alone. The knobs under it change only in resolved, where 0.25 gives b = -0.5:
// hardness 0.375, aftersound -23.99 and hf_sustain about 0.64.
constexpr Setting kWarmConcert[] = {{kTone, 0.25}};
// The same macro the other way: 0.8 gives b = 0.6, which among others takes treble_taper from 1 to
// 0.79 and hf_sustain to about 1.72.
constexpr Setting kBellConcert[] = {{kTone, 0.8}};
// Against the defaults, size falls from 1 to 0.2, sustain from 0.45 to 0.3 and width from 0.6 to
// 0.4, while body rises from 0.45 to 0.6 and unison from 1.5 to 2.3.
constexpr Setting kUpright[] = {
    {kSize, 0.2}, {kSustain, 0.3}, {kBody, 0.6}, {kUnison, 2.3}, {kWidth, 0.4}};

// Released keys damp less toward the treble.
constexpr CurveBars kDefaultDamperCurve = {-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, -0.45, -0.7};

// Joined to kPresetSettings by place alone. The two lists must be extended and reordered together,
// or a name brings up another preset's settings; an entry missing at the end of the other list
// would be an empty span, so that name would give the plain defaults.
constexpr std::array<PresetInfo, 8> kPresetInfo = {{
    {"default", "Concert grand, balanced voicing"},
    {"forward_grand",
     "The default before the song-level tone match: rule-based voicing with a +5 dB presence lift "
     "(more forward upper mids, heavier bass)"},
    {"warm_grand", "Concert grand with softer, darker hammers"},
    {"bright_grand", "Concert grand with hard, bright hammers"},
    {"satin", "Smooth, warm, slightly electric-piano-like voicing (realism features off)"},
    {"warm_concert", "Concert grand leaning warm and mellow (realism features on)"},
    {"bell_concert", "Concert grand leaning bright, with bell-like ring and a crisper strike"},
    {"upright", "Upright piano: shorter strings, boxier body, shorter sustain"},
}};

// Settings of each preset, in the order of kPresetInfo.
constexpr std::array<std::span<const Setting>, 8> kPresetSettings = {{
    {},
    kForwardGrand,
    kWarmGrand,
    kBrightGrand,
    kSatin,
    kWarmConcert,
    kBellConcert,
    kUpright,
}};

}  // namespace

// A view of constant data, valid for the whole run and in the order the list is written.
std::span<const PresetInfo> presets() { return kPresetInfo; }

// Builds the named preset afresh at each call, so the caller may change the result freely. Names
// must match exactly. The settings go over a new Params, so nothing carries over from an earlier
// choice.
Result<Params> preset(std::string_view name) {
  for (std::size_t p = 0; p < kPresetInfo.size(); ++p) {
    if (kPresetInfo[p].name != name) continue;
    Params out;
    for (const Setting& s : kPresetSettings[p]) {
      // A refusal here is a mistake in the lists above and not the user's, so it ends the program
      // instead of becoming a failure. It shows up when that preset is first asked for.
      if (!out.set(s.id, s.value)) fatal("preset values must be valid");
    }
    // Only this preset sets a curve; with the others the damper is the same on every key. Over the
    // default damper of 1 the bars give 0.9 at the lowest and 0.3 at the highest.
    if (name == "default" && !out.set_curve(kDamper, kDefaultDamperCurve)) {
      fatal("the default's curves must be valid");
    }
    return out;
  }
  return fail("unknown preset '{}' (see `corvane-cli presets`)", name);
}

}  // namespace params
}  // namespace melvark
