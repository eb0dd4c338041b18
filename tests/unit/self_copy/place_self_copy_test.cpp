// place_self_copy and its parts: plan_self_copy against tables of layouts
// (QEMU's loader with 48 MiB of RAM: initrd at RAM + 24 MiB, the tree right
// after it), the kept ranges and RAM read from trees built here with libfdt
// and from ATAG lists, and the halts. Boot data is placed against an
// inaccessible page, so that a read past its end faults.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_tree.hpp"
#include "boot/place_self_copy.hpp"
#include "include/halt.hpp"
#include "tests/unit/support/guarded_buffer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// One past the last 32-bit address, held in 64 bits since it doesn't fit in a u32. It can then
// stand as an exclusive range end, where a 32-bit end would read as 0.
constexpr u64 four_gib = u64{1} << 32;

// ---------------------------------------------------------------------------
// The plan, on plain numbers.

// An image of about 5.3 MiB up to its stack top, loaded at `base` as QEMU's
// loader does (RAM + 0x10000): the copy takes source..stack top + heap,
// 0x550000 bytes.
SelfCopyRequest image_at(u32 base, u32 kernel, u32 size) {
  // The order is kernel, unpacked size, source, resume address, stack top. With base 0x40010000
  // the source is 0x40011080, the resume address 0x4001114c and the stack top 0x40551080.
  return {kernel, size, base + 0x1080, base + 0x114c, base + 0x541080};
}
// The load base cancels out, so the footprint is the same wherever the image lies. The assertion
// below holds only while the boot heap is 0x10000 bytes; another heap size stops the build here,
// before the table's addresses go stale.
constexpr u64 footprint = 0x541080 + TAVIK_BOOT_HEAP_SIZE - 0x1080;
static_assert(footprint == 0x550000);

constexpr u32 qemu_base = 0x40010000;
constexpr u32 kernel = 0x40008000;
constexpr u32 big_kernel = 21'578'468;         // ends at 0x4149c2e4
// 0x4149c2e4 + 0x900 is 0x4149cbe4, and clearing the low byte gives 0x4149cb00. A copy there runs
// to 0x419ecb00, so it covers all of initrd48 and the first part of tree48.
constexpr u64 planned = 0x4149cb00;            // (end + 0x900) rounded down to 256
constexpr AddressRange initrd48{0x41800000, 0x41900000};
constexpr AddressRange tree48{0x41900000, 0x41a00000};
// 48 MiB. Like the other ranges here it is half-open: 0x43000000 is the first address past the
// RAM.
constexpr AddressRange ram48{0x40000000, 0x43000000};
constexpr AddressRange nothing{0, 0};

// One row: the request and the surroundings it is planned in, then the expected outcome.
struct PlanCase {
  const char* name;
  SelfCopyRequest request;
  // The tree or ATAG list comes first, the initrd second. A {0, 0} range means that there is none.
  KeptRanges kept;
  std::optional<AddressRange> ram;  // none: the boot data describes no RAM
  CopyVerdict verdict;
  // Compared only when the verdict is copy; rows with another verdict carry 0.
  u64 destination;
};

