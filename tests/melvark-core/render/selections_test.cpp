/*
 * Checks the three lists of named sound choices (piano, style, space) and their traffic with
 * Params. Text is reduced by plain and looked up by find; values turns the choice into one value
 * for each parameter the list owns, and apply writes them into a Params. current goes the other
 * way and names the choice a Params matches, or gives null when it is custom. The tests follow
 * that path, so a change to a list's contents shows up in the name, count and value checks.
 */
#include "melvark-core/render/selections.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "melvark-core/base/params.h"

namespace melvark {
namespace {

// The name must be in the parameter table: the index is dereferenced without a check.
double default_of(std::string_view name) { return kParamTable[*Params::index(name)].default_value; }

std::vector<std::string_view> names_of(const Selector& list) {
  std::vector<std::string_view> out;
  for (const Selection& c : list.choices) out.push_back(c.name);
  return out;
}

TEST(Selections, ThreeListsWithTheirKeysAndChoices) {
  using V = std::vector<std::string_view>;
  const auto& lists = selections::all();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0]->name, "Piano");
  EXPECT_EQ(lists[1]->name, "Style");
  EXPECT_EQ(lists[2]->name, "Space");
  // Starting from a std::string makes each + append to text, so this pins the keys and their order
  // together.
  EXPECT_EQ(std::string() + lists[0]->key + lists[1]->key + lists[2]->key, "iya");
  EXPECT_EQ(names_of(selections::piano()),
            (V{"Grand", "Concert Grand", "Baby Grand", "Upright", "Small Upright"}));
  EXPECT_EQ(names_of(selections::style()),
            (V{"Natural", "Classical", "Warm", "Bright", "Pop", "Rock", "Jazz", "Cinematic",
               "New Age", "Felt", "Worn", "Honky-tonk"}));
  EXPECT_EQ(names_of(selections::space()),
            (V{"Dry", "Close", "Player Perspective", "Living Room", "Studio", "Pop Plate",
               "Jazz Club", "Chamber Hall", "Concert Hall", "Scoring Stage", "Cathedral",
               "Cavern"}));
  for (const Selector* list : lists) {
    EXPECT_EQ(list->owned.front(), list->level_param) << list->name;
    // Adding a parameter to a list, or taking one away, has to change its count here too. The
    // level parameter stands first among those owned.
    EXPECT_EQ(list->owned.size(), list->name == "Piano" ? 17u : list->name == "Style" ? 56u : 16u);
  }
}

TEST(Selections, PlainKeepsLettersAndDigitsInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"Honky-tonk", "honkytonk"},
      {"CONCERT-GRAND", "concertgrand"},
      {"concert grand", "concertgrand"},
      {"  Room 2, take_3! ", "room2take3"},
      {"", ""},
      {"\xC3\x89t\xC3\xA9 \xE2\x80\x93 \xC3\x87" "a", "\xC3\xA9t\xC3\xA9\xC3\xA7" "a"},  // Été – Ça
      {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89"},                                  // ΣΩ -> σω
      {"a\xC2\xA0" "b", "ab"},                                                    // no-break space
      {"\xC4\xB0", "i\xCC\x87"},  // capital I with dot lowers to two characters
      {"x\xFFy\xC3", "xy"},       // broken UTF-8 is left out
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(selections::plain(in), want) << in;
}

