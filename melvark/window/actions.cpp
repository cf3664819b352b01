/*
 * Answers three questions about a command's kind: its name, whether it does nothing inside a
 * plug-in host, and whether it opens a box. Each answer is a lookup in a constant table, so the
 * functions share no changing state and can be called in any order.
 */
#include "melvark/window/actions.h"

#include <algorithm>

namespace melvark {
namespace {

// Indexed by the enum's value, so the order must match `ActionKind`; a missing last name would
// compile and leave an empty text.
constexpr std::array<std::string_view, kActionKinds> kNames{
    "Presets",       "SavePreset",    "MidiIn",        "OscOn",         "Output",
    "OpenFile",      "PlayStop",      "AllNotesOff",   "KeyTakeRecord", "KeyTakePlay",
    "KeyTakeLoop",   "DelayShorter",  "DelayLonger",   "ResetSlider",   "ResetSound",
    "ResetAll",      "Quit",          "Generate",      "Variation",     "Help",
    "Vary",          "Randomize",     "Undo",          "Mute",          "ReverbType",
    "VelocityCurve", "Sliders",       "SlidersStep",   "List",          "Fine",
    "DeletePreset",  "PreviousPreset", "NextPreset",   "VolumeDown",    "VolumeUp",
    "DynamicsDown",  "DynamicsUp",    "MidiOut",       "MidiOutPort",   "Render",
    "MakeVideo",     "ShowSaved",     "Record",        "EqFlat",        "CurveFlat",
    "Files",         "ClearStart",    "PlayFromStart", "Jump",          "EditSlot",
    "ToggleLayer",   "LayerSettings", "LayerEdit",     "Solo",          "MuteSlot",
    "UseRoom",       "CopyToSlot",    "Ok",            "Cancel",        "About",
    "CopyDetails",   "Compare",       "CompareSwitch"};

// Keep the size equal to the entries: a spare element would be zero, which is `Presets`.
constexpr std::array<ActionKind, 18> kHostIgnored{
    ActionKind::MidiIn,      ActionKind::OscOn,         ActionKind::Output,
    ActionKind::OpenFile,    ActionKind::PlayStop,      ActionKind::DelayShorter,
    ActionKind::DelayLonger, ActionKind::Quit,          ActionKind::MidiOut,
    ActionKind::MidiOutPort, ActionKind::Render,        ActionKind::MakeVideo,
    ActionKind::ShowSaved,   ActionKind::Record,        ActionKind::Files,
    ActionKind::ClearStart,  ActionKind::PlayFromStart, ActionKind::Jump};

}  // namespace

std::string_view action_name(ActionKind kind) {
  // PlayStop is 6 and finds the seventh name; a value of 63, one past CompareSwitch, gives "?".
  const auto at = static_cast<std::size_t>(kind);
  return at < kNames.size() ? kNames[at] : std::string_view("?");
}

bool ignored_in_host(ActionKind kind) {
  return std::find(kHostIgnored.begin(), kHostIgnored.end(), kind) != kHostIgnored.end();
}

// Independent of the host test: MidiIn is in both tables.
bool opens_box(ActionKind kind) {
  return std::find(kOpensBox.begin(), kOpensBox.end(), kind) != kOpensBox.end();
}

}  // namespace melvark
