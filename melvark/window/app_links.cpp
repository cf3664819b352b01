// The window application's links to the outside: the MIDI input port, MIDI out with its thru
// port, and the OSC link, with the once-a-second port check that reopens what went away.
//
// Index
//   MIDI input        connect_midi, reconnect_midi, the input half of the port check
//   MIDI out, thru    set_midi_out, choose_midi_out, reopen_midi_out, midi_out_connected,
//                     set_thru, thru_send, the output half of the port check
//   OSC               try_osc, listen_osc, osc_now, route_osc
//
// ALSA renumbers a port ("Keys 20:0" becomes "Keys 24:0") when its device is plugged in again,
// so the port check compares names without the trailing numbers.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "melvark-core/formats/utf8.h"
#include "melvark/window/app.h"
#include "melvark/window/dialogs.h"
#include "melvark/live/midi_out.h"
#include "melvark/platform/midi_ports.h"

namespace melvark {
namespace {

constexpr auto kOneSecond = std::chrono::seconds(1);
constexpr uint16_t kDefaultOscPort = 9325;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The same port: names equal without ALSA's trailing numbers, ASCII letters in any case.
bool same_port(std::string_view a, std::string_view b) {
  a = platform::port_base_name(a);
  b = platform::port_base_name(b);
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool port_listed(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_port(n, name); });
}

std::string trimmed_lower(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return lower_case(text.substr(first, last - first + 1));
}

// The keyboard is the very port MIDI out plays: what it sends must not come back to it.
bool keyboard_loops(const App& app) {
  if (!app.midi_input) return false;
  const std::string out = trimmed_lower(app.midi_out_port);
  return !out.empty() && out == trimmed_lower(app.midi_input->name);
}

// Sustain off and all notes off on every channel, so nothing stays held on the port.
void silence_port(Port& port) {
  for (uint8_t channel = 0; channel < 16; ++channel) {
    const uint8_t status = static_cast<uint8_t>(0xB0 | channel);
    const uint8_t sustain_off[] = {status, 64, 0};
    const uint8_t all_off[] = {status, 123, 0};
    port.send_raw(sustain_off);
    port.send_raw(all_off);
  }
}

// The port of a MIDI-out sender: closing it releases every channel first, whatever the sender
// held, so nothing hangs on the outside instrument.
class ReleasingPort final : public Port {
 public:
  explicit ReleasingPort(std::unique_ptr<Port> port) : port_(std::move(port)) {}
  ~ReleasingPort() override { silence_port(*port_); }
  bool send_raw(std::span<const uint8_t> bytes) override { return port_->send_raw(bytes); }

 private:
  std::unique_ptr<Port> port_;
};

// The chosen MIDI out port without ALSA's numbers, so that a renumbered port still matches.
std::string out_part(const App& app) { return std::string(platform::port_base_name(app.midi_out_port)); }

}  // namespace

namespace live {

// Prints the port's failure and gives the status line that names the port.
std::string cannot_send(std::string_view port, std::string_view error) {
  std::fprintf(stderr, "MIDI out %.*s: %.*s\n", static_cast<int>(port.size()), port.data(),
               static_cast<int>(error.size()), error.data());
  return fmt::format("MIDI out can't open “{}”: it may be in use by another program.", port);
}


}  // namespace live

// ---- MIDI input -------------------------------------------------------------------------------

void App::connect_midi(const std::string& name) {
  midi_input.reset();
  // A full name carries numbers that change on replug; its part before them finds the port.
  Result<MidiConnection> connected = connect_midi_thru(*player, platform::port_base_name(name), thru);
  if (!connected) {
    status = connected.error();
    return;
  }
  status = fmt::format("Listening to {}.", connected->name);
  load_touch(connected->name);
  midi_input = std::move(connected).value();
  wanted_input.reset();
  const bool loops = keyboard_loops(*this);
  std::lock_guard lock(thru->mutex);
  thru->on = !loops;
}

void App::reconnect_midi(const std::string& name, const std::vector<std::string>& ports_now) {
  if (port_listed(ports_now, name)) {
    connect_midi(name);
    return;
  }
  wanted_input = name;
  say(fmt::format(
      "The MIDI port “{}” isn't connected. Corvane listens to it as soon as it's there, or choose "
      "another.",
      name));
}

