/*
 * Keeps one line of help text for each slider as a JSON object inside the program, and finds a
 * line by parameter name or by parameter id. The first lookup parses the text into a map that
 * stays for the rest of the run. Lookups by id go through a second table, filled once from the
 * map, with one entry for each row of kParamTable. Both lookups hand out views into the map's
 * strings, so the map must not change once it is built. A name without a line gives no value, and
 * the raw text can be had without any parsing.
 */
#include "melvark/window/hints.h"

#include <map>
#include <string>
#include <vector>

#include "melvark-core/formats/json.h"

namespace melvark::live {
namespace {

// One key per slider of either engine, plus "_about", which is never looked up. The rows for
// size, character, release_cutoff, str_detune and eq_63 are fixed wordings; every other row is
// our own, written in their voice: what the slider does to the sound, its unit, its ends and its
// neutral value, in one or two sentences.
constexpr std::string_view kHints = R"json({
  "_about": "One line per slider, in the words of someone listening: what it does to the sound, its unit where it has one, and what its ends and its neutral value mean. The range is shown by the slider itself.",
  "size": "The piano's size. 1 is a 2 m grand; toward 0 a small upright (thinner bass, shorter ring); above 1, toward a concert grand (cleaner bass, longer ring).",
  "strike_position": "Where along the strings the hammers strike. 0.12 is where they were measured; nearer the end is brighter and thinner, further in rounder and more hollow.",
  "hammer_weight": "How heavy the hammers are against the piano's own (1). Heavier is darker and rounder with more thump; lighter is brighter and quicker.",
  "character": "How far the piano's character moves the sound from the plain piano. 10 to 25 is a slightly different piano, 50 clearly another, 75 and up beyond a real piano for most characters, 100 as far as it goes.",
  "variation": "How much of the character gives way to its variation. 0 is the character itself, 20 a close relative, 100 as different as another character.",
  "tone": "The piano's colour in one move. 0 is warm and mellow, 0.5 the piano as measured, 1 bright with a bell-like ring.",
  "hardness": "The hammer felt: soft and warm toward 0, hard and bright toward 1. It can differ along the keyboard.",
  "hammer_model": "How the hammer meets the string: 1 is a simulated felt hammer (its contact time and touch), 0 simpler rules for the spectrum.",
  "tone_match": "How closely each note's loudness and balance follow the measured grand, key by key and velocity by velocity. 1 is as measured, 0 the rules alone.",
  "attack": "How sharp each note begins. 0.5 is the measured rise; higher is snappier, lower softer.",
  "onset": "How a note builds up at the strike. 1 is a real piano's measured rise, 0 instant and plucky.",
  "transient": "A bright, fast-dying burst of high partials at the strike. 0 leaves it out.",
  "strike": "How fast a note drops right after the hammer. 0 is as fast as recorded, 1 about 1.7 times as fast; from 2 up the ring comes down too. It can differ along the keyboard.",
  "strike_level": "How far the strike stands above the ring, in dB. 0 is as measured; the ring itself stays as it is.",
  "unison_strike": "The 4 to 5 dB a note's strings gain by striking in step, before their tuning draws them apart. 0 is none, 1 all of it; it needs Even keys at 1.",
  "even_keys": "Whether every key answers like its neighbours (1) or each keeps its own quirks (0), as the keys of a real piano do.",
  "impact": "The knock of the struck soundboard between and under the notes, mostly from middle C up. 0 is none, 1 as measured, more above that.",
  "knock": "The thump of the hammer in the attack. 0 is none. It can differ along the keyboard.",
  "hammer_noise": "The sound of felt on string in the attack. 0.3 is a real grand's; more is noisier, 0 silent.",
  "residual": "The measured attack of a real grand (hammer thump, action noise, the soundboard waking) in place of rule-made contact noise. 1 is all measured, 0 all rules.",
  "ping": "The short pitched ring of a note's high partials in its first tenth of a second. 0 is none, 1 as measured, 2 twice as strong.",
  "age": "How old the piano is: toward 1 some keys drift out of tune and the unisons get less clean. 0 is freshly tuned.",
  "tuning": "Concert pitch: the frequency of A4, in Hz. 440 is today's usual pitch.",
  "stretch": "How far the octaves are stretched, as a tuner stretches them. 1 is a usual concert tuning, 0 none.",
  "unison": "How far apart a note's strings are tuned, in cents: more beats and choruses, 0 is perfectly together.",
  "beating": "How strongly a note's strings beat against each other, each partial wavering slowly. 0 is still, 0.25 about as recorded grands, 1 full beating.",
  "treble_motion": "Movement in the high notes: from C5 up the other strings of a note come in over the first second. 0 leaves it to Beating, 1 is full by C7, 2 full by C6.",
  "purity": "Evens out each note's partials and the way they die away. 0 keeps the measured quirks, 1 is a smooth, even note.",
  "unison_register": "Whether a note's strings drift further apart toward the treble as on a real grand (1), or the same on every key (0).",
  "polarization": "How far apart, in cents, a string's two ways of vibrating are tuned, so that each string beats with itself. 0 is none.",
  "rattle": "Fast random jolts of level and pitch, like a string that rattles; stronger for hard strikes. 0 is none.",
  "phantom": "The metallic clang of loud bass and tenor notes. 0 is none.",
  "sustain": "How long a held note rings on. 0.45 rings as the recorded grands do; more is longer, 0 no ring. It can differ along the keyboard.",
  "hf_ceiling": "Above this frequency, in Hz, high partials lose no more with pitch, so they keep ringing. 0 is off.",
  "hf_sustain": "How long the high partials ring. 1 is neutral; higher gives a bell-like shimmer, lower a duller tail.",
  "hf_register": "Whether the upper partials ring longer in the bass and middle as on a real grand (1), or by one rule everywhere (0).",
  "prompt_ratio": "How much faster a note's first fall is than its long ring. Higher lets the attack die away sooner.",
  "aftersound": "The level of a note's slow, long ring against its first sound, in dB. Higher rings on louder. It can differ along the keyboard.",
  "bell": "Moves each note toward a bell or a vibraphone bar: the upper partials die sooner, the fundamental rings longer. 0 is a piano; above 1, toward one long plain tone.",
  "treble_fall": "How the high notes fall in their first 100 to 200 ms. 1 follows the newer measurement of the keys from A5 up, 0 the first one.",
  "resonance_mix": "The piano's own resonance as a whole: body, soundboard and ringing strings together. 1 is as set, 0 completely dry, 2 twice as much.",
  "body": "How much the soundboard and the body resonate. 0 is none.",
  "body_low": "How much of the strings' sound under 300 Hz sets the body ringing. 0 is none, 1 all of it.",
  "body_ring": "How long the body's lowest resonances ring, in seconds; the higher ones ring shorter. 1 is neutral.",
  "soundboard": "The soundboard's own resonance and bloom. 0 is none.",
  "phase_scatter": "Scatters the phases of the upper partials as a soundboard does, which takes the zap out of the bass. 0 leaves them lined up.",
  "resonance": "How strongly the other strings ring along when their dampers are off. 0 is none, 1 as loud as the notes that drive them.",
  "resonance_tone": "The colour of the strings ringing along. 0 is dark, 0.35 rings from about 1.3 kHz, 1 bright, up to 8 kHz.",
  "resonance_model": "How the strings ring along: 1 only strings in tune with a sounding note answer, softly and wide; 0 the first, simpler way.",
  "mic_inside": "The microphone inside, over the strings near the hammers: bright, a strong attack, very wide. 0 is off.",
  "mic_player": "The microphone at the pianist's head: a natural balance, a little darker and narrower. 0 is off.",
  "mic_side": "The microphone facing the open lid from a metre or two, the usual perspective. 0 is off.",
  "mic_ambient": "The microphone several metres away: softer highs, more body and the first reflections. 0 is off.",
  "mic_width": "The stereo width of the microphones. 0 is mono, 1 as picked up, 2 extra wide.",
  "stereo_low": "How wide the low end is, under about 250 Hz. 0.35 keeps both channels nearly together, 1 is as wide as the middle.",
  "presence": "A broad lift or cut around 2.5 kHz, in dB, that brings the piano forward or moves it back. 0 leaves it as the tone match sets it.",
  "reverb_amount": "How much reverb is added on top of the dry sound, which always stays at full level. 0 is off.",
  "reverb_decay": "How long the reverb takes to die away, in seconds.",
  "reverb_size": "The size of the space: 0 a small room with its reflections close together, 1 a large hall.",
  "reverb_predelay": "The gap before the reverb starts, in ms. Longer sets the piano in front with the room behind it.",
  "reverb_brightness": "The colour of the reverb: 0 is dark, its highs dying fast; 1 is bright.",
  "gain": "The output level, in dB. 0 leaves the sound as the piano makes it.",
  "eq_63": "Equalizer: the weight of the deep bass, below about 90 Hz. 0 leaves it untouched.",
  "eq_125": "Equalizer: the body of the low notes, around 125 Hz. 0 leaves it untouched.",
  "eq_250": "Equalizer: warmth, or mud, around 250 Hz. 0 leaves it untouched.",
  "eq_500": "Equalizer: fullness, or a boxy sound, around 500 Hz. 0 leaves it untouched.",
  "eq_1k": "Equalizer: the presence of the middle, around 1 kHz. 0 leaves it untouched.",
  "eq_2k": "Equalizer: the bite of the strike, around 2 kHz. 0 leaves it untouched.",
  "eq_4k": "Equalizer: clarity and edge, around 4 kHz. 0 leaves it untouched.",
  "eq_8k": "Equalizer: air and sparkle, above about 5.7 kHz. 0 leaves it untouched.",
  "velocity_curve": "How the piano answers your touch. Above 0 it gets loud and bright with lighter playing; below 0 it needs harder playing.",
  "velocity_brightness": "How much brighter a note gets the harder it is played. 0 keeps one colour at every velocity. It can differ along the keyboard.",
  "dynamic_range": "How far apart the softest and the hardest strike lie in loudness, in dB. Lower evens the playing out, higher widens it.",
  "damper": "How firmly the dampers stop a released note. 1 stops it at once, 0.5 lets it ring about four times as long, 0 is no damper. It can differ along the keyboard.",
  "damper_drop": "How much of a ringing note the damper felt takes in its first tenth of a second, in dB. 0 leaves only the slower damped decay.",
  "release_cutoff": "A released note is stopped once it has faded this far, in dB, so long runs don't leave a shimmer. -90 is off. Pedaled notes aren't cut.",
  "restrike": "A key struck again while it still sounds: how much of its earlier sound rings on under the new strike. 0 lets the new strike take over.",
  "regulation": "How evenly the keys speak. 1 levels every key and velocity like a well-regulated grand, 0 leaves them as they come.",
  "una_corda": "How much quieter and darker the notes get with the soft pedal down. 0 is no change.",
  "str_section": "Who plays: the whole orchestra, each note by the section whose range it lies in, or one section on every note.",
  "str_solo": "A soloist in place of the section: one player a note, in front, with a soloist's wider vibrato.",
  "str_players": "How many players sound each note. 1 is one player; more is a fuller, softer-edged section.",
  "str_detune": "How far the players are out of tune with each other, in cents. 4 to 8 is a good section; 0 is a sound no section makes.",
  "str_timing": "How loosely the players start together, in ms. 0 is exactly together, as no section plays.",
  "str_style": "How the notes are played: bowed, plucked (pizzicato), tremolo, or short bows bounced off the string (spiccato).",
  "str_tremolo_rate": "Bow strokes a second in tremolo; each player keeps a slightly different pace. It sounds only with the Tremolo style.",
  "str_force": "How hard the bow presses on the string: low is airy, high gritty.",
  "str_position": "Where the bow plays: 1 is the usual place, less nearer the bridge (brighter), more toward the fingerboard (softer).",
  "str_noise": "The hair and rosin of the bow heard in the sound. 0 is none, 1 a rough bow.",
  "str_bright": "How bright the strings sound: 0 dark, like gut; 1 bright, like steel.",
  "str_mute": "The mute on the bridge (con sordino): 0 is none, 1 a full mute, softer and veiled.",
  "str_vibrato": "How deep the players' vibrato is against a section's usual (1). 0 is none.",
  "str_vibrato_rate": "How fast the vibrato wavers, in Hz; each player sways a little around it.",
  "str_attack": "How long the bow takes to come up to speed at a note's start, in seconds. Longer swells in, shorter speaks at once.",
  "str_release": "How long the bow takes to leave the string at a note's end, in seconds. Longer lets the note fade gently."
})json";

