/*
 * Reads OSC messages into Ask values and handles the particulars of a render request. read_ask
 * matches the address, checks and clamps the arguments, and returns a default Ask for an unknown
 * address or arguments that do not fit; it carries nothing out. A Render ask keeps its arguments
 * whole, in the form render_ask takes. The resulting RenderAsk sends answers to its reply address,
 * and check_render_output decides whether a target file may be written.
 */
#include "melvark/live/osc_asks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "melvark-core/cast.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/live/osc_replies.h"

namespace melvark {

namespace {

using osc::Arg;

// A number is an Int, or a Float that is finite.
bool is_number(const Arg& a) {
  return a.kind == Arg::Kind::Int || (a.kind == Arg::Kind::Float && std::isfinite(a.f));
}

// Its integer value: the Int, or the Float rounded half away from zero, saturated.
int64_t integer_of(const Arg& a) {
  if (a.kind == Arg::Kind::Int) return a.i;
  return saturate_cast<int64_t>(std::round(static_cast<double>(a.f)));
}

// The value unrounded.
double raw_of(const Arg& a) { return a.kind == Arg::Kind::Int ? a.i : static_cast<double>(a.f); }

// The integer values of the arguments from the first on, up to the first that is no number.
std::vector<int64_t> leading_numbers(std::span<const Arg> args) {
  std::vector<int64_t> out;
  for (const Arg& a : args) {
    // Stopping here instead of skipping keeps n[i] the value of args[i], which read_ask relies on
    // when it looks up a channel by position.
    if (!is_number(a)) break;
    out.push_back(integer_of(a));
  }
  return out;
}

std::optional<double> raw_at(std::span<const Arg> args, std::size_t i) {
  if (i >= args.size() || !is_number(args[i])) return std::nullopt;
  return raw_of(args[i]);
}

bool text_at(std::span<const Arg> args, std::size_t i) {
  return i < args.size() && args[i].kind == Arg::Kind::Str;
}

uint8_t byte_0_127(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 127)); }

// A channel 1..16 as its index 0..15; channel 1 when missing.
uint8_t channel_at(const std::vector<int64_t>& n, std::size_t i) {
  // Clamping comes before the subtraction, so 0 gives index 0 and not a wrapped 255, and 20 gives
  // 15.
  if (i >= n.size()) return 0;
  return static_cast<uint8_t>(std::clamp<int64_t>(n[i], 1, 16) - 1);
}

float level_clamped(double db) { return static_cast<float>(std::clamp(db, -60.0, 12.0)); }

Ask midi_ask(uint8_t status, uint8_t d1, uint8_t d2, uint8_t channel) {
  Ask a;
  a.kind = Ask::Kind::Midi;
  a.midi = {status, d1, d2};
  a.channel = channel;
  return a;
}

Ask of_kind(Ask::Kind kind) {
  Ask a;
  a.kind = kind;
  return a;
}

Ask with_args(Ask::Kind kind, const std::vector<Arg>& args) {
  Ask a;
  a.kind = kind;
  a.args = args;
  return a;
}

}  // namespace