// Most rows come in pairs around a limit, so a comparison that is off by one fails in one of the
// two. A kernel ending at the resume address stays, and one byte more gives a copy at 0x40011a00.
// A moved copy goes above the highest kept end even if a lower gap would do: with the tree ending
// at 0x41600800 and the initrd at 0x42000000, the 0x9ff800 bytes between them could take the copy,
// yet 0x42100000 is expected.
const PlanCase plan_cases[] = {
    // The overlap test as it always was.
    {"kernel at the reservation limit", image_at(qemu_base, qemu_base + 0x541080 + 0x14000, big_kernel),
     {tree48, initrd48}, ram48, CopyVerdict::stay, 0},
    {"kernel ending at after_relocation", image_at(qemu_base, kernel, qemu_base + 0x114c - kernel), {tree48, initrd48},
     ram48, CopyVerdict::stay, 0},
    {"kernel one byte past after_relocation", image_at(qemu_base, kernel, qemu_base + 0x114d - kernel),
     {tree48, initrd48}, ram48, CopyVerdict::copy, (qemu_base + 0x114d + 0x900) & ~0xffu},
    // Nothing kept in the way: the place of old.
    {"no boot data", image_at(qemu_base, kernel, big_kernel), {nothing, nothing}, std::nullopt, CopyVerdict::copy,
     planned},
    {"tree and initrd below the kernel", image_at(qemu_base, kernel, big_kernel),
     {{0x40000000, 0x40001000}, {0x40002000, 0x40003000}}, ram48, CopyVerdict::copy, planned},
    {"tree ending where the copy starts", image_at(qemu_base, kernel, big_kernel), {{planned - 0x100, planned}, nothing},
     ram48, CopyVerdict::copy, planned},
    {"initrd starting where the copy ends", image_at(qemu_base, kernel, big_kernel),
     {nothing, {planned + footprint, planned + footprint + 0x1000}}, ram48, CopyVerdict::copy, planned},
    // Overlaps: above the highest kept end.
    {"tree and initrd covered (48 MiB)", image_at(qemu_base, kernel, big_kernel), {tree48, initrd48}, ram48,
     CopyVerdict::copy, tree48.end},
    {"tree's last byte covered", image_at(qemu_base, kernel, big_kernel), {{planned - 0x100, planned + 1}, nothing},
     ram48, CopyVerdict::copy, planned + 0x100},
    {"initrd's first byte covered", image_at(qemu_base, kernel, big_kernel),
     {nothing, {planned + footprint - 1, planned + footprint + 0x1000}}, ram48, CopyVerdict::copy,
     planned + footprint + 0x1000},
    {"initrd covered, tree below the kernel", image_at(qemu_base, kernel, big_kernel),
     {{0x40000100, 0x40001000}, initrd48}, ram48, CopyVerdict::copy, initrd48.end},
    {"tree covered, initrd above it", image_at(qemu_base, kernel, big_kernel),
     {{0x41600000, 0x41600800}, {0x42000000, 0x42100000}}, ram48, CopyVerdict::copy, 0x42100000},
    {"kept end rounded up to 256 bytes", image_at(qemu_base, kernel, big_kernel), {{0x41900010, 0x41901244}, nothing},
     ram48, CopyVerdict::copy, 0x41901300},
    {"tree covering the whole planned copy", image_at(qemu_base, kernel, big_kernel),
     {{0x41400000, 0x41c00000}, nothing}, ram48, CopyVerdict::copy, 0x41c00000},
    // RAM for the moved copy.
    {"RAM ends exactly at the moved copy's heap end", image_at(qemu_base, kernel, big_kernel), {tree48, initrd48},
     AddressRange{0x40000000, tree48.end + footprint}, CopyVerdict::copy, tree48.end},
    {"RAM ends one byte short of it", image_at(qemu_base, kernel, big_kernel), {tree48, initrd48},
     AddressRange{0x40000000, tree48.end + footprint - 1}, CopyVerdict::no_room, 0},
    {"no RAM known: the moved copy is not checked", image_at(qemu_base, kernel, big_kernel),
     {{0x41900000, 0xf0000000}, nothing}, std::nullopt, CopyVerdict::copy, 0xf0000000},
    // Size words far too large.
    {"size 0xffffffff wraps the kernel's end", image_at(qemu_base, kernel, 0xffffffff), {tree48, initrd48}, ram48,
     CopyVerdict::wraps, 0},
    {"size 0xffffffff without boot data", image_at(qemu_base, kernel, 0xffffffff), {nothing, nothing}, std::nullopt,
     CopyVerdict::wraps, 0},
    {"size 0x80000000 runs past 256 MiB of RAM", image_at(qemu_base, kernel, 0x80000000), {nothing, nothing},
     AddressRange{0x40000000, 0x50000000}, CopyVerdict::no_room, 0},
    {"size 0x10000000 runs past 256 MiB of RAM", image_at(qemu_base, kernel, 0x10000000), {nothing, nothing},
     AddressRange{0x40000000, 0x50000000}, CopyVerdict::no_room, 0},
    {"size 0x10000000 in 512 MiB of RAM", image_at(qemu_base, kernel, 0x10000000), {nothing, nothing},
     AddressRange{0x40000000, 0x60000000}, CopyVerdict::copy, 0x50008900},
    {"kernel ending at 4 GiB", image_at(0xfe010000, 0xfe008000, 0x01ff8000), {nothing, nothing}, std::nullopt,
     CopyVerdict::wraps, 0},
    {"copy ending past 4 GiB", image_at(0xfe010000, 0xfe008000, 0x01f00000), {nothing, nothing}, std::nullopt,
     CopyVerdict::wraps, 0},
    {"copy ending at 4 GiB", image_at(0xfe010000, 0xfe008000, 0x01ff8000 - 0x900 - static_cast<u32>(footprint)),
     {nothing, nothing}, std::nullopt, CopyVerdict::copy, four_gib - footprint},
    {"moved copy ending past 4 GiB", image_at(qemu_base, kernel, big_kernel), {{0x41900000, 0xfffff000}, nothing},
     std::nullopt, CopyVerdict::wraps, 0},
};

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

