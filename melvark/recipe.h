// The recipe of one sound source besides its parameters, and the one place engines are built.
#pragma once

#include <cstdint>
#include <memory>

#include "melvark-core/base/params.h"
#include "melvark-core/render/render.h"
#include "melvark-core/result.h"
#include "melvark-core/stream/engine.h"

namespace melvark {

enum class EngineKind : uint8_t { Piano, Strings };

// Which engine a parameter set asks for: the string section from `engine` 0.5 up.
EngineKind engine_kind(const Params& params);

struct EngineSpec {
  uint64_t seed = 1;
  double dynamics = 0;  // 0 or less keeps the parameter `dynamics` as the params have it
  QualityLevel quality = QualityLevel::Final;

  // The string section when the parameter `engine` is 0.5 or more, else the piano. Slow; run it
  // away from the sound thread. Fails only when `dynamics` is out of the parameter's range.
  Result<std::unique_ptr<Engine>> build(const Params& params, double sample_rate) const;
};

}  // namespace melvark
