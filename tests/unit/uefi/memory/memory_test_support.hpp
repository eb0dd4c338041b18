// Shared by the memory suites.
#pragma once
#include <string>

#include "include/types.hpp"

namespace memory_test {

// Left in an output variable that the code under test must not write.
inline constexpr u32 untouched = 0xdeadbeef;

// A message as it reaches the console, every "\n" as CR LF.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

}  // namespace memory_test