// Runs the planner with two callbacks in place of real boot data: one hands out the kept ranges,
// the other answers whether RAM holds a range. The plan therefore depends on nothing but the row's
// numbers.
TEST_P(PlanTable, PlacesTheCopy) {
  const PlanCase& c = GetParam();
  // Counts calls of the first callback, so that the test can tell whether the planner asked for
  // the kept ranges.
  int reads = 0;
  const SelfCopyPlan plan = plan_self_copy(
      c.request,
      [&] {
        ++reads;
        return c.kept;
      },
      [&](u64 start, u64 end) {
        // A row without RAM answers unknown, which is not a refusal: the planner is expected to go
        // on and copy, as in the row that ends up at 0xf0000000.
        if (!c.ram) return RamAnswer::unknown;
        // Both ends are exclusive, so a copy ending exactly at the RAM's end is held. The two rows
        // with RAM ending at tree48.end + footprint, and one byte below that, rest on this
        // comparison.
        return c.ram->start <= start && end <= c.ram->end ? RamAnswer::holds : RamAnswer::not_held;
      });
  EXPECT_EQ(plan.verdict, c.verdict);
  if (c.verdict == CopyVerdict::copy) {
    EXPECT_EQ(plan.destination, c.destination) << std::hex << plan.destination << " want " << c.destination;
    // Holds for both ways of choosing the place: rounding down above the kernel, and rounding up
    // above a kept range, where 0x41901244 becomes 0x41901300.
    EXPECT_EQ(plan.destination % 256, 0u);
    // Adding 0x900 and rounding down to 256 loses at most 0xff, so at least 0x801 bytes remain
    // between the kernel's end and the copy. The sum is made in 64 bits, since in 32 a large size
    // would wrap and weaken the check.
    EXPECT_GE(plan.destination, u64{c.request.kernel} + c.request.unpacked_size + 0x801);
  }
  // A boot that makes no copy leaves the boot data unread.
  if (c.verdict == CopyVerdict::stay) {
    EXPECT_EQ(reads, 0);
  }
}

