// Levelled messages. The prefix is a console write of its own, made before
// formatting, so it takes no room in the 256-byte buffer and is written even
// for an empty text.
#include "uefi/text/stub_log.hpp"

#include "uefi/text/console.hpp"
#include "uefi/text/format.hpp"

namespace stub {
namespace {

constexpr char level_marker = 0x01;
constexpr char continuation_marker = 'c';

}  // namespace

s32 stub_log(const char* format, ...) {
  s32 threshold = log_threshold;
  const char* text = format;
  if (format[0] == level_marker && format[1] >= '0' && format[1] <= '7') {
    if (format[1] - '0' >= threshold) return 0;
    console_write_utf8("EFI stub: ");
    text = format + 2;
  } else {
    if (threshold < 0) return 0;
    if (format[0] == level_marker && format[1] == continuation_marker) text = format + 2;
  }

  char buffer[log_buffer_size];
  va_list args;
  va_start(args, format);
  u32 length = vsnprintf(buffer, log_buffer_size, text, args);
  va_end(args);
  console_write_utf8(buffer);
  if (length <= log_buffer_size - 1) return static_cast<s32>(length);
  console_write_utf8("[Message truncated]\n");
  return -1;
}

}  // namespace stub
