/*
 * Holds the hint table to the sliders it describes. The keys of its JSON text must be the names
 * found by walking the slider groups of both engines, plus one entry of its own, and looking up
 * each key must give a short, finished sentence. A second test pins five of the texts word for
 * word.
 */
#include "melvark/window/hints.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "melvark-core/formats/json.h"
#include "melvark/live/sliders.h"

namespace melvark::live {
namespace {

TEST(Hints, OneForEverySliderOfEitherEngine) {
  Result<Json> table = parse_json_strict(hint_table_text());
  ASSERT_TRUE(table.ok()) << table.error();
  std::set<std::string> keys;
  for (auto it = table->begin(); it != table->end(); ++it) keys.insert(it.key());
  // _about is in the table without being a slider. The loop below looks it up too, so its text has
  // to keep to the same form.
  std::set<std::string> wanted = {"_about"};
  for (bool strings : {false, true}) {
    for (const SliderGroup& g : groups(strings)) {
      for (ParamId id : g.sliders) wanted.insert(std::string(kParamTable[id.row].name));
    }
  }
  EXPECT_EQ(keys, wanted);
  // 95 different slider names and _about. A name that both engines use counts once, as the set
  // drops the repeat.
  EXPECT_EQ(keys.size(), 96u);
  for (const std::string& key : keys) {
    const std::optional<std::string_view> hint = hint_of(key);
    ASSERT_TRUE(hint.has_value()) << key;
    EXPECT_FALSE(hint->empty()) << key;
    // size() counts bytes, so a character outside ASCII takes more than one of the 240.
    EXPECT_LE(hint->size(), 240u) << key;
    EXPECT_TRUE(hint->ends_with(".")) << key;
  }
  EXPECT_EQ(hint_of("build_model"), std::nullopt);  // no slider, no hint
  EXPECT_EQ(hint_of(""), std::nullopt);
}

TEST(Hints, TheTellingRowsWordForWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"size",
       "The piano's size. 1 is a 2 m grand; toward 0 a small upright (thinner bass, shorter "
       "ring); above 1, toward a concert grand (cleaner bass, longer ring)."},
      {"character",
       "How far the piano's character moves the sound from the plain piano. 10 to 25 is a "
       "slightly different piano, 50 clearly another, 75 and up beyond a real piano for most "
       "characters, 100 as far as it goes."},
      {"release_cutoff",
       "A released note is stopped once it has faded this far, in dB, so long runs don't leave a "
       "shimmer. -90 is off. Pedaled notes aren't cut."},
      {"str_detune",
       "How far the players are out of tune with each other, in cents. 4 to 8 is a good "
       "section; 0 is a sound no section makes."},
      {"eq_63",
       "Equalizer: the weight of the deep bass, below about 90 Hz. 0 leaves it untouched."},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(hint_of(name), text) << name;
}

}  // namespace
}  // namespace melvark::live
