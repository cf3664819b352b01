// The OSC 1.0 wire format (Open Sound Control; every number big-endian), the one place where OSC
// bytes are read and written. `element` turns the payload of one datagram into messages;
// `encode` turns an address and arguments into the bytes of one message. Every reply, report and
// news message the system sends is built with `encode`; the system never sends bundles itself
// (`bundle` is for tests, benchmarks and peers written in C++).
//
// Decoding never fails and never reports: whatever is malformed is dropped silently. A bad
// message (bad address, unknown tag, data past the end) is dropped whole; an element that runs
// past its bundle's end drops the rest of that bundle; a message whose type tags are missing or
// malformed is kept without arguments. Bundles are opened at depths 0 to `kMaxBundleDepth`, so
// hostile nesting costs at most that much recursion.
//
// Both directions are pure functions: any thread may call them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace melvark::osc {

// One argument. Tags "i" and "h" read as Int, "f" and "d" as Float, "s" and "S" as Str; every
// other known tag (true, false, nil, impulse, array brackets, blob, char, MIDI, colour, time tag)
// reads as Skipped, which keeps the later arguments at their index.
struct Arg {
  enum class Kind : uint8_t { Int, Float, Str, Skipped };

  static Arg integer(int32_t value) { return {Kind::Int, value, 0.0f, {}}; }
  static Arg real(float value) { return {Kind::Float, 0, value, {}}; }
  static Arg text(std::string value) { return {Kind::Str, 0, 0.0f, std::move(value)}; }
  static Arg skipped() { return {Kind::Skipped, 0, 0.0f, {}}; }

  Kind kind = Kind::Skipped;
  int32_t i = 0;   // Int
  float f = 0.0f;  // Float
  std::string s;   // Str, valid UTF-8

  // Floats compare by their bits, so a NaN that went through the wire equals itself.
  friend bool operator==(const Arg& a, const Arg& b);
};

// One decoded message; it owns all its data.
struct Message {
  // The time tag in force (NTP form: upper 32 bits whole seconds since 1900-01-01 00:00 UTC,
  // lower 32 bits the fraction in units of 2^-32 s); none outside any bundle, or when no
  // enclosing bundle carries a time other than 0 or 1 (OSC's "now").
  std::optional<uint64_t> time;
  std::string address;  // never empty, begins with "/", valid UTF-8
  std::vector<Arg> args;

  friend bool operator==(const Message&, const Message&) = default;
};

// A bundle inside eight enclosing bundles yields nothing; a plain message at that depth is still
// read.
inline constexpr int kMaxBundleDepth = 7;

// Appends every message in `bytes` (a whole datagram, or one element of a bundle) to `out`, in
// the order they stand, depth first through nested bundles. `time` is the time tag in force
// (none for a whole datagram); `depth` the nesting depth of `bytes` (0 for a whole datagram).
void element(std::span<const uint8_t> bytes, std::optional<uint64_t> time,
             std::vector<Message>& out, int depth);

// The messages of one whole datagram.
std::vector<Message> decode(std::span<const uint8_t> datagram);

// The bytes of one message: the address, "," and one tag per Int ("i"), Float ("f") and Str
// ("s"), then the data; Skipped arguments are left out. Each section ends with 1 to 4 NULs.
std::vector<uint8_t> encode(std::string_view address, std::span<const Arg> args);
inline std::vector<uint8_t> encode(std::string_view address, std::initializer_list<Arg> args) {
  return encode(address, std::span<const Arg>(args.begin(), args.size()));
}

// A bundle: "#bundle", the time tag, then each element with its size in front.
std::vector<uint8_t> bundle(uint64_t time, std::span<const std::vector<uint8_t>> elements);

// Seconds between 1900-01-01 (NTP's era 0) and 1970-01-01 (the Unix epoch).
inline constexpr double kNtpUnixOffsetS = 2208988800.0;

// A time tag in seconds since 1900: upper word + lower word × 2^-32.
double tag_seconds(uint64_t tag);
// The time tag of seconds since 1900, rounded to the nearest 2^-32 s; clamped to the era.
uint64_t tag_of_seconds(double seconds);
// The wall clock now, in seconds since 1900 with its fraction.
double now_ntp_seconds();

}  // namespace melvark::osc