// Gives the parsed hints, built on the first call. The comparator std::less<> lets find take a
// string_view directly; with the default one, each lookup would first have to build a std::string.
// The keys must be spelled like the names in kParamTable, since that is how the lookup by id finds
// them: a misspelled key is still stored, but its slider gets no hint.
const std::map<std::string, std::string, std::less<>>& hint_map() {
  // A static local is made once even when threads reach it together.
  static const std::map<std::string, std::string, std::less<>> map = [] {
    std::map<std::string, std::string, std::less<>> out;
    // The object is parsed as a whole, so a slip in one row, such as a missing comma or an
    // unescaped double quote inside a hint, costs every hint and not just that row.
    Result<Json> parsed = parse_json_strict(kHints);
    // The test for failure comes first because a failed result has no value to ask is_object of.
    // Either case returns the empty map, which is then kept like a full one: nothing is parsed
    // again, and each later lookup finds no hint. No error is reported from here, so hints that
    // are missing altogether point to the JSON text.
    if (!parsed || !parsed->is_object()) return out;
    // The loop uses the iterator itself because both the key and the value are needed.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      // Only text is taken over; a number or a nested object is passed by, and its key then has no
      // hint. "_about" is text as well, so it gets into the map beside the sliders. emplace copies
      // nothing over an entry that is already there.
      if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
    }
    // The finished map becomes the static before any lookup can take a view of it, so filling it
    // here cannot disturb a view handed out later.
    return out;
  }();
  // Returned by reference to the one static map, whose strings keep their place because nothing is
  // added or removed after it is built. That is what lets both forms of hint_of return views in
  // place of copies.
  return map;
}

}  // namespace

