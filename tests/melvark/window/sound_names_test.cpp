#include "melvark/window/sound_names.h"

#include <gtest/gtest.h>

#include "melvark-core/signal/dsp.h"
#include "melvark/live/sliders.h"

namespace melvark::live {
namespace {

std::array<double, 6> reverb_of(const Params& p) {
  std::array<double, 6> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p.value(kReverbSliders[i]);
  return out;
}

TEST(ReverbType, EveryTypeIsNamedBackAfterItIsPicked) {
  for (const ReverbType& t : dsp::reverb_types()) {
    Params sound;
    ASSERT_TRUE(apply_reverb_type(sound, t.name)) << t.name;
    EXPECT_EQ(reverb_of(sound), (std::array<double, 6>{t.amount, t.decay_s, t.size, t.predelay_ms,
                                                       t.brightness, t.character}))
        << t.name;
    EXPECT_EQ(reverb_type(sound), t.name);
    EXPECT_EQ(reverb_type_message(t.name), "Reverb: " + std::string(t.name) + ".");
  }
}

TEST(ReverbType, OffCustomAndTheWayBack) {
  Params sound;
  ASSERT_TRUE(apply_reverb_type(sound, "Concert Hall"));
  const Params picked = sound;

  // Amount 0 is Off whatever the other five say.
  Params off = picked;
  ASSERT_TRUE(off.set(kReverbAmount, 0.0).ok());
  EXPECT_EQ(reverb_type(off), "Off");

  // A hair of amount with a type's other values matches no type.
  Params hair = picked;
  ASSERT_TRUE(hair.set(kReverbAmount, 0.0000001).ok());
  EXPECT_EQ(reverb_type(hair), std::nullopt);

  // One quantisation step on a reverb slider turns it custom; the sound before brings it back.
  Params nudged = picked;
  ASSERT_TRUE(set_knob_to(nudged, kReverbSize, picked.value(kReverbSize) + 0.001, false));
  EXPECT_EQ(reverb_type(nudged), std::nullopt);
  EXPECT_EQ(reverb_type(picked), "Concert Hall");

  // An unknown name changes nothing.
  Params untouched = picked;
  EXPECT_FALSE(apply_reverb_type(untouched, "Cathedral of Nowhere"));
  EXPECT_EQ(untouched, picked);
}

TEST(ListNames, FollowTheSoundAndItsPicks) {
  ListNamer namer;
  Params sound;
  const ListNames plain = namer.names(sound);
  for (const std::string& name : plain) EXPECT_FALSE(name.empty());

  const Selector& space = selections::space();
  const Selection* studio = apply_list_choice(sound, space, "studio");  // found as the lists find
  ASSERT_NE(studio, nullptr);
  EXPECT_EQ(studio->name, "Studio");
  EXPECT_EQ(namer.names(sound)[2], "Studio");
  EXPECT_EQ(namer.names(sound)[0], plain[0]);  // the other lists keep their names
  EXPECT_EQ(list_choice_message(space, studio->name),
            "Space: Studio. It set Mics, Reverb & output; Undo takes it back.");
  EXPECT_EQ(list_choice_message(selections::piano(), "Upright"),
            "Piano: Upright. It set Build, Character; Undo takes it back.");

  // A slider outside every list's choices makes that list custom, and back again.
  Params off_list = sound;
  ASSERT_TRUE(set_knob_to(off_list, kMicWidth, 0.123, false));
  EXPECT_EQ(namer.names(off_list)[2], "custom");
  EXPECT_EQ(namer.names(sound)[2], "Studio");

  const Params before = sound;
  EXPECT_EQ(apply_list_choice(sound, space, "No such room"), nullptr);
  EXPECT_EQ(sound, before);
}

}  // namespace
}  // namespace melvark::live
