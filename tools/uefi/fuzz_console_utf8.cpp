// Fuzz target: random bytes through the UTF-8 console writer. The firmware
// checks that every piece is at most 127 units; AddressSanitizer that
// nothing beyond the text's NUL or the conversion buffer is touched.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/text/console.hpp"
#include "uefi/text/stub_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset_firmware();
  char* text = static_cast<char*>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = 0;
  stub::console_write_utf8(text);
  // The same bytes as a message argument: cut to 255 bytes with the notice.
  stub::log_threshold = 10;
  stub::stub_log(LOG_ERROR "%s", text);
  free(text);
  return 0;
}