Ask read_ask(const osc::Message& message) {
  const std::vector<Arg>& args = message.args;
  const std::vector<int64_t> n = leading_numbers(args);
  const std::string& address = message.address;

  if (address == "/mk/note_on") {
    if (n.size() < 2) return {};
    return midi_ask(0x90, byte_0_127(n[0]), byte_0_127(n[1]), channel_at(n, 2));
  }
  if (address == "/mk/note_off") {
    if (n.empty()) return {};
    return midi_ask(0x80, byte_0_127(n[0]), 0, channel_at(n, 1));
  }
  if (address == "/mk/cc") {
    if (n.size() < 2) return {};
    return midi_ask(0xB0, byte_0_127(n[0]), byte_0_127(n[1]), channel_at(n, 2));
  }
  if (address == "/mk/all_notes_off") return of_kind(Ask::Kind::AllNotesOff);
  if (address == "/mk/level") {
    // The level is taken unrounded, so -6.5 dB stays -6.5 instead of the -7 that `n` holds. The
    // channel has to be given, unlike in the note messages, where it defaults to 1.
    const std::optional<double> db = raw_at(args, 0);
    if (!db || n.size() < 2) return {};
    Ask a = of_kind(Ask::Kind::Level);
    a.level_db = level_clamped(*db);
    a.channel = channel_at(n, 1);
    return a;
  }
  if (address == "/mk/ping") return of_kind(Ask::Kind::Ping);
  if (address == "/mk/limiting") {
    if (n.empty()) return {};
    Ask a = of_kind(Ask::Kind::Limiting);
    a.on = n[0] != 0;
    return a;
  }
  if (address == "/mk/render") {
    if (!text_at(args, 0) || !text_at(args, 1)) return {};
    return with_args(Ask::Kind::Render, args);
  }
  if (address == "/mk/make_video") {
    if (!text_at(args, 0)) return {};
    return with_args(Ask::Kind::MakeVideo, args);
  }
  if (address == "/mk/cancel_video") return of_kind(Ask::Kind::CancelVideo);
  if (address == "/mk/picture_color") {
    if (!text_at(args, 0)) return {};
    return with_args(Ask::Kind::PictureColor, args);
  }
  if (address == "/mk/preset") {
    if (!text_at(args, 0)) return {};
    // The first argument is text, so `n` is empty and the numbers are read from the second one on.
    // The channel stays 0..16 as given: 1 stays 1, where a note message would store index 0.
    const std::vector<int64_t> after = leading_numbers(std::span(args).subspan(1));
    Ask a = of_kind(Ask::Kind::Preset);
    a.name = args[0].s;
    a.channel = after.empty() ? 0 : static_cast<uint8_t>(std::clamp<int64_t>(after[0], 0, 16));
    a.force = after.size() >= 2 && after[1] == 1;
    return a;
  }
  if (address == "/mk/presets") {
    Ask a = of_kind(Ask::Kind::Preset);
    a.channel = n.empty() ? 0 : static_cast<uint8_t>(std::clamp<int64_t>(n[0], 0, 16));
    return a;
  }
  if (address == "/mk/channels") {
    Ask a = of_kind(Ask::Kind::Channels);
    for (const Arg& arg : args) {
      // Skips what is no number instead of stopping there, so 1, "x", 3 gives 1 and 3. The values
      // are not clamped here.
      if (is_number(arg)) a.numbers.push_back(integer_of(arg));
    }
    return a;
  }
  if (address == "/mk/space") {
    if (!text_at(args, 0)) return {};
    Ask a = of_kind(Ask::Kind::Space);
    a.name = args[0].s;
    return a;
  }
  return {};
}

// Each field is read on its own: an argument that is missing or of the wrong type leaves the
// RenderAsk default in place and does not fail the request.
RenderAsk render_ask(std::span<const Arg> args, const UdpAddress& reply) {
  RenderAsk r;
  r.reply = reply;
  if (text_at(args, 0)) r.midi = args[0].s;
  if (text_at(args, 1)) r.output = args[1].s;
  if (args.size() > 2 && is_number(args[2])) {
    r.id = args[2].kind == Arg::Kind::Int
               ? args[2].i
               : saturate_cast<int32_t>(std::round(static_cast<double>(args[2].f)));
  }
  // A rate outside 8000..192000 is ignored, so 300000 leaves the default, whereas a level outside
  // its range is clamped: 20 dB becomes 12.
  if (const std::optional<double> rate = raw_at(args, 3);
      rate && *rate >= 8000 && *rate <= 192000) {
    r.rate = *rate;
  }
  if (const std::optional<double> level = raw_at(args, 4)) r.level_db = level_clamped(*level);
  return r;
}

void RenderAsk::answer(std::string_view word, std::string_view message) const {
  const osc::Arg args[] = {osc::Arg::integer(id), osc::Arg::text(std::string(word)),
                           osc::Arg::text(lossy_utf8(output)),
                           osc::Arg::text(std::string(message))};
  send_from_fresh_socket(osc::encode("/mk/rendered", args), reply);
}

Status check_render_output(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  std::string extension = target.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The extension is lower-cased by now, so "part.WAV" passes. A file called just ".wav" has no
  // extension for std::filesystem and is refused.
  if (extension != ".wav" || target.stem().empty()) {
    return fail("{}: a part is written only to a file whose name ends in .wav", path);
  }
  std::error_code ec;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) return fail("{}: its folder does not exist", path);
  // symlink_status does not follow links, so a link to a missing file shows up as a link and is
  // refused, not taken for a free name.
  const fs::file_status status = fs::symlink_status(target, ec);
  // Tested before `ec`, which can be set for a missing file too, and a missing file is the plain
  // good case.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return fail("{}: {}", path, ec.message());
  if (status.type() == fs::file_type::symlink) {
    return fail("{}: is a symbolic link, and a part is not written through a link", path);
  }
  const std::string not_wav =
      fmt::format("{}: is there and is not a WAV file, so it is not replaced", path);
  // Folders, devices and pipes stop here, before anything is opened; opening a pipe could block.
  if (status.type() != fs::file_type::regular) return fail(not_wav);
  std::ifstream in(target, std::ios::binary);
  char head[12] = {};
  in.read(head, sizeof head);
  const std::string_view riff(head, 4), wave(head + 8, 4);
  // The 12 bytes are a container tag, a size that is skipped, and the form. A file that is
  // shorter, empty or cannot be opened gives a smaller count and is refused.
  const bool wav = in.gcount() == 12 && (riff == "RIFF" || riff == "RF64") && wave == "WAVE";
  if (!wav) return fail(not_wav);
  return {};
}

}  // namespace melvark
