// libFuzzer target for the OSC message and bundle decoder, and the address table that reads every
// decoded message. Any datagram must decode without a fault; every message must keep the
// decoder's promises (an address that begins with "/" and is UTF-8, a time only from a bundle)
// and survive a second trip through the encoder with its numbers and texts intact.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "melvark-core/platform/fileio.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/live/osc_asks.h"
#include "melvark/osc.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "osc_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::vector<osc::Message> messages = osc::decode(bytes);
  const bool is_bundle = size >= 8 && std::string_view(reinterpret_cast<const char*>(data), 8) ==
                                          std::string_view("#bundle\0", 8);
  if (!is_bundle && messages.size() > 1) fault("one message became several");
  for (const osc::Message& m : messages) {
    if (m.address.empty() || m.address[0] != '/') fault("an address without its slash");
    if (!valid_utf8(m.address)) fault("an address that is not UTF-8");
    if (m.time && !is_bundle) fault("a time outside a bundle");
    if (m.time && *m.time <= 1) fault("a time meaning now was kept");
    std::vector<osc::Arg> kept;
    for (const osc::Arg& a : m.args) {
      if (a.kind == osc::Arg::Kind::Str && !valid_utf8(a.s)) fault("a text that is not UTF-8");
      if (a.kind != osc::Arg::Kind::Skipped) kept.push_back(a);
    }
    const std::vector<osc::Message> again = osc::decode(osc::encode(m.address, m.args));
    if (again.size() != 1) fault("an encoded message did not decode");
    if (again[0].address != m.address || again[0].args != kept || again[0].time) {
      fault("a message changed on its second trip");
    }
    // Reading into an ask never fails, whatever the numbers.
    const Ask ask = read_ask(m);
    if (ask.kind == Ask::Kind::Render) (void)render_ask(ask.args, {});
  }
  // A bundle's element handed in at the depth limit opens nothing more.
  std::vector<osc::Message> deep;
  osc::element(bytes, std::nullopt, deep, osc::kMaxBundleDepth + 1);
  if (is_bundle && !deep.empty()) fault("a bundle opened past the depth limit");
  return 0;
}
