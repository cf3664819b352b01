/*
 * Chooses between the strings and piano engines from a parameter set and builds the chosen one
 * with its quality and seed.
 */
#include "melvark/recipe.h"

#include <optional>

#include "melvark-core/stream/strings.h"
#include "melvark-core/stream/synth.h"

namespace melvark {

EngineKind engine_kind(const Params& params) {
  return params.value(kEngine) >= 0.5 ? EngineKind::Strings : EngineKind::Piano;
}

Result<std::unique_ptr<Engine>> EngineSpec::build(const Params& params, double sample_rate) const {
  std::optional<Params> with_dynamics;
  if (dynamics > 0) {
    // The caller's params are const, so the override goes into a copy, which is made only when
    // `dynamics` is above 0.
    with_dynamics = params;
    if (Status s = with_dynamics->set(kDynamics, dynamics); !s) return std::move(s).take_error();
  }
  const Params& chosen = with_dynamics ? *with_dynamics : params;
  std::unique_ptr<Engine> engine;
  if (engine_kind(params) == EngineKind::Strings)
    engine = std::make_unique<StringsEngine>(chosen, sample_rate, quality, seed);
  else
    engine = std::make_unique<SynthEngine>(chosen, sample_rate, quality, seed);
  return engine;
}

}  // namespace melvark
