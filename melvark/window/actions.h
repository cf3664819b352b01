// The commands of the window, `Action`: one value per key, button, menu item or box button,
// carried out at once by the application on the window thread. The kind byte's numbering is
// part of the contract with the screen and the boxes: members are only ever added at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace melvark {

enum class ActionKind : uint8_t {
  Presets,
  SavePreset,
  MidiIn,
  OscOn,
  Output,
  OpenFile,
  PlayStop,
  AllNotesOff,
  KeyTakeRecord,
  KeyTakePlay,
  KeyTakeLoop,
  DelayShorter,
  DelayLonger,
  ResetSlider,
  ResetSound,
  ResetAll,
  Quit,
  Generate,
  Variation,
  Help,
  Vary,
  Randomize,
  Undo,
  Mute,
  ReverbType,
  VelocityCurve,
  Sliders,
  SlidersStep,
  List,
  Fine,
  DeletePreset,
  PreviousPreset,
  NextPreset,
  VolumeDown,
  VolumeUp,
  DynamicsDown,
  DynamicsUp,
  MidiOut,
  MidiOutPort,
  Render,
  MakeVideo,
  ShowSaved,
  Record,
  EqFlat,
  CurveFlat,
  Files,
  ClearStart,
  PlayFromStart,
  Jump,
  EditSlot,
  ToggleLayer,
  LayerSettings,
  LayerEdit,
  Solo,
  MuteSlot,
  UseRoom,
  CopyToSlot,
  Ok,
  Cancel,
  About,
  CopyDetails,
  Compare,
  CompareSwitch,
};

inline constexpr std::size_t kActionKinds = static_cast<std::size_t>(ActionKind::CompareSwitch) + 1;

// A change in the open layer-settings box: which row (`kind`) and by how much.
struct LayerEdit {
  uint8_t kind = 0;
  int8_t change = 0;
};

// One command. Which payload field counts depends on the kind:
//   Sliders                     level   1 Hidden, 2 Mix & touch, 3 All
//   List                        index   the Selector list: 0 Piano, 1 Style, 2 Space
//   Jump                        seconds to move the playing file by (the keys send -5 and +5)
//   EditSlot, ToggleLayer, LayerSettings, Solo, MuteSlot, UseRoom, CopyToSlot
//                               index   the slot, 0..3 for A to D
//   LayerEdit                   edit
// Every other kind carries none.
struct Action {
  ActionKind kind = ActionKind::Cancel;
  uint64_t index = 0;
  int32_t seconds = 0;
  uint8_t level = 0;
  LayerEdit edit;

  constexpr Action() = default;
  constexpr Action(ActionKind k) : kind(k) {}  // NOLINT: a bare kind is a whole action

  static constexpr Action sliders(uint8_t level) {
    Action a(ActionKind::Sliders);
    a.level = level;
    return a;
  }
  static constexpr Action list(uint64_t selector) { return indexed(ActionKind::List, selector); }
  static constexpr Action jump(int32_t seconds) {
    Action a(ActionKind::Jump);
    a.seconds = seconds;
    return a;
  }
  static constexpr Action slot(ActionKind k, uint64_t slot) { return indexed(k, slot); }
  static constexpr Action layer_edit(uint8_t kind, int8_t change) {
    Action a(ActionKind::LayerEdit);
    a.edit = {kind, change};
    return a;
  }

  friend constexpr bool operator==(const Action& a, const Action& b) {
    return a.kind == b.kind && a.index == b.index && a.seconds == b.seconds &&
           a.level == b.level && a.edit.kind == b.edit.kind && a.edit.change == b.edit.change;
  }

 private:
  static constexpr Action indexed(ActionKind k, uint64_t index) {
    Action a(k);
    a.index = index;
    return a;
  }
};

// The member's name as the code spells it ("PlayStop"), for logs and test names.
std::string_view action_name(ActionKind kind);

// Inside a plug-in host the commands that would touch the sound device, MIDI ports, OSC, the
// open MIDI file, recording, rendering, videos or quitting do nothing: the host owns those.
bool ignored_in_host(ActionKind kind);

// The members whose command is to open a box through the application's box opener.
inline constexpr std::array<ActionKind, 11> kOpensBox{
    ActionKind::Presets,   ActionKind::SavePreset,    ActionKind::MidiIn,
    ActionKind::Output,    ActionKind::OpenFile,      ActionKind::Help,
    ActionKind::ReverbType, ActionKind::VelocityCurve, ActionKind::List,
    ActionKind::Files,     ActionKind::Compare};
bool opens_box(ActionKind kind);

}  // namespace melvark
