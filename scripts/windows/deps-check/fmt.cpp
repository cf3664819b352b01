/*
 * Formats a rounded number, a padded string and an integer, then compares the text.
 */
#include <fmt/format.h>

#include <cstdio>

int main() {
  const std::string s = fmt::format("{:.3f} {:>5} {}", 3.14159265, "ab", 42);
  if (s != "3.142    ab 42") return 1;
  fmt::print("fmt {}: '{}'\n", FMT_VERSION, s);
}
