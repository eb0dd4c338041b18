// The ATAG list that older boot loaders hand over in r2: reported so that a
// scenario can tell it from a device tree and see the memory it describes.
#include "tests/system/probe/boot_data.hpp"
#include "tests/system/probe/report.hpp"

#pragma GCC visibility push(hidden)

namespace {
constexpr u32 atag_none = 0;
constexpr u32 atag_mem = 0x54410002;
constexpr u32 atag_initrd2 = 0x54420005;
constexpr u32 atag_cmdline = 0x54410009;
constexpr u32 most_tags = 64;
constexpr u32 largest_tag_words = 1024;
}  // namespace

void walk_atags(const u8* list, BootPointers& found) {
  u32 tags = 0;
  u32 memory_ranges = 0;
  const u8* at = list;
  for (; tags < most_tags; ++tags) {
    u32 words = load_le32(at);
    u32 tag = load_le32(at + 4);
    if (tag == atag_none || words < 2 || words > largest_tag_words) break;
    if (tag == atag_mem && words >= 4) {
      fact_hex(Key("mem").add(memory_ranges).add(".size"), load_le32(at + 8));
      fact_hex(Key("mem").add(memory_ranges).add(".base"), load_le32(at + 12));
      ++memory_ranges;
    } else if (tag == atag_initrd2 && words >= 4) {
      found.initrd_start = load_le32(at + 8);
      found.initrd_end = found.initrd_start + load_le32(at + 12);
      found.have_initrd = true;
    } else if (tag == atag_cmdline && words >= 3) {
      const char* line = reinterpret_cast<const char*>(at + 8);
      u32 limit = (words - 2) * 4;
      u32 length = 0;
      while (length < limit && line[length] != 0) ++length;
      fact_text("atags.cmdline", line, length);
    }
    at += words * 4;
  }
  fact_decimal("atags.count", tags);
  fact_decimal("mem.count", memory_ranges);
}

#pragma GCC visibility pop
