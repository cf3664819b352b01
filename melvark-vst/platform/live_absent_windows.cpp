// The live services the plug-in never uses inside a host (sound devices, MIDI ports, the OSC
// link's sockets), for a Windows build whose platform layer does not yet carry them: each one
// answers that it is absent, so the hosted application starts without them as it would on a
// machine without a sound card, MIDI ports or network. Built only while
// melvark/platform/udp_windows.cpp is missing (melvark-vst/windows.cmake); the Windows services
// themselves replace this file.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "melvark/platform/audio_device.h"
#include "melvark/platform/audio_time.h"
#include "melvark/platform/midi_ports.h"
#include "melvark/platform/udp.h"

namespace melvark::platform {

namespace {

constexpr const char* kNoSound = "this build of the plug-in plays only into its host";
constexpr const char* kNoNetwork = "this build of the plug-in has no network link";

class NoAudio final : public AudioSystem {
 public:
  TimeSource& time() override { return real_time(); }
  DeviceResult<SharedFormat> shared_format() override { return none(); }
  DeviceResult<std::unique_ptr<AudioStream>> play_shared(const SharedFormat&, double, RenderCallback,
                                                         ErrorCallback) override {
    return none();
  }
  DeviceResult<ExclusiveDevice> exclusive_device() override { return none(); }
  std::optional<PcmFormat> finest(uint32_t) override { return std::nullopt; }
  DeviceResult<std::unique_ptr<ExclusiveStream>> open_exclusive(uint32_t) override { return none(); }
  std::unique_ptr<VolumeControl> volume(const std::string&) override { return nullptr; }

 private:
  static DeviceError none() { return {DeviceFault::Other, kNoSound}; }
};

}  // namespace

std::unique_ptr<AudioSystem> alsa_audio() { return std::make_unique<NoAudio>(); }

std::vector<std::string> midi_input_ports() { return {}; }
std::vector<std::string> midi_output_ports() { return {}; }
Result<std::unique_ptr<MidiInput>> open_midi_input(const std::string& name, MidiHandler) {
  return fail(fmt::format("no MIDI port '{}': {}", name, kNoSound));
}
Result<std::unique_ptr<MidiOutput>> open_midi_output(const std::string& name) {
  return fail(fmt::format("no MIDI port '{}': {}", name, kNoSound));
}
std::string_view port_base_name(std::string_view name) { return name; }

Result<UdpSocket> UdpSocket::bind_loopback(uint16_t, bool* in_use) {
  if (in_use) *in_use = false;
  return fail(kNoNetwork);
}
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}
UdpSocket::~UdpSocket() = default;
Status UdpSocket::block_forever() { return fail(kNoNetwork); }
Status UdpSocket::receive_timeout(std::chrono::microseconds) { return fail(kNoNetwork); }
Result<uint16_t> UdpSocket::local_port() const { return fail(kNoNetwork); }
Result<UdpSocket> UdpSocket::clone() const { return fail(kNoNetwork); }
Result<std::size_t> UdpSocket::receive(std::span<uint8_t>, UdpAddress&) { return fail(kNoNetwork); }
bool UdpSocket::wait_readable(std::chrono::milliseconds) { return false; }
bool UdpSocket::send_to(std::span<const uint8_t>, const UdpAddress&) { return false; }
void UdpSocket::shut_down() {}
SenderOwner udp_sender_owner(const UdpAddress&) { return SenderOwner::kUnknown; }
bool SameUserSenders::allowed(const UdpAddress&) { return false; }

}  // namespace melvark::platform
