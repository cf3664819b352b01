// The vocabulary of the OSC link: every address it accepts, how each one's arguments are read,
// clamped and checked, and the `Ask` a received message turns into. Every address begins with
// "/mk/" and is matched exactly, case and all.
//
//   "/mk/note_on"  key, velocity 0..127, channel 1..16   a note on, to the player or the route
//   "/mk/note_off" key, channel                          a note off
//   "/mk/cc"       controller, value, channel            a control change
//   "/mk/all_notes_off"                                  silence everything
//   "/mk/level"    dB (-60..12), channel                 a channel's level
//   "/mk/ping"     anything                              answered "/mk/pong" 11, name, the same
//   "/mk/limiting" 1 or 0                                the limiting report on or off
//   "/mk/render" "/mk/make_video" "/mk/cancel_video" "/mk/preset" "/mk/presets" "/mk/channels"
//   "/mk/space"                                          asks for the window application
//   "/mk/picture_color" path                             a picture's vivid colour
//
// Reading never fails: a message that names no accepted address, or lacks a required argument,
// is `Ignored`; numbers out of range are clamped, never refused.
//
// Asks for the window application wait in bounded queues (`AskQueue`), so a peer that floods the
// link cannot make the program grow: a full queue refuses the ask, and the receive loop counts it
// as dropped.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark-core/result.h"
#include "melvark/osc.h"
#include "melvark/platform/udp.h"

namespace melvark {

using platform::UdpAddress;

// What one received message asks for.
struct Ask {
  enum class Kind : uint8_t {
    Midi,  // `midi`, `channel`
    AllNotesOff,
    Ping,       // the message's own arguments are echoed
    MakeVideo,  // `args`
    CancelVideo,
    PictureColor,  // `args`
    Render,        // `args`
    Level,         // `level_db`, `channel`
    Preset,        // `name` (none: the list is asked for), `channel` 0..16, `force`
    Channels,      // `numbers`
    Space,         // `name`
    Limiting,      // `on`
    Ignored,
  };

  Kind kind = Kind::Ignored;
  std::array<uint8_t, 3> midi{};  // status (0x90, 0x80 or 0xB0, channel 0), data 1, data 2
  uint8_t channel = 0;            // MIDI channel index 0..15; for Preset 0 (all) or 1..16
  float level_db = 0.0f;
  std::optional<std::string> name;
  bool force = false;
  bool on = false;
  std::vector<int64_t> numbers;
  std::vector<osc::Arg> args;
};

// Reads one message by the address table.
Ask read_ask(const osc::Message& message);

// A part of a song to render to an audio file, for the window application.
struct RenderAsk {
  int32_t id = 0;                 // argument 3 when it is a number, else 0
  std::string midi;               // argument 1
  std::string output;             // argument 2
  std::optional<double> rate;     // argument 4 when it lies in 8000..192000
  std::optional<float> level_db;  // argument 5, clamped to -60..12
  UdpAddress reply;

  // Sends "/mk/rendered" id, word, output path, message from a fresh socket on 127.0.0.1 to
  // `reply`. The words: "done", "error", "busy". Nothing is reported when it cannot be sent.
  void answer(std::string_view word, std::string_view message) const;
};
// The record of a "/mk/render" ask's arguments.
RenderAsk render_ask(std::span<const osc::Arg> args, const UdpAddress& reply);

// Whether a part render may write `path`. Anyone on this machine can send the ask, so the output
// is held to what a render of ours makes: a path ending in ".wav" (any case), in a folder that
// exists, that is not a symbolic link (the file is replaced through a part file and a rename, so
// a link would be replaced rather than followed), and that is not an existing file other than a
// WAV file. The refusal names the path.
Status check_render_output(const std::string& path);

// Make or cancel a song video.
struct VideoAsk {
  std::vector<osc::Arg> args;  // "/mk/make_video": every argument, the MIDI path first
  bool cancel = false;         // "/mk/cancel_video"
  UdpAddress reply;            // the video news goes there
};

// Choose a preset, or list them.
struct PresetAsk {
  std::optional<std::string> name;  // none: "/mk/presets"
  uint8_t channel = 0;              // 0: the whole program; 1..16: the layer on that channel
  bool force = false;               // choose it even over unsaved changes
  UdpAddress reply;
};

// Assign MIDI channels to the layers: every number of the message, rounded, not clamped.
struct ChannelsAsk {
  std::vector<int64_t> channels;
  UdpAddress reply;
};

// Choose the room from the Space list.
struct SpaceAsk {
  std::string name;
  UdpAddress reply;
};

// A bounded queue of asks between the receive loop and the window application's tick. Its lock
// is held only to put or take one ask.
template <class T>
class AskQueue {
 public:
  // Sixty-four asks of one kind: the window takes one of each kind per frame (five a second at
  // its slowest), while a peer asks a few at a time.
  static constexpr std::size_t kCapacity = 64;

  // False when the queue is full: the ask is dropped.
  bool push(T ask) {
    std::lock_guard lock(mutex_);
    if (items_.size() >= kCapacity) return false;
    items_.push_back(std::move(ask));
    return true;
  }
  // The oldest ask, without waiting.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T ask = std::move(items_.front());
    items_.pop_front();
    return ask;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
};

// The five queues of asks for the window application.
struct AskQueues {
  AskQueue<VideoAsk> video;
  AskQueue<RenderAsk> render;
  AskQueue<PresetAsk> preset;
  AskQueue<ChannelsAsk> channels;
  AskQueue<SpaceAsk> space;
};

}  // namespace melvark