TEST(Selections, FindIgnoresCaseSpacesAndPunctuation) {
  struct Case {
    const Selector& list;
    const char* asked;
    const char* found;  // nullptr: nothing
  };
  // The whole name has to match, so "Small Uprights" finds nothing, and a list looks among its own
  // choices, so "Grand" is unknown to Space. Empty text finds nothing either.
  const Case cases[] = {
      {selections::piano(), "small upright", "Small Upright"},
      {selections::piano(), "Small-Upright", "Small Upright"},
      {selections::piano(), "SMALLUPRIGHT", "Small Upright"},
      {selections::piano(), "Small Uprights", nullptr},
      {selections::piano(), "concert grand", "Concert Grand"},
      {selections::piano(), "CONCERT-GRAND", "Concert Grand"},
      {selections::piano(), "concertgrand", "Concert Grand"},
      {selections::style(), "honkytonk", "Honky-tonk"},
      {selections::style(), "Honky-tonk", "Honky-tonk"},
      {selections::style(), "new_age", "New Age"},
      {selections::space(), "player perspective", "Player Perspective"},
      {selections::space(), "Grand", nullptr},
      {selections::space(), "", nullptr},
  };
  for (const Case& c : cases) {
    const Selection* got = c.list.find(c.asked);
    if (c.found) {
      // Fatal, since the name is read through the pointer next.
      ASSERT_NE(got, nullptr) << c.asked;
      EXPECT_EQ(got->name, c.found);
    } else {
      EXPECT_EQ(got, nullptr) << c.asked;
    }
  }
}

TEST(Selections, ValuesCoverEveryOwnedParameterInOrder) {
  const Selector& space = selections::space();
  const auto values = space.values(*space.find("Close"));
  ASSERT_EQ(values.size(), space.owned.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].first, space.owned[i]);
  // A name missing from the values is reported as a failure here; the 0.0 just lets the test carry
  // on.
  auto value = [&](std::string_view name) {
    for (const auto& [n, v] : values)
      if (n == name) return v;
    ADD_FAILURE() << name;
    return 0.0;
  };
  // Own values, the Ambience reverb type's six settings, the level, defaults elsewhere.
  EXPECT_EQ(value("space_level"), 0.1);
  EXPECT_EQ(value("mic_inside"), 0.6);
  EXPECT_EQ(value("mic_side"), 0.7);
  EXPECT_EQ(value("reverb_amount"), 0.15);
  EXPECT_EQ(value("reverb_decay"), 0.4);
  EXPECT_EQ(value("reverb_size"), 0.35);
  EXPECT_EQ(value("reverb_predelay"), 0.0);
  EXPECT_EQ(value("reverb_brightness"), 0.6);
  EXPECT_EQ(value("reverb_character"), 1.0);
  for (const char* name : {"mic_player", "mic_ambient", "mic_width", "stereo_low", "presence",
                           "stereo_spread", "width"})
    EXPECT_EQ(value(name), default_of(name)) << name;
}

TEST(Selections, ApplySetsTheWholeListBackToTheChoice) {
  // A piano with a character of its own goes back to the plain measured grand.
  Params p;
  // Taking the maximum from the table keeps the value in range whatever the range is.
  ASSERT_TRUE(p.set("seed", kParamTable[*Params::index("seed")].max));
  ASSERT_TRUE(p.set("character", kParamTable[*Params::index("character")].max));
  ASSERT_TRUE(p.set("size", 1.2));
  ASSERT_TRUE(p.set("piano_level", 2.0));
  ASSERT_TRUE(p.set("tone", 0.7));  // not a Piano parameter: stays
  selections::piano().apply(*selections::piano().find("Grand"), p);
  // A choice names few values of its own; the rest of the owned parameters must fall back to their
  // defaults, or traces of the previous piano would stay audible.
  for (std::string_view name : selections::piano().owned)
    EXPECT_EQ(p.get(name), name == "piano_level" ? 0.0 : default_of(name)) << name;
  EXPECT_EQ(p.get("tone"), 0.7);

  // Cavern's own amount overrides its reverb type's; the rest comes from the type.
  selections::space().apply(*selections::space().find("Cavern"), p);
  EXPECT_EQ(p.get("reverb_amount"), 0.5);
  EXPECT_EQ(p.get("reverb_decay"), 7.0);
  EXPECT_EQ(p.get("reverb_size"), 1.0);
  EXPECT_EQ(p.get("reverb_predelay"), 50.0);
  EXPECT_EQ(p.get("reverb_brightness"), 0.3);
  EXPECT_EQ(p.get("reverb_character"), 28.0);
  EXPECT_EQ(p.get("space_level"), -4.5);
  EXPECT_EQ(p.get("mic_ambient"), 0.9);

  // Dry puts every reverb setting back to its default: no room.
  selections::space().apply(*selections::space().find("Dry"), p);
  // Cavern was applied just before, so any setting that Dry failed to write would still hold
  // Cavern's value.
  for (const char* name : {"reverb_amount", "reverb_decay", "reverb_size", "reverb_predelay",
                           "reverb_brightness", "reverb_character", "mic_ambient"})
    EXPECT_EQ(p.get(name), default_of(name)) << name;
  EXPECT_EQ(p.get("reverb_amount"), 0.0);
}

