// libFuzzer target for the parameter texts of the command line (--set KEY=VALUE, --curve
// KNOB=B1,...,B8): any text must be applied or refused with a message, and what is applied
// keeps every value within its row's range.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "melvark-core/base/params.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "params_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace melvark;
  static const Params base = *params::preset("default");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each line is one --set or --curve text, chosen by whether it holds a comma.
  Params p = base;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const Status s = line.find(',') == std::string_view::npos ? p.apply_override(line)
                                                               : p.apply_curve(line);
    if (!s && s.error().empty()) fault("failure without a message");
  }
  for (const ParamValue& v : p.iter()) {
    if (!(v.value >= v.spec.min && v.value <= v.spec.max)) fault("value out of its range");
  }
  for (const CurveEntry& c : p.curves()) {
    for (double bar : c.bars) {
      if (!std::isfinite(bar)) fault("curve bar not finite");
    }
  }
  return 0;
}
