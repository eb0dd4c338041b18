// Fuzz target: the formatter with random formats, arguments and buffer
// sizes. Every argument is a pointer to a string that is NUL-terminated both
// as bytes and as UTF-16 units, so that whichever conversion takes it -
// number, character, byte string or UTF-16 string - reads valid memory; the
// format is limited so that it cannot take more arguments than are passed.
// The output buffer has exactly the size given, so AddressSanitizer catches
// any store beyond it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/text/format.hpp"

using namespace stub;

namespace {

constexpr size_t max_format = 200;
constexpr size_t max_percent = 12;  // at most 3 arguments each ('*', '*', value)

struct Argument {
  alignas(2) char bytes[40];
};

u32 format_into(char* buffer, u32 size, const char* format, const Argument* a) {
  return stub::snprintf(buffer, size, format, a[0].bytes, a[1].bytes, a[2].bytes, a[3].bytes,
                        a[4].bytes, a[5].bytes, a[6].bytes, a[7].bytes, a[8].bytes, a[9].bytes,
                        a[10].bytes, a[11].bytes, a[12].bytes, a[13].bytes, a[14].bytes,
                        a[15].bytes, a[16].bytes, a[17].bytes, a[18].bytes, a[19].bytes,
                        a[20].bytes, a[21].bytes, a[22].bytes, a[23].bytes, a[24].bytes,
                        a[25].bytes, a[26].bytes, a[27].bytes, a[28].bytes, a[29].bytes,
                        a[30].bytes, a[31].bytes, a[32].bytes, a[33].bytes, a[34].bytes,
                        a[35].bytes, a[36].bytes, a[37].bytes, a[38].bytes, a[39].bytes);
}
constexpr size_t argument_count = 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  u32 buffer_size = data[0] | ((data[1] & 1u) << 8);  // 0..511
  data += 2;
  size -= 2;

  size_t format_length = 0;
  while (format_length < size && format_length < max_format && data[format_length] != 0)
    ++format_length;
  std::vector<char> format(data, data + format_length);
  format.push_back(0);
  size_t percents = 0;
  for (char c : format) percents += c == '%';
  if (percents > max_percent) return 0;

  // The rest of the input fills the argument strings.
  std::vector<Argument> arguments(argument_count);
  const uint8_t* rest = data + format_length;
  size_t rest_size = size - format_length;
  for (size_t i = 0; i < argument_count; ++i) {
    Argument& a = arguments[i];
    memset(a.bytes, 0, sizeof(a.bytes));
    size_t take = rest_size < sizeof(a.bytes) - 2 ? rest_size : sizeof(a.bytes) - 2;
    memcpy(a.bytes, rest, take);
    rest += take;
    rest_size -= take;
  }

  char* buffer = static_cast<char*>(malloc(buffer_size == 0 ? 1 : buffer_size));
  u32 length = format_into(buffer_size == 0 ? nullptr : buffer, buffer_size, format.data(),
                           arguments.data());
  if (buffer_size != 0) {
    u32 nul_at = length < buffer_size - 1 ? length : buffer_size - 1;
    if (buffer[nul_at] != 0) fuzz::fail("no NUL at min(length, size - 1)");
  }
  // The result is the whole output's length, whatever the buffer's size.
  std::vector<char> large(length + 1u < 65536u ? length + 1u : 65536u);
  if (format_into(large.data(), static_cast<u32>(large.size()), format.data(), arguments.data()) !=
      length)
    fuzz::fail("the result depends on the buffer size");
  free(buffer);
  return 0;
}
