// relocate_offset_table, the boot entry's fix-up, run under qemu-arm over a
// table laid out in a buffer with guard words on both sides: every word of
// the table moves by the displacement, and no word before or after it
// changes. In the image the stub's globals follow the table, and nothing
// reads them again on the legacy path, so a fix-up that runs one word long
// boots fine there; only a look at the words around the table shows it.
#include <gtest/gtest.h>

#include <vector>

#include "include/types.hpp"

extern "C" u32 run_relocate_offset_table(u32* start, u32* end, u32 displacement);

namespace {

constexpr u32 guard_words = 4;

struct Case {
  const char* name;
  u32 table_words;
  u32 displacement;
};

// The image's table has ten slots; one word is the smallest table; a
// displacement below the link address wraps.
const Case cases[] = {
    {"one word", 1, 0x40008000},
    {"the image's ten words", 10, 0x60010000},
    {"downwards, wrapping", 10, 0xfff00000},
    {"eleven words", 11, 4},
};

TEST(RelocateOffsetTable, MovesEveryWordOfTheTableAndNothingAround) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u32> words(guard_words + c.table_words + guard_words);
    for (u32 i = 0; i < words.size(); ++i) words[i] = 0x1000u * i + 0x24u;
    const std::vector<u32> before = words;
    u32* start = words.data() + guard_words;
    const u32 kept = run_relocate_offset_table(start, start + c.table_words, c.displacement);
    EXPECT_EQ(kept, 0u) << "registers not kept (bit n = rn; 14 = return address)";
    for (u32 i = 0; i < words.size(); ++i) {
      const bool in_table = i >= guard_words && i < guard_words + c.table_words;
      const u32 want = in_table ? before[i] + c.displacement : before[i];
      EXPECT_EQ(words[i], want) << "word " << static_cast<int>(i - guard_words)
                                << " of the table" << (in_table ? "" : " (outside it)");
    }
  }
}

}  // namespace
