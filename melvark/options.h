// Checks and readers for option values, shared by the console tool's commands and the window's
// command line. A command includes this, not the console dispatcher in cli/cli.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "melvark-core/result.h"

namespace melvark::cli {

enum class NumberType { U8, U32, U64, Size, F32, F64, U16, I64 };

// A check made while parsing that a value is a decimal number of that type (floats finite).
CLI::Validator number(NumberType type);
// A check made while parsing that a value is a whole number from 0 to `most`; its refusal says
// that range, not the range of the type that holds it.
CLI::Validator whole_number_up_to(uint64_t most);

// The value of an option checked with `number` (its default when not given).
template <typename T>
Result<T> number_value(const CLI::App& command, const std::string& name);
// Present only when the option was given.
template <typename T>
Result<std::optional<T>> optional_number(const CLI::App& command, const std::string& name);

// The parser's text for a field missing at reading time.
Error missing(std::string_view id);

}  // namespace melvark::cli