void App::check_ports(SteadyClock::time_point at) {
  if (!(midi_input || wanted_input || midi_out_on) || at < port_check_at) return;
  port_check_at = at + kOneSecond;

  if (midi_input || wanted_input) {
    const std::vector<std::string> inputs = midi_ports();
    if (midi_input && !port_listed(inputs, midi_input->name)) {
      std::string name = midi_input->name;
      midi_input.reset();
      status = fmt::format(
          "The MIDI port “{}” is disconnected. Corvane listens to it again as soon as it's back.", name);
      wanted_input = std::move(name);
    } else if (!midi_input && wanted_input && port_listed(inputs, *wanted_input)) {
      connect_midi(*wanted_input);
      if (midi_input) status = fmt::format("Listening to {} again.", midi_input->name);
    }
  }

  if (!midi_out_on) return;
  const bool connected = midi_out_connected();
  if (!midi_out_lost && !connected) {
    midi_out_lost = true;
    status = fmt::format(
        "The MIDI out port “{}” is disconnected. Corvane sends to it again as soon as it's back.",
        midi_out_port);
  } else if (midi_out_lost && connected) {
    Result<std::string> reopened = reopen_midi_out();
    if (reopened) {
      midi_out_lost = false;
      status = fmt::format("MIDI out: sending to {} again.", *reopened);
    } else {
      status = live::cannot_send(midi_out_port, reopened.error());
    }
  }
}

// ---- MIDI out and thru ------------------------------------------------------------------------

bool App::midi_out_connected() const {
  const std::string wanted = lower_case(out_part(*this));
  if (wanted.empty()) return false;
  for (const std::string& port : out_ports()) {
    if (lower_case(platform::port_base_name(port)).find(wanted) != std::string::npos) return true;
  }
  return false;
}

void App::choose_midi_out() {
  const std::vector<std::string> listed = out_ports();
  if (listed.empty()) {
    status = platform::no_output_port_text();
    return;
  }
  // The port chosen before, by its whole name; else the first port that holds its name without
  // ALSA's numbers, so a renumbered port is still the one preselected.
  const std::string whole = lower_case(midi_out_port);
  const std::string wanted = lower_case(out_part(*this));
  const auto named = [&](auto&& match) {
    return static_cast<std::size_t>(std::find_if(listed.begin(), listed.end(), match) - listed.begin());
  };
  std::size_t selected = named([&](const std::string& port) { return lower_case(port) == whole; });
  if (selected == listed.size()) {
    selected = wanted.empty() ? 0 : named([&](const std::string& port) {
      return lower_case(port).find(wanted) != std::string::npos;
    });
  }
  if (selected == listed.size()) selected = 0;

  ListBox box;
  box.title = "MIDI out\nChoose the port that plays the notes while Corvane is silent.";
  box.kind = ListKind::MidiOutPorts;
  box.selected = selected;
  for (const std::string& port : listed) box.rows.emplace_back(port, port);
  dialog = std::move(box);
}

PositionFn App::file_position() const {
  // Runs on the sender thread: it reads only the shared flag, the transport and the clock.
  return [live = midi_out_live, transport = file->transport]() -> std::optional<double> {
    if (!live->load() || !transport || transport->done()) return std::nullopt;
    return transport->position();
  };
}

bool App::start_sender(Connected connected) {
  if (!file->out_song) {
    Result<Song> song = Song::load(file->path);
    if (song) file->out_song = std::move(song).value();
  }
  if (!file->out_song) return false;
  file->sender.reset();  // silences the old port before the new sender starts
  auto port = std::make_unique<ReleasingPort>(std::move(connected.port));
  file->sender = Sender::start(*file->out_song, std::make_unique<Shaped>(std::move(port), player->velocities),
                               file_position());
  file->sender_port = connected.name;
  return true;
}