// Finds the hint by the exact parameter name, with letter case counting: "gain" gives its line,
// "Gain" gives none. The argument is only read during the call, so it may be a short-lived string;
// the result points into the map and not into the argument.
std::optional<std::string_view> hint_of(std::string_view name) {
  // The reference is needed. With a plain auto this would be a local copy of the map, and the view
  // returned below would point into strings destroyed on return.
  const auto& map = hint_map();
  auto at = map.find(name);
  // No value means that there is no such key. A key whose text is empty would give a value holding
  // an empty view, so a caller that wants to show nothing in both cases has to test both.
  if (at == map.end()) return std::nullopt;
  return std::string_view(at->second);
}

// Finds the hint by the parameter's row in kParamTable. The search by name is done once for each
// row, on the first call; after that a lookup is a bounds check and an index, with no string
// compared.
std::optional<std::string_view> hint_of(ParamId id) {
  static const std::vector<std::optional<std::string_view>> by_row = [] {
    // Sized from kParamTable, so a parameter added there gets its entry here without any change to
    // this function. Every entry starts out empty and stays so when the map has no line for that
    // name.
    std::vector<std::optional<std::string_view>> rows(kParamTable.size());
    // This calls the overload that takes a name, which builds the map if it does not exist yet. It
    // must not call the one that takes an id: that would enter the initialization of by_row again
    // while it is still running, which is undefined. Entry i belongs to row i of the table, so the
    // order of the hints in the JSON does not matter.
    for (std::size_t row = 0; row < rows.size(); ++row) rows[row] = hint_of(kParamTable[row].name);
    return rows;
  }();
  // A row past the end gives no value in place of a read outside the vector. If the table had 3
  // rows, rows 0 to 2 would give their entries and row 3 nothing. What is returned is a copy of
  // the small view, not of the text.
  return id.row < by_row.size() ? by_row[id.row] : std::nullopt;
}

// The JSON exactly as it is written above, "_about" included. It does not go through the map, so
// it is there even when parsing fails, and it shows rows that hint_map would pass by. The view is
// of a string literal and stays valid for the whole run.
std::string_view hint_table_text() { return kHints; }

}  // namespace melvark::live