// Makes a separate test of each row, named after the row, so that a failure names its layout.
INSTANTIATE_TEST_SUITE_P(Layouts, PlanTable, ::testing::ValuesIn(plan_cases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                           std::string name;
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "no boot data" becomes no_boot_data. Two rows whose names differ
                           // only in punctuation would collide. The cast to unsigned char is
                           // needed because isalnum is undefined for negative values.
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// ---------------------------------------------------------------------------
// Boot data: trees and ATAG lists.

void put_be32(uint8_t* p, uint32_t v) {
  // Most significant byte first, the order of a flattened tree's header fields and cells: the
  // shifts are 24, 16, 8 and 0.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Packs 32-bit cells one after another. A 64-bit value takes two cells, the high one first: {1, 0}
// is 4 GiB.
Bytes be_cells(std::initializer_list<uint32_t> cells) {
  Bytes out(cells.size() * 4);
  size_t i = 0;
  for (uint32_t c : cells) put_be32(&out[4 * i++], c);
  return out;
}

// One property to be set by make_tree. The node is made on its first mention, so several entries
// may name the same one.
struct Property {
  const char* node;  // "/" or a child of the root
  const char* name;
  Bytes value;
};

// A tree with the root's cell counts and these properties (nodes made as
// needed), packed, totalsize rounded up to 8 bytes plus `padding`.
Bytes make_tree(uint32_t cells, const std::vector<Property>& properties, uint32_t padding = 0) {
  // Room to build in, far more than these small trees need; the vector is cut down to the final
  // size at the end.
  Bytes work(64 * 1024);
  EXPECT_EQ(fdt_create_empty_tree(work.data(), static_cast<int>(work.size())), 0);
  void* t = work.data();
  // Offset 0 is the root node. Addresses and sizes get the same number of cells, so a reg entry
  // takes two cells with `cells` 1 and four with 2.
  fdt_setprop(t, 0, "#address-cells", be_cells({cells}).data(), 4);
  fdt_setprop(t, 0, "#size-cells", be_cells({cells}).data(), 4);
  for (const Property& p : properties) {
    // Looked up afresh for each property, because inserting a property or node shifts the offsets
    // of what follows it.
    int node = fdt_path_offset(t, p.node);
    // Skips the leading slash and adds the node under the root, so a deeper path such as /a/b
    // would not give nested nodes.
    if (node < 0) node = fdt_add_subnode(t, 0, p.node + 1);
    EXPECT_GE(node, 0) << p.node;
    EXPECT_EQ(fdt_setprop(t, node, p.name, p.value.data(), static_cast<int>(p.value.size())), 0);
  }
  EXPECT_EQ(fdt_pack(t), 0);
  // Packing leaves totalsize at the bytes in use. The padding then makes the stated size larger
  // than the content, which shows whether a reader takes the size from the header.
  const uint32_t size = ((fdt_totalsize(t) + 7) & ~7u) + padding;
  fdt_set_totalsize(t, size);
  // Makes the vector exactly as long as the header says, so that tests can compare the kept range
  // with data.size(). Shrinking doesn't reallocate.
  work.resize(size);
  return work;
}

// Includes the terminating zero, which is part of a string property's value in a devicetree.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

Property memory(const char* node, Bytes reg) { return {node, "reg", std::move(reg)}; }
Property memory_type(const char* node) { return {node, "device_type", text("memory")}; }

// QEMU's virt tree with -m 48M -initrd: two cells, the initrd in one cell each.
Bytes qemu_tree(uint32_t padding = 0) {
  // The reg cells give start 0x40000000 and size 0x3000000, the same RAM as ram48, and the initrd
  // is the same as initrd48. Tests that use this tree can thus expect the addresses of the plan
  // table.
  return make_tree(2,
                   {memory_type("/memory@40000000"), memory("/memory@40000000", be_cells({0, 0x40000000, 0, 0x3000000})),
                    {"/chosen", "vendor,initrd-start", be_cells({0x41800000})},
                    {"/chosen", "vendor,initrd-end", be_cells({0x41900000})},
                    {"/chosen", "bootargs", text("console=ttyAMA0")}},
                   padding);
}

// U-Boot writes the initrd in as many cells as the root's address cells.
Bytes two_cell_initrd_tree(uint32_t high, uint32_t start, uint32_t end) {
  // The high cell goes into both ends: 0 leaves the initrd below 4 GiB, while 1 moves it to
  // 0x148000000, out of reach of 32-bit addresses.
  return make_tree(2, {{"/chosen", "vendor,initrd-start", be_cells({high, start})},
                       {"/chosen", "vendor,initrd-end", be_cells({high, end})}});
}

// Appends, least significant byte first, whereas put_be32 overwrites bytes in place.
void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint32_t atag_core = 0x54410001;
constexpr uint32_t atag_mem = 0x54410002;
constexpr uint32_t atag_initrd2 = 0x54420005;
constexpr uint32_t atag_cmdline = 0x54410009;

// ATAG_CORE, the records given as {tag, words...}, then ATAG_NONE.
Bytes atags(const std::vector<std::vector<uint32_t>>& records, bool end = true) {
  Bytes b;
  // Five words: the size, counted in words and including itself, the tag, then flags, page size
  // and root device.
  for (uint32_t v : {5u, atag_core, 0u, 4096u, 0u}) put_le32(b, v);
  for (const auto& r : records) {
    // The record lists its tag and values but not its size word, hence the 1. {atag_initrd2,
    // start, size} has three entries and gets the size 4.
    put_le32(b, static_cast<uint32_t>(r.size() + 1));
    for (uint32_t v : r) put_le32(b, v);
  }
  // The end record is two zero words. Without it the list stays open, and callers can append a
  // malformed record of their own.
  if (end) {
    put_le32(b, 0);
    put_le32(b, 0);
  }
  return b;
}

// One blob of boot data and what read_kept_ranges must make of it.
struct KeptCase {
  const char* name;
  Bytes data;
  // If false, the expected range is 0..0 and not an empty range at the data's address.
  bool kept_whole;  // the data's own bytes kept, or nothing
  AddressRange initrd;
};

std::vector<KeptCase> kept_cases() {
  Bytes bad_version = qemu_tree();
  // Byte 20 is the header's version field. Magic and totalsize stay intact, so the tree's own
  // bytes are still expected to be kept although no initrd can be read from it.
  put_be32(&bad_version[20], 1);  // a version libfdt does not read
  Bytes wrong_magic = qemu_tree();
  // One flipped bit in the first byte spoils the magic; the rest is still a complete tree with an
  // initrd, which must be ignored.
  wrong_magic[0] ^= 1;
  // The INITRD2 record behind the damaged first tag is well formed, so the row shows that a list
  // is not searched unless it opens with ATAG_CORE.
  Bytes no_core = atags({{atag_initrd2, 0x61800000, 0x100000}});
  no_core[4] = 0;  // ATAG_CORE's tag changed
  Bytes long_list = atags({{atag_cmdline, 0, 0}}, false);
  long_list.resize(0x4000 + 64, 0x11);  // records of 0x11111111 words: no end within 16 KiB
  // A record of 0x40000000 words: 4 GiB, which in 32 bits would bring the
  // walk back to the same record for ever.
  Bytes wrapping_record = atags({}, false);
  // Only the size and tag are present. 0x40000000 words times 4 is 0x100000000 bytes, which is 0
  // in 32 bits: a step of no length.
  for (uint32_t v : {0x40000000u, atag_cmdline}) put_le32(wrapping_record, v);
  // An initrd is expected only from a usable pair of start and end; otherwise the range is {0, 0}
  // while the tree is still kept. With two prefixes the result is one range from the lowest start
  // to the highest end, 0x47000000 to 0x48400000, including the gap between the two.
  return {
      {"QEMU's tree: whole total size and one-cell initrd", qemu_tree(0x1000), true, {0x41800000, 0x41900000}},
      {"two-cell initrd", two_cell_initrd_tree(0, 0x48000000, 0x48400000), true, {0x48000000, 0x48400000}},
      {"initrd at or above 4 GiB", two_cell_initrd_tree(1, 0x48000000, 0x48400000), true, {0, 0}},
      {"initrd end below its start", two_cell_initrd_tree(0, 0x48400000, 0x48000000), true, {0, 0}},
      {"initrd start alone", make_tree(1, {{"/chosen", "vendor,initrd-start", be_cells({0x48000000})}}), true, {0, 0}},
      {"initrd of three cells", make_tree(1, {{"/chosen", "vendor,initrd-start", be_cells({0, 0, 0x48000000})},
                                              {"/chosen", "vendor,initrd-end", be_cells({0, 0, 0x48400000})}}),
       true, {0, 0}},
      {"empty initrd", two_cell_initrd_tree(0, 0x48000000, 0x48000000), true, {0x48000000, 0x48000000}},
      {"initrd under this system's own prefix", make_tree(1, {{"/chosen", "tavik,initrd-start", be_cells({0x48000000})},
                                                              {"/chosen", "tavik,initrd-end", be_cells({0x48400000})}}),
       true, {0x48000000, 0x48400000}},
      {"initrd under two prefixes: both kept clear", make_tree(1, {{"/chosen", "vendor,initrd-start", be_cells({0x48000000})},
                                                                   {"/chosen", "vendor,initrd-end", be_cells({0x48400000})},
                                                                   {"/chosen", "other,initrd-start", be_cells({0x47000000})},
                                                                   {"/chosen", "other,initrd-end", be_cells({0x47100000})}}),
       true, {0x47000000, 0x48400000}},
      {"initrd names without a vendor prefix", make_tree(1, {{"/chosen", ",initrd-start", be_cells({0x48000000})},
                                                             {"/chosen", ",initrd-end", be_cells({0x48400000})}}),
       true, {0, 0}},
      {"tree libfdt refuses: its size still kept", bad_version, true, {0, 0}},
      {"ATAGs: list with its end record and INITRD2",
       atags({{atag_mem, 0x3000000, 0x60000000}, {atag_initrd2, 0x61800000, 0x100000}}), true, {0x61800000, 0x61900000}},
      {"ATAGs without an initrd", atags({{atag_mem, 0x3000000, 0x60000000}}), true, {0, 0}},
      {"ATAG list that does not end within 16 KiB", long_list, false, {0, 0}},
      {"no ATAG_CORE first", no_core, false, {0, 0}},
      {"ATAG record of 4 GiB", wrapping_record, false, {0, 0}},
      {"neither tree nor ATAGs", wrong_magic, false, {0, 0}},
  };
}

TEST(KeptRanges, FromTreesAndAtags) {
  for (const KeptCase& c : kept_cases()) {
    // Each case runs with the data at either edge of the guarded buffer, so the reader meets
    // different placements of the same bytes.
    for (GuardedBuffer::Edge edge : {GuardedBuffer::Edge::back, GuardedBuffer::Edge::front}) {
      GuardedBuffer buffer(c.data, edge, 8);
      // The buffer's address differs from run to run, so the expected range is worked out from it
      // and can't stand in the table.
      const u64 at = reinterpret_cast<uintptr_t>(buffer.data());
      const KeptRanges kept = read_kept_ranges(buffer.data());
      // The length is that of the whole blob: the padding of a tree and the end record of an ATAG
      // list count as kept.
      const u64 length = c.kept_whole ? c.data.size() : 0;
      const u64 start = c.kept_whole ? at : 0;
      EXPECT_EQ(kept.boot_data.start, start) << c.name;
      EXPECT_EQ(kept.boot_data.end, start + length) << c.name;
      EXPECT_EQ(kept.initrd.start, c.initrd.start) << c.name;
      EXPECT_EQ(kept.initrd.end, c.initrd.end) << c.name;
    }
  }
}

TEST(KeptRanges, NoBootDataKeepsNothing) {
  const KeptRanges kept = read_kept_ranges(nullptr);
  EXPECT_EQ(kept.boot_data.end, 0u);
  EXPECT_EQ(kept.initrd.end, 0u);
}

// The largest 32-bit end comes through unchanged. An oversized tree must end at 4 GiB itself, not
// at a small address left over from a wrapped sum.
TEST(KeptRanges, TreeSizeAndInitrdClampedAt4GiB) {
  Bytes tree = make_tree(1, {{"/chosen", "vendor,initrd-start", be_cells({0xfff00000})},
                             {"/chosen", "vendor,initrd-end", be_cells({0xffffffff})}});
  const KeptRanges kept = read_kept_ranges(tree.data());
  EXPECT_EQ(kept.initrd.end, 0xffffffffu);
  // Byte 4 is the header's totalsize. Added to the tree's address it passes 4 GiB, so the end has
  // to be cut there.
  put_be32(&tree[4], 0xffffff00);  // a totalsize that runs round the address space
  const KeptRanges huge = read_kept_ranges(tree.data());
  EXPECT_EQ(huge.boot_data.end, four_gib);
}

// Asks whether the RAM described by `data` holds start..end, with the end exclusive.
struct RamCase {
  const char* name;
  Bytes data;
  u64 start, end;
  RamAnswer answer;
};

std::vector<RamCase> ram_cases() {
  // Two banks that meet at 0x48000000, a third after a gap.
  Bytes banks = make_tree(1, {memory_type("/memory@40000000"),
                              memory("/memory@40000000", be_cells({0x48000000, 0x8000000, 0x40000000, 0x8000000})),
                              memory_type("/memory@60000000"), memory("/memory@60000000", be_cells({0x60000000, 0x100000}))});
  // reg describes 256 MiB, but usable-memory narrows it to 0x40000000..0x41000000. The range at
  // 0x41000000 lies inside reg and must still be refused.
  Bytes usable = make_tree(1, {memory_type("/memory@40000000"),
                               memory("/memory@40000000", be_cells({0x40000000, 0x10000000})),
                               {"/memory@40000000", "tavik,usable-memory", be_cells({0x40000000, 0x1000000})}});
  // The size cells {1, 0} mean 4 GiB from 0x80000000, an end beyond 32 bits. Taking the low cell
  // alone would give an empty range.
  Bytes reaching_4gib = make_tree(2, {memory_type("/memory@80000000"),
                                      memory("/memory@80000000", be_cells({0, 0x80000000, 1, 0}))});
  // A valid tree that says nothing of RAM must answer unknown, not not_held, since the planner
  // halts on the latter and goes on with the former.
  Bytes no_memory = make_tree(1, {{"/chosen", "bootargs", text("x")}});
  // ATAG_MEM gives the size before the start: 0x3000000 bytes at 0x60000000, ending at 0x63000000.
  Bytes atag_ram = atags({{atag_mem, 0x3000000, 0x60000000}, {atag_initrd2, 0x61800000, 0x100000}});
  Bytes atag_none = atags({{atag_initrd2, 0x61800000, 0x100000}});
  return {
      {"inside QEMU's RAM", qemu_tree(), 0x41a00000, 0x42f00000, RamAnswer::holds},
      {"to QEMU's RAM end", qemu_tree(), 0x41a00000, 0x43000000, RamAnswer::holds},
      {"one byte past QEMU's RAM end", qemu_tree(), 0x41a00000, 0x43000001, RamAnswer::not_held},
      {"below the RAM", qemu_tree(), 0x3ff00000, 0x40100000, RamAnswer::not_held},
      {"across two banks that meet", banks, 0x47f00000, 0x48100000, RamAnswer::holds},
      {"across the gap after them", banks, 0x4ff00000, 0x60000010, RamAnswer::not_held},
      {"usable memory rules over reg", usable, 0x41000000, 0x41000100, RamAnswer::not_held},
      {"inside usable memory", usable, 0x40f00000, 0x41000000, RamAnswer::holds},
      {"a range reaching 4 GiB", reaching_4gib, 0xfff00000, four_gib, RamAnswer::holds},
      {"tree without memory nodes", no_memory, 0x41a00000, 0x42000000, RamAnswer::unknown},
      {"ATAG_MEM holds it", atag_ram, 0x61900000, 0x63000000, RamAnswer::holds},
      {"past ATAG_MEM", atag_ram, 0x61900000, 0x63000100, RamAnswer::not_held},
      {"ATAGs without ATAG_MEM", atag_none, 0x61900000, 0x63000100, RamAnswer::unknown},
  };
}

// Runs the table with the data's end against the inaccessible page, then checks that a null
// pointer answers unknown, like boot data without RAM.
TEST(BootDataRam, HoldsTheRange) {
  for (const RamCase& c : ram_cases()) {
    GuardedBuffer buffer(c.data, GuardedBuffer::Edge::back, 8);
    EXPECT_EQ(boot_data_ram_holds(buffer.data(), c.start, c.end), c.answer) << c.name;
  }
  EXPECT_EQ(boot_data_ram_holds(nullptr, 0x40000000, 0x40001000), RamAnswer::unknown);
}

// Once the walk has ended it stays ended: libfdt would start again from the
// root at the negative offset that ended it.
TEST(MemoryRanges, EndedWalkStaysEnded) {
  const Bytes tree = qemu_tree();
  MemoryRanges ranges(tree.data());
  MemoryRange range{};
  // Asserted, because the values checked next mean nothing if no range was delivered.
  ASSERT_TRUE(ranges.next(range));
  EXPECT_EQ(range.start, 0x40000000u);
  EXPECT_EQ(range.size, 0x3000000u);
  // The tree has a single bank, so this call ends the walk; the repeat below is the one that would
  // find the bank again if the walk restarted.
  EXPECT_FALSE(ranges.next(range));
  EXPECT_FALSE(ranges.next(range));
}

// ---------------------------------------------------------------------------
// The boot entry's call.

std::string halted_text(const std::string& message) { return "\n\n" + message + "\n\n -- System halted"; }

// Runs the boot entry's call for an image at qemu_base and returns the console text of the halt.
// In the tests a halt arrives as a BootHalted exception, so one test can go through several of
// them.
std::string halt_of(u32 kernel_address, u32 size, const void* boot_data) {
  const SelfCopyRequest r = image_at(qemu_base, kernel_address, size);
  // Emptied first so that text from an earlier halt doesn't stay in the record; the messages are
  // compared exactly.
  boot_console_record().clear();
  try {
    place_self_copy(r.kernel, r.unpacked_size, boot_data, r.source, r.resume, r.stack_top);
  } catch (const BootHalted& h) {
    return h.console;
  }
  // Matches none of the expected messages, so a call that returns normally fails the comparison.
  return "no halt";
}

TEST(PlaceSelfCopy, MovesAboveQemusTreeAndInitrd) {
  // The tree itself sits where QEMU puts it only in RAM; here its address is
  // the test's, so the initrd alone lies in the way.
  const Bytes tree = qemu_tree();
  const SelfCopyRequest r = image_at(qemu_base, kernel, big_kernel);
  EXPECT_EQ(place_self_copy(r.kernel, r.unpacked_size, tree.data(), r.source, r.resume, r.stack_top),
            initrd48.end);
  // The same request without boot data has nothing to avoid and goes to 0x4149cb00, so the move
  // above comes from the tree's initrd alone.
  EXPECT_EQ(place_self_copy(r.kernel, r.unpacked_size, nullptr, r.source, r.resume, r.stack_top), planned);
}

TEST(PlaceSelfCopy, StaysWhenNothingOverlaps) {
  // The kernel ends at 0x40009000, below the resume address 0x4001114c, so no copy is needed and
  // the call returns 0.
  const SelfCopyRequest r = image_at(qemu_base, kernel, 0x1000);
  // Boot data that cannot be read at all is never looked at.
  EXPECT_EQ(place_self_copy(r.kernel, r.unpacked_size, reinterpret_cast<const void*>(16), r.source, r.resume,
                            r.stack_top),
            0u);
}

TEST(PlaceSelfCopy, HaltsWithAFramedMessage) {
  const Bytes tree = qemu_tree();
  // The texts are spelled out in full, so a change of wording in the halt messages has to be made
  // here as well.
  const std::string wraps = halted_text("Kernel size out of range: no room above the kernel to move the image to");
  const std::string no_ram = halted_text("Not enough RAM above the kernel to move the image to");
  // 0x40008000 + 0xffffffff passes 4 GiB. That needs no knowledge of RAM, so the message is the
  // same with the tree and without it.
  EXPECT_EQ(halt_of(kernel, 0xffffffff, tree.data()), wraps);
  EXPECT_EQ(halt_of(kernel, 0xffffffff, nullptr), wraps);
  // This end, 0xc0008000, still fits in 32 bits, so it is the tree's 48 MiB of RAM that rules the
  // copy out, with the other message.
  EXPECT_EQ(halt_of(kernel, 0x80000000, tree.data()), no_ram);
  EXPECT_EQ(halt_of(kernel, 0x10000000, tree.data()), no_ram);
  // A 47 MiB kernel in 48 MiB: the copy above it does not fit.
  EXPECT_EQ(halt_of(kernel, 0x1f00000 + 0x1000000, tree.data()), no_ram);
}

}  // namespace