TEST(Selections, CurrentNamesEveryChoiceJustApplied) {
  for (const Selector* list : selections::all()) {
    for (const Selection& choice : list->choices) {
      Params p;
      // Start from another choice so that leftovers would show.
      list->apply(list->choices.back(), p);
      list->apply(choice, p);
      // This also demands that no two choices of a list agree in everything current compares, as
      // one of them would then be reported under the other's name.
      const Selection* now = list->current(p);
      ASSERT_NE(now, nullptr) << choice.name;
      EXPECT_EQ(now->name, choice.name);
    }
  }
}

TEST(Selections, CurrentComparesWithinATolerance) {
  const Selector& space = selections::space();
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas can't capture; that is why the Studio cases fetch
    // the list again instead of using the local one.
    void (*edit)(Params&);
    const char* expected;  // nullptr: custom
  };
  // Two things are left out of the comparison: the list's level, and the other reverb settings
  // while reverb_amount is 0. With the reverb on, as in Studio, a moved decay makes the sound
  // custom.
  const Case cases[] = {
      {"defaults", [](Params&) {}, "Dry"},
      {"reverb decay with the reverb off", [](Params& p) { (void)p.set("reverb_decay", 5.0); },
       "Dry"},
      {"reverb character with the reverb off",
       [](Params& p) { (void)p.set("reverb_character", 3.0); }, "Dry"},
      {"space level only", [](Params& p) { (void)p.set("space_level", 3.0); }, "Dry"},
      {"reverb on", [](Params& p) { (void)p.set("reverb_amount", 0.2); }, nullptr},
      {"a microphone moved", [](Params& p) { (void)p.set("mic_width", 1.1); }, nullptr},
      {"studio within 1e-9",
       [](Params& p) {
         // 0.5000000001 is 1e-10 away from 0.5 and still counts as Studio; the 0.501 of the next
         // case is 1e-3 away and does not.
         selections::space().apply(*selections::space().find("Studio"), p);
         (void)p.set("mic_side", 0.5000000001);
       },
       "Studio"},
      {"studio moved",
       [](Params& p) {
         selections::space().apply(*selections::space().find("Studio"), p);
         (void)p.set("mic_side", 0.501);
       },
       nullptr},
      {"studio at another level",
       [](Params& p) {
         selections::space().apply(*selections::space().find("Studio"), p);
         (void)p.set("space_level", 6.0);
       },
       "Studio"},
      {"studio with its reverb decay moved",
       [](Params& p) {
         selections::space().apply(*selections::space().find("Studio"), p);
         (void)p.set("reverb_decay", 1.0);
       },
       nullptr},
      {"studio through the alias room",
       [](Params& p) {
         // The alias writes the reverb amount, which is compared, so the result is custom.
         selections::space().apply(*selections::space().find("Studio"), p);
         (void)p.set("room", 0.3);
       },
       nullptr},
  };
  for (const Case& c : cases) {
    Params p;
    c.edit(p);
    const Selection* got = space.current(p);
    if (c.expected) {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(got->name, c.expected) << c.what;
    } else {
      // The message reads got->name, which is evaluated just when the check fails, that is when
      // got is not null.
      EXPECT_EQ(got, nullptr) << c.what << ": " << got->name;
    }
  }
}

TEST(Selections, CurrentLooksAtPlainValuesNotCurves) {
  Params p;
  // The curve holds 0.1 at its eight points but leaves the plain value of hardness alone, so the
  // style still reads as the default one.
  ASSERT_TRUE(p.set_curve("hardness", {0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}));
  const Selection* got = selections::style().current(p);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name, "Natural");
}

}  // namespace
}  // namespace melvark
