/*
 * Fixes the facts about action kinds that other code builds on: their numbers and names, which of
 * them a plug-in host ignores, which open a box, and what the payload builders store. Several
 * tests walk from 0 to kActionKinds - 1 by casting, so they depend on kinds being numbered without
 * gaps.
 */
#include "melvark/window/actions.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace melvark {
namespace {

// The screen, the boxes and the plug-in name these kinds by number.
TEST(Actions, KindNumbersAreFixed) {
  // Numbers are written out by hand, so a kind inserted in the middle shifts the later ones and
  // fails here.
  struct Case {
    ActionKind kind;
    int number;
    const char* name;
  };
  const Case cases[] = {
      {ActionKind::Presets, 0, "Presets"},         {ActionKind::SavePreset, 1, "SavePreset"},
      {ActionKind::Output, 4, "Output"},           {ActionKind::PlayStop, 6, "PlayStop"},
      {ActionKind::Quit, 16, "Quit"},              {ActionKind::Help, 19, "Help"},
      {ActionKind::ReverbType, 24, "ReverbType"},  {ActionKind::VelocityCurve, 25, "VelocityCurve"},
      {ActionKind::List, 28, "List"},              {ActionKind::DeletePreset, 30, "DeletePreset"},
      {ActionKind::MidiOutPort, 38, "MidiOutPort"}, {ActionKind::Render, 39, "Render"},
      {ActionKind::CurveFlat, 44, "CurveFlat"},    {ActionKind::Files, 45, "Files"},
      {ActionKind::LayerEdit, 52, "LayerEdit"},    {ActionKind::Ok, 57, "Ok"},
      {ActionKind::Cancel, 58, "Cancel"},          {ActionKind::About, 59, "About"},
      {ActionKind::CopyDetails, 60, "CopyDetails"}, {ActionKind::Compare, 61, "Compare"},
      {ActionKind::CompareSwitch, 62, "CompareSwitch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), c.number) << c.name;
    EXPECT_EQ(action_name(c.kind), c.name);
  }
  // Counting starts at 0, so the last kind, 62, makes 63. A kind added at the end has to change
  // this number too.
  EXPECT_EQ(kActionKinds, 63u);
}

TEST(Actions, NamesAreUnique) {
  std::set<std::string_view> names;
  for (std::size_t k = 0; k < kActionKinds; ++k) {
    // insert reports false when the name is already there, so a name forgotten for two kinds fails
    // as well as a copied one.
    EXPECT_TRUE(names.insert(action_name(static_cast<ActionKind>(k))).second) << k;
  }
  // One past the last kind has to give a fallback name, not a read beyond the table.
  EXPECT_EQ(action_name(static_cast<ActionKind>(kActionKinds)), "?");
}

// Collected by name, so a difference prints readable words; as both sides are sets, order does not
// matter.
TEST(Actions, HostIgnoresWhatTheHostOwns) {
  std::set<std::string_view> ignored;
  for (std::size_t k = 0; k < kActionKinds; ++k) {
    if (ignored_in_host(static_cast<ActionKind>(k))) ignored.insert(action_name(static_cast<ActionKind>(k)));
  }
  const std::set<std::string_view> want{
      "MidiIn",     "OscOn",  "Output",    "OpenFile",  "PlayStop", "DelayShorter",
      "DelayLonger", "Quit",  "MidiOut",   "MidiOutPort", "Render", "MakeVideo",
      "ShowSaved",  "Record", "Files",     "ClearStart", "PlayFromStart", "Jump"};
  EXPECT_EQ(ignored, want);
}

TEST(Actions, BoxOpenersAndPayloads) {
  std::size_t openers = 0;
  // Each true adds 1.
  for (std::size_t k = 0; k < kActionKinds; ++k) openers += opens_box(static_cast<ActionKind>(k));
  EXPECT_EQ(openers, 11u);
  EXPECT_TRUE(opens_box(ActionKind::Help));
  EXPECT_FALSE(opens_box(ActionKind::About));  // About sets its box itself

  EXPECT_EQ(Action::jump(-5).seconds, -5);
  EXPECT_EQ(Action::list(2).index, 2u);
  EXPECT_EQ(Action::sliders(3).level, 3);
  EXPECT_EQ(Action::slot(ActionKind::Solo, 3).index, 3u);
  const Action edit = Action::layer_edit(2, -1);
  EXPECT_EQ(edit.edit.kind, 2);
  EXPECT_EQ(edit.edit.change, -1);
  // Payloads tell actions of one kind apart.
  EXPECT_NE(Action::jump(5), Action::jump(-5));
  // Same kind, different slot: the index takes part in the comparison.
  EXPECT_NE(Action::slot(ActionKind::EditSlot, 0), Action::slot(ActionKind::EditSlot, 1));
  EXPECT_EQ(Action(ActionKind::Undo), Action(ActionKind::Undo));
}

}  // namespace
}  // namespace melvark
