// The built-in string-section presets. Their texts are made once, on first use, from the
// table below and the parameter defaults; every one is a complete single-sound preset.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/base/fatal.h"
#include "melvark-core/base/numtext.h"
#include "melvark/presets.h"

namespace melvark {
namespace {

// One row of the table below, filled by position. All the numbers are doubles, so swapping two
// fields here or two values in a row still compiles and silently sends a value to the wrong
// parameter. A row that stops short gets 0 for the fields left out. A new field also needs its own
// put line in preset_text, or its value never reaches the document.
struct StringPreset {
  std::string_view name;
  std::string_view description;
  // The room.
  double reverb_amount, reverb_decay, reverb_size, reverb_predelay, gain;
  // The section.
  double players, detune, timing, vibrato, force, position, attack, release, bright;
  // As the rows use them: style 0 is bowed, 1 plucked, 2 tremolo and 3 spiccato; section 0 is the
  // whole orchestra, 1 to 4 are violins, violas, cellos and basses, 5 the low pair and 6 the high
  // pair. Solo and mute are 0 or 1.
  double style, section, solo, mute;
};

// The size must follow the number of rows: too many rows fail to compile, but too few leave blank
// presets with an empty name at the end. Row order is also the order in which built_ins() lists
// the presets.
constexpr std::array<StringPreset, 22> kStringPresets = {{
    {"String Section", "A string orchestra in a concert hall: first and second violins, violas, cellos and basses, each section its own players, for held chords and lines",
     0.3, 2.3, 0.85, 22, -18.9, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 0, 0, 0},
    {"Intimate Strings", "A small string orchestra in a small hall: two players a desk, close and clear, each player heard",
     0.24, 1.5, 0.6, 14, -18.1, 2, 4, 12, 1, 0.65, 1, 0.07, 0.12, 0.5, 0, 0, 0, 0},
    {"Epic Strings", "A large string orchestra in a big hall: eight players a desk, broad and slow to bloom, for film-score pads and swells",
     0.42, 3.4, 1, 30, -19.3, 8, 7, 30, 1, 0.65, 1, 0.11, 0.2, 0.5, 0, 0, 0, 0},
    {"Soft Strings", "The string orchestra played gently over the fingerboard: a veiled, airy tone and a light vibrato, for quiet backgrounds",
     0.3, 2.3, 0.85, 22, -16.1, 4, 6, 22, 0.8, 0.55, 1.35, 0.12, 0.12, 0.3, 0, 0, 0, 0},
    {"Pizzicato Strings", "The string orchestra plucking: every section's players pulling the strings with a finger, each note ringing out on its own",
     0.3, 2.3, 0.85, 22, -9.9, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 1, 0, 0, 0},
    {"Tremolo Strings", "The string orchestra in tremolo: every player's bow back and forth fast on each note, a shimmering, restless sound",
     0.3, 2.3, 0.85, 22, -10.7, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 2, 0, 0, 0},
    {"Spiccato Strings", "The string orchestra in short bows bounced off the string: crisp, light, detached notes for rhythms and runs",
     0.3, 2.3, 0.85, 22, -4.2, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 3, 0, 0, 0},
    {"Muted Strings", "The string orchestra with mutes on (con sordino): veiled, soft and dark, for quiet, intimate backgrounds",
     0.3, 2.3, 0.85, 22, -11.3, 4, 6, 22, 0.9, 0.65, 1, 0.08, 0.12, 0.5, 0, 0, 0, 1},
    {"Violins", "A violin section on every note: six players a note, spread across the stage; the keyboard's low notes an octave up",
     0.3, 2.3, 0.85, 22, -19.3, 6, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 1, 0, 0},
    {"Violas", "A viola section on every note: the warm middle voice of the strings, five players a note",
     0.3, 2.3, 0.85, 22, -17.1, 6, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 2, 0, 0},
    {"Cellos", "A cello section on every note: rich and singing, five players a note",
     0.3, 2.3, 0.85, 22, -15.1, 6, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 3, 0, 0},
    {"Basses", "A double-bass section on every note: the deep foundation of the strings, four players a note",
     0.3, 2.3, 0.85, 22, -9, 6, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 4, 0, 0},
    {"Solo Violin", "One violinist in front, in a small hall: in tune, a soloist's vibrato",
     0.22, 1.6, 0.6, 12, -15.4, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 1, 1, 0},
    {"Solo Viola", "One violist in front, in a small hall: darker and warmer than the violin",
     0.22, 1.6, 0.6, 12, -10.2, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 2, 1, 0},
    {"Solo Cello", "One cellist in front, in a small hall: a singing tenor voice and a soloist's vibrato",
     0.22, 1.6, 0.6, 12, -10.9, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 3, 1, 0},
    {"Solo Bass", "One double bassist in front, in a small hall: deep and woody",
     0.22, 1.6, 0.6, 12, -7, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 4, 1, 0},
    {"Ponticello Strings", "The string orchestra bowing right by the bridge (sul ponticello): glassy, eerie and thin, for suspense",
     0.3, 2.3, 0.85, 22, -22.2, 4, 6, 22, 0.5, 0.6, 0.65, 0.08, 0.12, 0.8, 0, 0, 0, 0},
    {"Low Strings", "The cellos and basses together, each note by its range: a deep, warm foundation for the left hand",
     0.3, 2.3, 0.85, 22, -14.9, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 5, 0, 0},
    {"High Strings", "The violins and violas together, each note by its range: bright and singing, for melodies and upper chords",
     0.3, 2.3, 0.85, 22, -18.8, 4, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 0, 6, 0, 0},
    {"Pizzicato Basses", "A double-bass section plucking on every note: round, deep plucked notes for bass lines",
     0.3, 2.3, 0.85, 22, -9.3, 6, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 1, 4, 0, 0},
    {"Tremolo Violins", "A violin section in tremolo on every note: shimmering and tense",
     0.3, 2.3, 0.85, 22, -9.6, 6, 6, 22, 1, 0.65, 1, 0.08, 0.12, 0.5, 2, 1, 0, 0},
    {"Slow Strings", "The string orchestra swelling in slowly and fading slowly in a big hall: a soft pad under everything",
     0.38, 3, 1, 22, -18.9, 4, 6, 22, 1, 0.65, 1, 0.25, 0.6, 0.5, 0, 0, 0, 0},
}};

// What every built-in sets away from the defaults: the string section as the engine, and the
// same microphones, tone and space level.
constexpr std::array<std::pair<ParamId, double>, 8> kCommon = {{
    {kEngine, 1},
    {kBell, 0.6},
    {kVelocityCurve, -0.03},
    {kMicInside, 0.5},
    {kMicAmbient, 0.3},
    {kPresence, 4.2},
    {kReverbBrightness, 0.45},
    {kSpaceLevel, -0.2},
}};

// The section's counts, spreads and switches are written as whole numbers where they are
// whole; every other value keeps its fractional part ("1.0").
constexpr std::array<ParamId, 8> kWholeNumbers = {kStrPlayers, kStrDetune,  kStrTiming, kStrVibrato,
                                                  kStrStyle,   kStrSection, kStrSolo,   kStrMute};

// Gives the text of one value, where `row` is the parameter's index in kParamTable. A value takes
// the short form only if its parameter is listed in kWholeNumbers and it has no fractional part.
std::string number_text(std::size_t row, double value) {
  // The cast drops the fraction, so a vibrato of 1 compares equal and goes to plain_number, while
  // 0.8 becomes 0, differs and falls through. The cast also needs the value to fit in an int64_t.
  for (ParamId whole : kWholeNumbers)
    if (row == whole.row && value == static_cast<double>(static_cast<int64_t>(value)))
      return plain_number(value);
  // Unlisted parameters end up here even when whole: the reverb size of 1 in "Epic Strings" keeps
  // its fractional part.
  return debug_number(value);
}

// The document as the program carries it: CRLF line ends, one space of indent per level.
std::string preset_text(const StringPreset& p) {
  std::array<double, kParamCount> values{};
  // Starting from the defaults gives every parameter a value, so the document lists all
  // kParamCount of them and not just those a preset changes.
  for (std::size_t i = 0; i < kParamCount; ++i) values[i] = kParamTable[i].default_value;
  // Values are stored by the id's row, and the loop at the end pairs values[i] with the name in
  // kParamTable[i]. Both must therefore count the table's rows the same way.
  auto put = [&](ParamId id, double value) { values[id.row] = value; };
  // Three layers are written in turn: defaults, then kCommon, then the preset's own row. The last
  // write wins, so a parameter added to kCommon that also has a put line below would take the
  // row's value.
  for (const auto& [id, value] : kCommon) put(id, value);
  put(kReverbAmount, p.reverb_amount);
  put(kReverbDecay, p.reverb_decay);
  put(kReverbSize, p.reverb_size);
  put(kReverbPredelay, p.reverb_predelay);
  put(kGain, p.gain);
  put(kStrPlayers, p.players);
  put(kStrDetune, p.detune);
  put(kStrTiming, p.timing);
  put(kStrVibrato, p.vibrato);
  put(kStrForce, p.force);
  put(kStrPosition, p.position);
  put(kStrAttack, p.attack);
  put(kStrRelease, p.release);
  put(kStrBright, p.bright);
  put(kStrStyle, p.style);
  put(kStrSection, p.section);
  put(kStrSolo, p.solo);
  put(kStrMute, p.mute);

  std::string text = "{\r\n";
  // Going through Json adds the quotes and escapes whatever the text needs, so a name or
  // description in the table may hold a quotation mark or backslash.
  text += fmt::format(" \"name\": {},\r\n", Json(p.name).dump());
  text += fmt::format(" \"description\": {},\r\n", Json(p.description).dump());
  text += " \"family\": \"Strings\",\r\n";
  text += " \"base\": \"default\",\r\n";
  text += " \"params\": {\r\n";
  for (std::size_t i = 0; i < kParamCount; ++i) {
    const std::string_view name = kParamTable[i].name;
    // Parameter names go in unescaped, unlike the texts above, so they must not need escaping. The
    // comma is left off after the last row because JSON allows none before a closing brace.
    text += fmt::format("  \"{}\": {}{}\r\n", name, number_text(i, values[i]),
                        i + 1 < kParamCount ? "," : "");
  }
  text += " },\r\n";
  text += " \"curves\": {}\r\n";
  text += "}";
  return text;
}

// Returns the string under `key`, or an empty string when the key is missing or holds another
// type. The contains test has to come first, since indexing a const document cannot add a missing
// key.
std::string string_field(const Json& doc, const char* key) {
  const Json* v = doc.contains(key) ? &doc[key] : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Builds each document, parses it again and fills the entry from the parsed result. The listed
// name, description and family are therefore read from the very text that is stored with them.
std::vector<BuiltIn> make_built_ins() {
  std::vector<BuiltIn> out;
  out.reserve(kStringPresets.size());
  for (const StringPreset& p : kStringPresets) {
    std::string text = preset_text(p);
    Result<Json> doc = parse_json_strict(text);
    // A failure here means that the table or preset_text produced bad JSON, as no outside input is
    // involved. The lines below read *doc, so they rely on fatal not returning.
    if (!doc) fatal(fmt::format("a built-in preset's file does not read: {}", doc.error()));
    // The fields are read from the parsed document, not from `text`, which leaves the string free
    // to be moved into the entry instead of copied.
    out.push_back(BuiltIn{string_field(*doc, "name"), string_field(*doc, "description"),
                          string_field(*doc, "family"), std::move(text)});
  }
  return out;
}

}  // namespace

std::span<const BuiltIn> built_ins() {
  // The first call builds the whole list and later calls reuse it; C++ makes simultaneous first
  // calls wait for that one build. The vector is const and static, so the returned span stays
  // valid after the call and its entries never move.
  static const std::vector<BuiltIn> list = make_built_ins();
  return list;
}

}  // namespace melvark
