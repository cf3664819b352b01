// A composing program's side of the OSC link for App tests: a UDP socket on 127.0.0.1 that sends
// one message to the App and ticks the App until an answer comes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "melvark/window/app.h"
#include "melvark/osc.h"
#include "melvark/platform/udp.h"

namespace melvark::testing {

// A port that was free a moment ago.
inline uint16_t free_udp_port() {
  platform::UdpSocket s = platform::UdpSocket::bind_loopback(0).value();
  return *s.local_port();
}

class OscPeer {
 public:
  OscPeer() : socket_(platform::UdpSocket::bind_loopback(0).value()) {}

  void send(uint16_t port, const std::string& address, const std::vector<osc::Arg>& args) {
    socket_.send_to(osc::encode(address, args), platform::UdpAddress::loopback(port));
  }

  // The next answer, ticking the App meanwhile; none within `timeout`.
  std::optional<osc::Message> answer(App& app, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      app.tick();
      if (!socket_.wait_readable(std::chrono::milliseconds(5))) continue;
      std::vector<uint8_t> buffer(65536);
      platform::UdpAddress from;
      Result<std::size_t> got = socket_.receive(buffer, from);
      if (!got) continue;
      buffer.resize(*got);
      std::vector<osc::Message> messages = osc::decode(buffer);
      if (!messages.empty()) return messages.front();
    }
    return std::nullopt;
  }

  // Sends and waits for the answer.
  std::optional<osc::Message> ask(App& app, const std::string& address, const std::vector<osc::Arg>& args) {
    send(app.osc->port(), address, args);
    return answer(app);
  }

 private:
  platform::UdpSocket socket_;
};

// The texts of a message's arguments ("" for a number), for comparing whole answers.
inline std::vector<std::string> texts(const osc::Message& m) {
  std::vector<std::string> out;
  for (const osc::Arg& a : m.args) out.push_back(a.kind == osc::Arg::Kind::Str ? a.s : std::string());
  return out;
}

// A Standard MIDI File of one track at 120 beats a minute: key 60 from 0 s to `seconds`.
inline std::vector<uint8_t> one_note_file(double seconds = 0.5) {
  const uint32_t ticks = static_cast<uint32_t>(seconds * 960);  // 480 a beat, two beats a second
  std::vector<uint8_t> track = {0x00, 0x90, 60, 100};
  // The delta time as a variable-length number.
  std::vector<uint8_t> delta;
  uint32_t v = ticks;
  delta.insert(delta.begin(), static_cast<uint8_t>(v & 0x7F));
  while (v >>= 7) delta.insert(delta.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
  track.insert(track.end(), delta.begin(), delta.end());
  for (uint8_t b : {0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}) track.push_back(b);
  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
  const uint32_t n = static_cast<uint32_t>(track.size());
  for (int shift : {24, 16, 8, 0}) file.push_back(static_cast<uint8_t>(n >> shift));
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

}  // namespace melvark::testing
