// libFuzzer target for the readers of the measured tables: the first byte picks the reader, the
// rest is the table's text. Any text must give a table or a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "melvark-core/model/ping.h"
#include "melvark-core/model/regulate.h"
#include "melvark-core/model/residual.h"
#include "melvark-core/model/ring.h"
#include "melvark-core/model/tonematch.h"
#include "melvark-core/model/voicing.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "tables_fuzz: %s\n", what);
  std::abort();
}

template <typename T>
void check(const melvark::Result<T>& table) {
  if (!table && table.error().empty()) fault("failure without a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0: check(Voicing::parse_with(text, std::nullopt)); break;
    case 1: {
      // A voicing with a top text: the two halves split at the first NUL byte.
      const std::size_t cut = text.find('\0');
      if (cut == std::string_view::npos) {
        check(Voicing::parse_with(text, text));
      } else {
        check(Voicing::parse_with(text.substr(0, cut), text.substr(cut + 1)));
      }
      break;
    }
    case 2: check(voicing::Touch::parse(text)); break;
    case 3: check(Regulation::parse(text)); break;
    case 4: check(ToneMatch::parse(text)); break;
    case 5: check(RingTable::parse(text)); break;
    case 6: check(RingTone::parse(text)); break;
    case 7: check(Ping::parse(text)); break;
    default: check(Residual::parse(text)); break;
  }
  return 0;
}
