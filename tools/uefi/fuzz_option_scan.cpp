// Fuzz target: random command lines through the option scan and the text
// routines under it: the splitter, the item test, the graphics items and the
// number parsers. The line lies in a buffer of exactly its size; the scan
// must leave it unchanged, end, free its copy and leave every flag 0 or 1.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/options/boot_options.hpp"
#include "uefi/options/command_line.hpp"
#include "uefi/options/framebuffer_options.hpp"
#include "uefi/text/number_parsers.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

bool is_flag(u8 value) { return value <= 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset_firmware();
  char* line = static_cast<char*>(malloc(size + 1));
  memcpy(line, data, size);
  line[size] = 0;
  std::vector<char> before(line, line + size + 1);

  if (stub::apply_command_line_options(line) != EFI_SUCCESS) fuzz::fail("option scan failed");
  if (memcmp(line, before.data(), size + 1) != 0) fuzz::fail("the scan changed the line");
  if (fuzz::live_pool_blocks() != 0) fuzz::fail("the option scan leaked its copy");
  if (!is_flag(kaslr_disabled) || !is_flag(sp_attribute_ignored) || !is_flag(initrd_disabled) ||
      !is_flag(chunked_reads_disabled) || !is_flag(virtual_map_disabled) ||
      !is_flag(pci_quiesce_enabled))
    fuzz::fail("a flag outside 0 and 1");

  // The splitter on a scratch copy, for as many parameters as there are.
  char* scratch = static_cast<char*>(malloc(size + 1));
  memcpy(scratch, before.data(), size + 1);
  char* p = stub::skip_whitespace(scratch);
  for (size_t steps = 0; *p != 0; ++steps) {
    if (steps > size) fuzz::fail("the splitter does not advance");
    char* name;
    char* value;
    char* next = stub::split_next_param(p, &name, &value);
    if (next <= p || next > scratch + size) fuzz::fail("the splitter left the line");
    if (value) stub::option_list_has(value, name);
    p = next;
  }
  free(scratch);

  stub::parse_framebuffer_options(line);
  const char* end = nullptr;
  stub::parse_ull(line, &end, size > 0 ? data[0] % 40 : 0);
  if (end < line || end > line + size) fuzz::fail("parse_ull end outside the text");
  stub::parse_size_suffixed(line, &end);
  if (end < line || end > line + size) fuzz::fail("parse_size_suffixed end outside the text");
  s32 values[9];
  u32 capacity = size > 1 ? data[1] % 10 : 0;
  const char* stop = stub::parse_int_list(line, capacity, values);
  if (stop < line || stop > line + size) fuzz::fail("parse_int_list stopped outside the text");
  free(line);
  return 0;
}
