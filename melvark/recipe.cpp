#include "melvark/recipe.h"

#include <optional>

namespace melvark {
namespace {

Result<std::unique_ptr<Engine>> make_piano(const Params& params, double sample_rate,
                                           QualityLevel quality, uint64_t seed) {
  (void)params;
  (void)sample_rate;
  (void)quality;
  (void)seed;
  return fail("the piano engine is not available yet");
}

Result<std::unique_ptr<Engine>> make_strings(const Params& params, double sample_rate,
                                             QualityLevel quality, uint64_t seed) {
  (void)params;
  (void)sample_rate;
  (void)quality;
  (void)seed;
  return fail("the string section is not available yet");
}

}  // namespace

EngineKind engine_kind(const Params& params) {
  return params.get("engine") >= 0.5 ? EngineKind::Strings : EngineKind::Piano;
}

Result<std::unique_ptr<Engine>> EngineSpec::build(const Params& params, double sample_rate) const {
  const bool strings = engine_kind(params) == EngineKind::Strings;
  std::optional<Params> with_dynamics;
  if (dynamics > 0) {
    with_dynamics = params;
    if (Status s = with_dynamics->set("dynamics", dynamics); !s) return std::move(s).take_error();
  }
  const Params& chosen = with_dynamics ? *with_dynamics : params;
  return strings ? make_strings(chosen, sample_rate, quality, seed)
                 : make_piano(chosen, sample_rate, quality, seed);
}

}  // namespace melvark
