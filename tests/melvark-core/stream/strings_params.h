// The string section's settings its tests play with.
#pragma once

#include <initializer_list>
#include <utility>

#include <gtest/gtest.h>

#include "melvark-core/base/params.h"

namespace melvark::testing {

// The section switched on, then `values` over the defaults.
inline Params with(std::initializer_list<std::pair<const char*, double>> values) {
  Params p;
  EXPECT_TRUE(p.set("engine", 1.0));
  for (const auto& [name, value] : values) EXPECT_TRUE(p.set(name, value)) << name;
  return p;
}

}  // namespace melvark::testing