void App::set_midi_out(bool on) {
  if (on == midi_out_on) return;
  if (!file) {
    if (!osc) {
      status =
          "MIDI out sends a file's notes, or what comes in by OSC, to the MIDI port. Open a MIDI file "
          "first, or let Corvane listen for OSC.";
      return;
    }
    if (on) {
      Result<Connected> connected = connect(out_part(*this));
      if (!connected) {
        status = live::cannot_send(midi_out_port, connected.error());
        return;
      }
      const std::string name = connected->name;
      osc->route(std::make_unique<Shaped>(std::move(connected->port), player->velocities));
      player->panic();
      status = fmt::format(
          "MIDI out: what comes in by OSC plays on {}. Corvane is silent meanwhile; a slot, or MIDI "
          "out again, brings it back.",
          name);
    } else {
      osc->route(nullptr);
      status = "MIDI out is off.";
    }
    midi_out_on = on;
    midi_out_live->store(on);
    player->stats->mute.store(on || muted);
    return;
  }

  if (on && !(file->sender && file->sender_port == midi_out_port)) {
    Result<Connected> connected = connect(out_part(*this));
    if (!connected) {
      status = live::cannot_send(midi_out_port, connected.error());
      return;
    }
    // Without notes to send the new connection simply closes again.
    if (!start_sender(std::move(connected).value())) return;
  }

  midi_out_on = on;
  midi_out_live->store(on);
  if (file->transport) {
    file->transport->set_plays(!on);
    const double target = file->start_s ? *file->start_s : file->transport->position();
    file->transport->seek(std::clamp(target, 0.0, file->transport->length()));
  }
  const std::string port = file->sender ? file->sender_port : "the MIDI port";
  if (!on) {
    status = "MIDI out is off.";
  } else if (!file->transport || file->transport->done()) {
    status = fmt::format(
        "MIDI out: Play plays the file on {}. Corvane is silent meanwhile; a slot, or MIDI out "
        "again, brings it back.",
        port);
  } else {
    status = fmt::format(
        "MIDI out: the file plays on {}. Corvane is silent meanwhile; a slot, or MIDI out again, "
        "brings it back.",
        port);
  }
  player->stats->mute.store(on || muted);
  route_osc(on);
}

Result<std::string> App::reopen_midi_out() {
  Result<Connected> connected = connect(out_part(*this));
  if (!connected) return std::move(connected).take_error();
  const std::string name = connected->name;
  if (!file) {
    if (osc) osc->route(std::make_unique<Shaped>(std::move(connected->port), player->velocities));
    set_thru(true);
    return name;
  }
  if (!start_sender(std::move(connected).value())) return fail("the file has no notes to send");
  route_osc(true);
  set_thru(true);
  return name;
}

void App::set_thru(bool on) {
  thru_on = on;
  const bool loops = keyboard_loops(*this);
  std::lock_guard lock(thru->mutex);
  // Whatever plays through the port is released before it closes, OSC link or not: a note held
  // from the keyboard would otherwise hang on the outside instrument.
  if (std::unique_ptr<Port> old = std::move(thru->port)) silence_port(*old);
  if (!on) return;
  Result<Connected> connected = connect(out_part(*this));
  if (!connected) {
    status = fmt::format("{} Your keyboard can't play there too: {}.", status,
                         without_full_stops(connected.error()));
    return;
  }
  thru->port = std::move(connected->port);
  thru->on = !loops;
  if (loops) {
    status = fmt::format(
        "{} The screen's keyboard plays there too; what comes in on MIDI in isn't sent back out to "
        "the same port, where it would go round and round.",
        status);
  }
}

bool App::thru_send(const Message& message) {
  std::lock_guard lock(thru->mutex);
  if (!thru->port) return false;
  thru->port->send_raw(message);
  return true;
}

// ---- OSC --------------------------------------------------------------------------------------

Status App::try_osc() {
  Result<std::unique_ptr<OscIn>> opened = osc::listen(*player, osc_port, "Corvane", {pictures_});
  if (!opened) {
    osc_retry = now() + kOneSecond;
    return std::move(opened).take_error();
  }
  osc.reset();
  osc = std::move(opened).value();
  osc_retry.reset();
  if (midi_out_on) route_osc(true);
  return {};
}

void App::listen_osc() {
  osc.reset();
  osc_retry.reset();
  if (osc_port == 0 || output == OutputMode::Host) return;
  if (Status opened = try_osc(); !opened) {
    status = fmt::format("OSC is off: {}. Corvane takes the port as soon as it is free.", opened.error());
  }
}

void App::osc_now() {
  if (osc) {
    status = fmt::format("OSC is listening on port {}, where Tarquel plays.", osc->port());
    return;
  }
  if (osc_port == 0) osc_port = kDefaultOscPort;
  if (Status opened = try_osc(); opened) {
    status = fmt::format("OSC is listening on port {}, where Tarquel plays.", osc_port);
  } else {
    status = fmt::format("OSC is off: {}. Corvane keeps trying, once a second.", opened.error());
  }
}

void App::route_osc(bool on) {
  if (!osc) return;
  if (!on) {
    osc->route(nullptr);
    return;
  }
  Result<Connected> connected = connect(out_part(*this));
  if (!connected) {
    say(fmt::format("What comes in by OSC can't go there: {}.", without_full_stops(connected.error())));
    return;
  }
  osc->route(std::make_unique<Shaped>(std::move(connected->port), player->velocities));
}

}  // namespace melvark
