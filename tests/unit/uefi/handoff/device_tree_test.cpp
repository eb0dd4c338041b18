// The kernel's device tree and the way out of the boot services with it
// (device_tree.cpp and handoff_exit.cpp, tested together: the tree is built
// only on the way out). The tree handed over is read back with libfdt, the
// maps from the firmware's pool, the virtual map from what
// SetVirtualAddressMap received.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/handoff/runtime_regions.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/device_tree.hpp"
#include "uefi/handoff/handoff_exit.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using namespace stub;
using namespace handoff_test;
using fake::FakeFirmware;
using fake::Service;
using Bytes = std::vector<u8>;

const std::string exiting = "EFI stub: Exiting boot services...\r\n";
const std::string no_map = "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n";
const std::string no_tree_memory = "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n";
const std::string bad_header = "EFI stub: ERROR: Device Tree header not valid!\r\n";
const std::string truncated = "EFI stub: ERROR: Truncated device tree! foo!\r\n";
const std::string no_construct = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
const std::string exit_failed = "EFI stub: ERROR: Exit boot services failed.\r\n";
const std::string bad_table =
    "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n";

// 512 pages, the size of the allocation that the tests look for.
constexpr u32 tree_pages = 0x200000 / 4096;
// Start value of the stub's output variable; a test that still finds it knows the stub never
// stored an address.
constexpr u32 untouched_tree_variable = 0xdeadbeef;
// 2.5 MiB: room for one 2 MiB tree with half a MiB left, so two trees could not be held here at
// once.
constexpr u32 ram_bytes = 0x280000;


// Device-tree numbers are big-endian: 0x48000000 becomes 00 00 00 00 48 00 00 00.
Bytes be64(u64 v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(v >> (56 - 8 * i));
  return out;
}
Bytes be32(u32 v) {
  return {static_cast<u8>(v >> 24), static_cast<u8>(v >> 16), static_cast<u8>(v >> 8),
          static_cast<u8>(v)};
}
// The + 1 takes in the terminating zero, which a device-tree string property stores as part of its
// value.
Bytes text(const char* s) { return Bytes(s, s + strlen(s) + 1); }
// Drops everything above 32 bits, so comparisons made with it hold only for addresses below 4 GiB.
u32 address_of(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// Returns a copy of the value, which stays usable when the tree changes. A missing node and a
// missing property both give nullopt, while a property without data gives an empty vector.
std::optional<Bytes> property(const void* tree, const char* path, const char* name) {
  int node = fdt_path_offset(tree, path);
  if (node < 0) return std::nullopt;
  int length = 0;
  const void* value = fdt_getprop(tree, node, name, &length);
  if (!value) return std::nullopt;
  const u8* bytes = static_cast<const u8*>(value);
  return Bytes(bytes, bytes + length);
}

std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(const void* map, size_t bytes, size_t stride) {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // Steps by the firmware's stride, not by sizeof: with a stride of 48 the 8 bytes behind each
  // 40-byte descriptor are skipped. The stride must be at least sizeof(d), since a whole
  // descriptor is read at each step; an incomplete last entry is left out.
  for (size_t offset = 0; offset + stride <= bytes; offset += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, static_cast<const u8*>(map) + offset, sizeof(d));
    out.push_back(d);
  }
  return out;
}

// A given tree as a loader or the firmware would offer it.
struct TreeShape {
  int reservations = 0;
  const char* bootargs = nullptr;
  bool initrd = false;
  u32 filler = 0;   // bytes of one big property, to fill a tree up
  u32 fill_to = 0;  // or: that property sized so that the tree ends up this large
  u32 padded_to = 0;  // free space behind the blocks up to this total size
  bool strings_first = false;  // with padded_to: the strings block before the structure
};

// A packed tree laid out again with its strings block ahead of its structure
// block (libfdt calls the blocks misordered then) and free space behind both.
Bytes strings_first(const Bytes& packed, u32 total) {
  const void* t = packed.data();
  const u32 structure = fdt_off_dt_struct(t), structure_size = fdt_size_dt_struct(t);
  const u32 strings_size = fdt_size_dt_strings(t);
  // Rounds up to a multiple of 8: strings that end at 0x6d put the structure block at 0x70.
  const u32 moved_structure = (structure + strings_size + 7) & ~7u;
  // The filler byte is not zero, so the alignment gap and the free space cannot pass for cleared
  // memory.
  Bytes out(total, 0xa5);
  memcpy(out.data(), packed.data(), structure);  // header and reservations
  memcpy(out.data() + structure, packed.data() + fdt_off_dt_strings(t), strings_size);
  // Reads from the old offset in packed; the new offset is entered in the copied header only
  // afterwards.
  memcpy(out.data() + moved_structure, packed.data() + structure, structure_size);
  // The header was copied unchanged and still describes the old layout. Both offsets and the total
  // size have to be corrected, while the two block sizes stay right because the blocks were only
  // moved.
  fdt_set_off_dt_strings(out.data(), structure);
  fdt_set_off_dt_struct(out.data(), moved_structure);
  fdt_set_totalsize(out.data(), total);
  return out;
}
// Builds in an oversized buffer, packs, then pads if asked. The returned vector is exactly as long
// as the header's total size, so tests can pass its size() as the size of the given tree.
Bytes make_tree(const TreeShape& shape) {
  // 64 KiB on top of the largest requested size leaves room for the nodes and small properties
  // while the tree is being edited.
  Bytes tree(0x10000 + std::max({shape.filler, shape.fill_to, shape.padded_to}));
  void* t = tree.data();
  EXPECT_EQ(fdt_create_empty_tree(t, static_cast<int>(tree.size())), 0);
  for (int i = 0; i < shape.reservations; ++i)
    EXPECT_EQ(fdt_add_mem_rsv(t, 0x80000000u + i * 0x100000u, 0x1000), 0);
  int memory = fdt_add_subnode(t, 0, "memory@80000000");
  EXPECT_EQ(fdt_setprop_string(t, memory, "device_type", "memory"), 0);
  // Two 64-bit numbers: base 0x80000000 and size 0x40000000, which is 1 GiB.
  const Bytes reg = {0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
  EXPECT_EQ(fdt_setprop(t, memory, "reg", reg.data(), 16), 0);
  // Without boot arguments or an initrd the tree has no /chosen at all, so the code under test has
  // to add the node itself.
  if (shape.bootargs || shape.initrd) {
    int chosen = fdt_add_subnode(t, 0, "chosen");
    if (shape.bootargs) {
      EXPECT_EQ(fdt_setprop_string(t, chosen, "bootargs", shape.bootargs), 0);
    }
    if (shape.initrd) {
      EXPECT_EQ(fdt_setprop_u64(t, chosen, "tavik,initrd-start", 0x41000000), 0);
      EXPECT_EQ(fdt_setprop_u64(t, chosen, "tavik,initrd-end", 0x41800000), 0);
    }
  }
  u32 filler = shape.filler;
  if (shape.fill_to) {
    // Before packing, the total size is that of the whole buffer; packing brings it down to the
    // content, which the next calculation needs.
    EXPECT_EQ(fdt_pack(t), 0);
    // The property's header (12 bytes) and its name in the strings block.
    filler = (shape.fill_to - fdt_totalsize(t) - 12 - sizeof("filler")) & ~3u;
    // A packed tree has no free space for another property; this opens it up to the full buffer
    // again.
    EXPECT_EQ(fdt_open_into(t, t, static_cast<int>(tree.size())), 0);
  }
  if (filler) {
    Bytes fill(filler, 0x5a);
    EXPECT_EQ(fdt_setprop(t, 0, "filler", fill.data(), static_cast<int>(fill.size())), 0);
  }
  EXPECT_EQ(fdt_pack(t), 0);
  if (shape.strings_first) {
    // Cut to the packed size first, because the function copies the blocks into a new buffer of
    // padded_to bytes. padded_to must be set and large enough to hold both blocks.
    tree.resize(fdt_totalsize(t));
    return strings_first(tree, shape.padded_to);
  }
  if (shape.padded_to) {
    // Raises the total size in the header to padded_to without adding content, which is the kind
    // of tree the padding tests need.
    EXPECT_EQ(fdt_open_into(t, t, static_cast<int>(shape.padded_to)), 0);
    // The free space as a firmware leaves it: not necessarily zero.
    const u32 used = fdt_off_dt_strings(t) + fdt_size_dt_strings(t);
    std::fill(tree.begin() + used, tree.begin() + shape.padded_to, 0xa5);
  }
  // This only ever shrinks the vector, so t still points into it.
  tree.resize(fdt_totalsize(t));
  return tree;
}

// One hand-off from start to finish: a test prepares the fake firmware, calls build, then reads
// the result through the accessors. These follow the tree variable and the addresses in /chosen,
// as a kernel would, so they make sense only after a successful build.
struct Handoff {
  FakeFirmware fw;
  u32 tree = untouched_tree_variable;
  u32 ram;

  explicit Handoff(std::vector<EFI_MEMORY_DESCRIPTOR> map = example_map(), u32 stride = 40) {
    // The map goes in before the RAM, because setting it replaces the whole list; the hook of the
    // retry test carries the RAM's entries over for the same reason.
    fw.set_memory_map(std::move(map), stride);
    ram = fw.add_ram(ram_bytes);  // the tree's 2 MiB come from here
  }
  // The order differs from the stub's function: the command line comes first and the initrd last,
  // so most tests can leave the rest at the defaults. A given_size of 0 means that no size is
  // known.
  EFI_STATUS build(const char* command_line = nullptr, const void* given = nullptr,
                   u32 given_size = 0, u64 initrd_address = 0, u64 initrd_size = 0) {
    return stub::build_tree_and_leave_boot_services(fw.image_handle(), &tree, initrd_address,
                                                    initrd_size, command_line, given, given_size);
  }
  const void* handed_tree() const { return reinterpret_cast<const void*>(uintptr_t{tree}); }
  std::optional<Bytes> chosen(const char* name) const {
    return property(handed_tree(), "/chosen", name);
  }
  // After a successful exit: the runtime copies went to SetVirtualAddressMap
  // (or, without it, are the pool block the kernel's map is not).
  const fake::PoolBlock* final_map() const {
    // The block is found through the address in /chosen, so a null result means that the property
    // is missing or names memory that is no longer a live pool block.
    std::optional<Bytes> start = chosen("tavik,uefi-mmap-start");
    for (const fake::PoolBlock& b : fw.pool())
      if (start && *start == be64(address_of(b.address))) return &b;
    return nullptr;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> kernel_map() const {
    const fake::PoolBlock* block = final_map();
    if (!block) return {};
    // Size and stride come from the tree and not from the fake's own map, so a wrong value in
    // /chosen shows up as wrong descriptors.
    Bytes size = chosen("tavik,uefi-mmap-size").value_or(Bytes(4));
    Bytes stride = chosen("tavik,uefi-mmap-desc-size").value_or(Bytes(4));
    auto word = [](const Bytes& b) { return u32{b[0]} << 24 | u32{b[1]} << 16 | u32{b[2]} << 8 | b[3]; };
    return descriptors(block->address, word(size), word(stride));
  }
  // Decodes the bytes the fake kept from SetVirtualAddressMap. The stride must be the one the map
  // was set up with, or the descriptors come out shifted.
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map(size_t stride = 40) const {
    return descriptors(fw.virtual_map().data(), fw.virtual_map().size(), stride);
  }
  // Address, length and type must match together, so pages that were partly given back or moved do
  // not count.
  bool tree_pages_held() const {
    for (const fake::PageRange& r : fw.pages())
      if (r.address == tree && r.pages == tree_pages && r.type == EfiLoaderData) return true;
    return false;
  }
};

// --- a successful hand-off

TEST(BuildTreeAndLeaveBootServices, EmptyTreeGetsCellsChosenAndTheFinalMap) {
  Handoff h;
  ASSERT_EQ(h.build("console=ttyAMA0 root=/dev/vda"), EFI_SUCCESS);
  EXPECT_TRUE(h.fw.boot_services_exited());
  EXPECT_EQ(h.fw.console_utf8(), exiting);

  const void* tree = h.handed_tree();
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_TRUE(h.tree_pages_held());
  // The tree is the one page allocation left; the maps live in pool memory.
  EXPECT_EQ(h.fw.pages().size(), 1u);
  // The tree's 2 MiB may lie anywhere below 4 GiB.
  auto claims = h.fw.calls_to(Service::AllocatePages);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].args[0], AllocateMaxAddress);
  EXPECT_EQ(claims[0].args[1], EfiLoaderData);
  EXPECT_EQ(claims[0].args[2], tree_pages);
  // The highest address the allocation may reach, which keeps the tree's address within the 32-bit
  // variable that receives it.
  EXPECT_EQ(claims[0].args[4], 0xffffffffu);
  EXPECT_LT(fdt_totalsize(tree), 0x1000u) << "packed";
  // Two cells make a 64-bit number, for addresses as well as for sizes.
  EXPECT_EQ(property(tree, "/", "#address-cells"), be32(2));
  EXPECT_EQ(property(tree, "/", "#size-cells"), be32(2));
  EXPECT_EQ(h.chosen("bootargs"), text("console=ttyAMA0 root=/dev/vda"));
  EXPECT_EQ(h.chosen("tavik,initrd-start"), std::nullopt);
  EXPECT_EQ(h.chosen("tavik,initrd-end"), std::nullopt);
  EXPECT_EQ(h.chosen("tavik,uefi-system-table"), be64(address_of(h.fw.table())));
  // The firmware's map: the example's regions and the RAM, split by the tree.
  EXPECT_GE(h.fw.memory_map().size(), 5u);
  EXPECT_EQ(h.chosen("tavik,uefi-mmap-size"), be32(static_cast<u32>(h.fw.memory_map().size() * 40)));
  EXPECT_EQ(h.chosen("tavik,uefi-mmap-desc-size"), be32(40));
  EXPECT_EQ(h.chosen("tavik,uefi-mmap-desc-ver"), be32(1));
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);

  // Two maps stay for the kernel: the final one, named in /chosen, and the
  // first one, which became the virtual map.
  ASSERT_EQ(h.fw.pool().size(), 2u);
  const fake::PoolBlock* final_map = h.final_map();
  ASSERT_NE(final_map, nullptr) << "uefi-mmap-start names no live map";
  auto calls = h.fw.calls_to(Service::SetVirtualAddressMap);
  ASSERT_EQ(calls.size(), 1u);
  // The kernel's map and the virtual map must be separate buffers, as the runtime copies would
  // otherwise overwrite the map named in /chosen.
  EXPECT_NE(calls[0].args[3], reinterpret_cast<uintptr_t>(final_map->address));
  bool first_buffer_live = false;
  for (const fake::PoolBlock& b : h.fw.pool())
    first_buffer_live |= reinterpret_cast<uintptr_t>(b.address) == calls[0].args[3];
  EXPECT_TRUE(first_buffer_live);
  EXPECT_EQ(calls.back().service, Service::SetVirtualAddressMap);
  // Nothing may follow it: the boot services are gone by then, so even a console message would be
  // a call into services that have ended.
  EXPECT_EQ(h.fw.calls().back().service, Service::SetVirtualAddressMap) << "the last call";
}

// The runtime regions of the worked example get their virtual addresses in
// the kernel's map and in the virtual map, which holds them alone.
TEST(BuildTreeAndLeaveBootServices, RuntimeRegionsGetVirtualAddresses) {
  // 40 is the size of the descriptor structure. 48 stands for firmware with longer entries and
  // catches code that steps by sizeof instead of by the stride.
  for (u32 stride : {40u, 48u}) {
    SCOPED_TRACE(stride);
    Handoff h(example_map(), stride);
    ASSERT_EQ(h.build(), EFI_SUCCESS);
    EXPECT_EQ(h.chosen("tavik,uefi-mmap-desc-size"), be32(stride));
    auto kernel = h.kernel_map();
    ASSERT_EQ(kernel.size(), h.fw.memory_map().size());
    ASSERT_GE(kernel.size(), 5u);
    // The runtime regions are entries 0, 2 and 3 of the example. Entry 1 is of another type and
    // must keep the 0x1234 that the map already held.
    EXPECT_EQ(kernel[0].VirtualStart, example_virtual[0]);
    EXPECT_EQ(kernel[1].VirtualStart, 0x1234u) << "not a runtime region";
    EXPECT_EQ(kernel[2].VirtualStart, example_virtual[1]);
    EXPECT_EQ(kernel[3].VirtualStart, example_virtual[2]);
    for (size_t i = 4; i < kernel.size(); ++i)
      EXPECT_EQ(kernel[i].VirtualStart, 0u) << "the RAM stays as it was";

    auto calls = h.fw.calls_to(Service::SetVirtualAddressMap);
    ASSERT_EQ(calls.size(), 1u);
    // Three copies and nothing else: 120 bytes at a stride of 40, 144 at 48.
    EXPECT_EQ(calls[0].args[0], 3 * stride);
    EXPECT_EQ(calls[0].args[1], stride);
    EXPECT_EQ(calls[0].args[2], 1u);
    auto virt = h.virtual_map(stride);
    ASSERT_EQ(virt.size(), 3u);
    const u64 physical[] = {0x8f000000, 0x8fe01000, 0x9fa00000};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(virt[i].PhysicalStart, physical[i]);
      EXPECT_EQ(virt[i].VirtualStart, example_virtual[i]);
    }
    EXPECT_EQ(virt[1].Type, EfiRuntimeServicesCode);
    EXPECT_EQ(virt[2].NumberOfPages, 512u);
  }
}

TEST(BuildTreeAndLeaveBootServices, RuntimeFlags) {
  struct Row {
    const char* what;
    u8 virtual_map_disabled;
    u8 runtime_identity_map;
    size_t set_map_calls;
  };
  // The disabled flag wins when both are set: no call is made. The kernel's map shows physical
  // addresses as virtual ones in all three rows.
  for (Row row : {Row{"virtual map disabled", 1, 0, 0}, Row{"identity map", 0, 1, 1},
                  Row{"both", 1, 1, 0}}) {
    SCOPED_TRACE(row.what);
    Handoff h;
    // These are globals of the stub, not arguments of build.
    virtual_map_disabled = row.virtual_map_disabled;
    runtime_identity_map = row.runtime_identity_map;
    ASSERT_EQ(h.build(), EFI_SUCCESS);
    auto kernel = h.kernel_map();
    ASSERT_GE(kernel.size(), 5u);
    for (int i : {0, 2, 3}) EXPECT_EQ(kernel[i].VirtualStart, kernel[i].PhysicalStart);
    EXPECT_EQ(kernel[1].VirtualStart, 0x1234u);
    EXPECT_EQ(h.fw.count(Service::SetVirtualAddressMap), row.set_map_calls);
    if (row.set_map_calls) {
      auto virt = h.virtual_map();
      ASSERT_EQ(virt.size(), 3u);
      for (const EFI_MEMORY_DESCRIPTOR& d : virt) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    }
  }
}

TEST(BuildTreeAndLeaveBootServices, RefusedVirtualMapLeavesRuntimeRegionsAtZero) {
  Handoff h;
  // The refusal comes after the exit has succeeded, when there is no way back to the firmware, so
  // build must still report success.
  h.fw.answer(Service::SetVirtualAddressMap, {EFI_UNSUPPORTED});
  ASSERT_EQ(h.build(), EFI_SUCCESS);
  auto kernel = h.kernel_map();
  ASSERT_GE(kernel.size(), 5u);
  // The exit callback has already written virtual addresses into this map, so zeros mean that they
  // were taken back after the refusal.
  for (int i : {0, 2, 3}) EXPECT_EQ(kernel[i].VirtualStart, 0u);
  EXPECT_EQ(kernel[1].VirtualStart, 0x1234u);
  EXPECT_EQ(h.fw.console_utf8(), exiting);
}

// A stale key: the callback runs again on the refetched map. The copies start
// over (the count is the second map's, not the sum), and /chosen describes
// the second map.
TEST(BuildTreeAndLeaveBootServices, RetriedExitCountsTheSecondMapOnly) {
  Handoff h;
  h.fw.stale_map_key_once();
  // What /chosen says as each exit is attempted: the callback has run.
  std::vector<Bytes> sizes_at_exit;
  h.fw.before(Service::ExitBootServices, [&] {
    sizes_at_exit.push_back(h.chosen("tavik,uefi-mmap-size").value_or(Bytes{}));
    // The count already includes the call in progress, so 1 is the first attempt. The map changes
    // just once; the second attempt must find it stable.
    if (h.fw.count(Service::ExitBootServices) != 1) return;
    // One runtime region now stands where there were three, so the old count and a sum of both
    // runs are both distinguishable from the right one.
    std::vector<EFI_MEMORY_DESCRIPTOR> map = {runtime(0x9f000000, 16),
                                              region(EfiConventionalMemory, 0x40000000, 256)};
    // Keeps the RAM's entries, which describe the memory that the tree was allocated from.
    for (const EFI_MEMORY_DESCRIPTOR& d : h.fw.memory_map())
      if (d.PhysicalStart >= h.ram && d.PhysicalStart < h.ram + ram_bytes) map.push_back(d);
    h.fw.set_memory_map(map);
  });
  ASSERT_EQ(h.build(), EFI_SUCCESS);
  EXPECT_EQ(h.fw.count(Service::ExitBootServices), 2u);
  EXPECT_EQ(h.chosen("tavik,uefi-mmap-size"),
            be32(static_cast<u32>(h.fw.memory_map().size() * 40)));
  ASSERT_EQ(sizes_at_exit.size(), 2u);
  // ~0 is the placeholder written before the exit, so another value proves that the callback ran
  // before the first attempt as well.
  EXPECT_NE(sizes_at_exit[0], be32(~0u)) << "placeholder still there at the first exit";
  EXPECT_NE(sizes_at_exit[0], sizes_at_exit[1]);
  EXPECT_EQ(sizes_at_exit[1], h.chosen("tavik,uefi-mmap-size"));
  auto calls = h.fw.calls_to(Service::SetVirtualAddressMap);
  ASSERT_EQ(calls.size(), 1u);
  // One descriptor of 40 bytes. A count carried over from the first run would make it four, 160
  // bytes.
  EXPECT_EQ(calls[0].args[0], 40u);
  auto virt = h.virtual_map();
  ASSERT_EQ(virt.size(), 1u);
  EXPECT_EQ(virt[0].PhysicalStart, 0x9f000000u);
  EXPECT_EQ(virt[0].VirtualStart, 0x20000000u) << "the second run starts from the base again";
  auto kernel = h.kernel_map();
  ASSERT_EQ(kernel.size(), h.fw.memory_map().size());
  EXPECT_EQ(kernel[0].VirtualStart, 0x20000000u);
}

// --- the given tree

TEST(BuildTreeAndLeaveBootServices, ReservationsAreRemovedAndTheRestKept) {
  // 0 checks that a tree without reservations passes through, 3 that removal does not stop after
  // the first entry.
  for (int reservations : {0, 1, 3}) {
    SCOPED_TRACE(reservations);
    Handoff h;
    Bytes given = make_tree({reservations, "from the loader"});
    Bytes original = given;
    ASSERT_EQ(fdt_num_mem_rsv(given.data()), reservations);
    ASSERT_EQ(h.build(nullptr, given.data(), static_cast<u32>(given.size())), EFI_SUCCESS);
    const void* tree = h.handed_tree();
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(property(tree, "/memory@80000000", "reg"),
              property(original.data(), "/memory@80000000", "reg"));
    EXPECT_EQ(property(tree, "/memory@80000000", "device_type"), text("memory"));
    EXPECT_EQ(property(tree, "/", "#address-cells"), std::nullopt) << "only an empty tree gets cells";
    EXPECT_EQ(h.chosen("bootargs"), text("from the loader"));
    EXPECT_EQ(h.chosen("tavik,uefi-mmap-desc-ver"), be32(1));
    EXPECT_EQ(given, original) << "the given tree is only read";
  }
}

// A tree handed on by an earlier stage may carry our properties already, at
// other lengths: they are written anew, so that the in-place rewrite fits.
TEST(BuildTreeAndLeaveBootServices, EarlierMemoryMapPropertiesAreReplaced) {
  Handoff h;
  Bytes given(0x1000);
  void* t = given.data();
  ASSERT_EQ(fdt_create_empty_tree(t, static_cast<int>(given.size())), 0);
  int chosen = fdt_add_subnode(t, 0, "chosen");
  // The lengths are wrong on purpose of the test: 4 bytes where the start address takes 8, then 8
  // bytes where the size takes 4, then 2 bytes where the version takes 4. An in-place write needs
  // the exact length, so keeping these would make the callback fail.
  ASSERT_EQ(fdt_setprop_u32(t, chosen, "tavik,uefi-mmap-start", 0x1234), 0);
  ASSERT_EQ(fdt_setprop_u64(t, chosen, "tavik,uefi-mmap-size", 0x5678), 0);
  ASSERT_EQ(fdt_setprop_string(t, chosen, "tavik,uefi-mmap-desc-ver", "x"), 0);
  ASSERT_EQ(fdt_setprop_string(t, chosen, "stdout-path", "serial0"), 0);
  ASSERT_EQ(h.build(nullptr, t, 0), EFI_SUCCESS);
  // final_map compares against an 8-byte value, so finding a block also proves that the start
  // property has its new length.
  ASSERT_NE(h.final_map(), nullptr);
  EXPECT_EQ(h.chosen("tavik,uefi-mmap-size"),
            be32(static_cast<u32>(h.fw.memory_map().size() * 40)));
  EXPECT_EQ(h.chosen("tavik,uefi-mmap-desc-ver"), be32(1));
  EXPECT_EQ(h.chosen("stdout-path"), text("serial0"));
}

TEST(BuildTreeAndLeaveBootServices, BootargsReplacedOnlyByANonEmptyLine) {
  struct Row {
    const char* line;
    const char* expected;
  };
  for (Row row : {Row{nullptr, "old args"}, Row{"", "old args"}, Row{"new args", "new args"},
                  Row{"x", "x"}}) {
    SCOPED_TRACE(row.line ? row.line : "(null)");
    Handoff h;
    Bytes given = make_tree({0, "old args"});
    ASSERT_EQ(h.build(row.line, given.data(), 0), EFI_SUCCESS);
    EXPECT_EQ(h.chosen("bootargs"), text(row.expected));
  }
  // The same empty line without a given tree: there are no old arguments to keep, so the property
  // must not appear at all.
  Handoff h;
  ASSERT_EQ(h.build(""), EFI_SUCCESS);
  EXPECT_EQ(h.chosen("bootargs"), std::nullopt) << "an empty line writes nothing";
}

TEST(BuildTreeAndLeaveBootServices, InitrdProperties) {
  {
    Handoff h;
    ASSERT_EQ(h.build(nullptr, nullptr, 0, 0x48000000, 0x100000), EFI_SUCCESS);
    EXPECT_EQ(h.chosen("tavik,initrd-start"), (Bytes{0, 0, 0, 0, 0x48, 0, 0, 0}));
    // The end is exclusive: 0x48000000 + 0x100000 = 0x48100000.
    EXPECT_EQ(h.chosen("tavik,initrd-end"), (Bytes{0, 0, 0, 0, 0x48, 0x10, 0, 0}));
  }
  {
    // 64-bit values throughout: the end may cross 4 GiB.
    Handoff h;
    ASSERT_EQ(h.build(nullptr, nullptr, 0, 0xfff00000, 0x200000), EFI_SUCCESS);
    // 0xfff00000 + 0x200000 = 0x100100000; a 32-bit sum would wrap to 0x100000, far below the
    // start.
    EXPECT_EQ(h.chosen("tavik,initrd-end"), be64(0x100100000ull));
  }
  {
    // No initrd: nothing written, and the given tree's own values stay.
    Handoff h;
    Bytes given = make_tree({.initrd = true});
    // The size alone decides whether there is an initrd: the address is set here, yet the tree's
    // own values must survive.
    ASSERT_EQ(h.build(nullptr, given.data(), 0, 0x48000000, 0), EFI_SUCCESS);
    EXPECT_EQ(h.chosen("tavik,initrd-start"), be64(0x41000000));
    EXPECT_EQ(h.chosen("tavik,initrd-end"), be64(0x41800000));
  }
  {
    Handoff h;
    ASSERT_EQ(h.build(), EFI_SUCCESS);
    EXPECT_EQ(h.chosen("tavik,initrd-start"), std::nullopt);
  }
}

// --- failures, with what each leaves behind

struct FailureRow {
  const char* what;
  // Runs on the fake before build, to arrange which call fails.
  void (*script)(FakeFirmware&);
  std::optional<TreeShape> given;
  int given_size_delta;  // given size = total size + delta (with a given tree)
  bool size_given;
  EFI_STATUS status;
  std::string console;
  size_t pool_left;
  // Tells how far the stub got: the variable stays untouched as long as there are no pages for the
  // tree.
  bool tree_variable_written;
};

TEST(BuildTreeAndLeaveBootServices, FailuresGiveBackWhatTheyTook) {
  auto none = [](FakeFirmware&) {};
  // The first map fetch comes before the exit message and returns the firmware's own status; later
  // failures end in EFI_LOAD_ERROR. Once ExitBootServices has been tried and refused, one pool
  // block stays allocated, while failures before that call leave none. The tree filled to 64 bytes
  // below 2 MiB can be copied, but has no room for the new properties.
  const FailureRow rows[] = {
      {"first map fetch fails",
       [](FakeFirmware& fw) { fw.fail_call(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); },
       std::nullopt, 0, false, EFI_OUT_OF_RESOURCES, no_map, 0, false},
      {"no pages for the tree",
       [](FakeFirmware& fw) { fw.fail_call(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES); },
       std::nullopt, 0, false, EFI_LOAD_ERROR, exiting + no_tree_memory, 0, false},
      {"given tree one byte short", none, TreeShape{}, -1, true, EFI_LOAD_ERROR,
       exiting + truncated + no_construct, 0, true},
      {"given tree of more than 2 MiB", none, TreeShape{.filler = 0x200000}, 0, true,
       EFI_LOAD_ERROR, exiting + no_construct, 0, true},
      {"no room left for /chosen's properties", none, TreeShape{.fill_to = 0x200000 - 64}, 0,
       true, EFI_LOAD_ERROR, exiting + no_construct, 0, true},
      {"exit refused", [](FakeFirmware& fw) { fw.answer(Service::ExitBootServices, {EFI_OUT_OF_RESOURCES}); },
       std::nullopt, 0, false, EFI_LOAD_ERROR, exiting + exit_failed, 1, true},
      {"stale key twice", [](FakeFirmware& fw) { fw.stale_map_key_always(); },
       std::nullopt, 0, false, EFI_LOAD_ERROR, exiting + exit_failed, 1, true},
      {"final map fetch fails",
       [](FakeFirmware& fw) { fw.fail_call(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); },
       std::nullopt, 0, false, EFI_LOAD_ERROR, exiting + exit_failed, 0, true},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.what);
    Handoff h;
    row.script(h.fw);
    Bytes given = row.given ? make_tree(*row.given) : Bytes{};
    // With a delta of -1 the stub is told one byte less than the header's total size; a size of 0
    // turns the comparison off.
    u32 size = row.size_given ? static_cast<u32>(given.size() + row.given_size_delta) : 0;
    EXPECT_EQ(h.build("console=ttyS0", row.given ? given.data() : nullptr, size), row.status);
    EXPECT_EQ(h.fw.console_utf8(), row.console);
    EXPECT_FALSE(h.fw.boot_services_exited());
    EXPECT_EQ(h.fw.pages_allocated(), 0u);
    EXPECT_EQ(h.fw.pool().size(), row.pool_left);
    EXPECT_EQ(h.fw.config_table_count(), 0u);
    EXPECT_EQ(h.fw.count(Service::InstallConfigurationTable), 0u);
    EXPECT_EQ(h.fw.count(Service::SetVirtualAddressMap), 0u);
    EXPECT_EQ(h.tree != untouched_tree_variable, row.tree_variable_written);
    if (row.tree_variable_written) {
      // The variable keeps the address although the pages have gone back to the firmware, so after
      // a failure a caller must not follow it.
      EXPECT_GE(h.tree, h.ram);
    }
  }
}

// A tree handed over with free space behind its blocks (EDK2 doubles the
// total size of QEMU's tree) is taken by its content: what fits the 2 MiB
// is copied whole, whatever the total size says; content beyond them is not.
TEST(BuildTreeAndLeaveBootServices, PaddedTreeIsTakenByItsContent) {
  struct Row {
    const char* what;
    TreeShape shape;
    EFI_STATUS status;
  };
  // The numbers are reservations, boot arguments, initrd, filler, fill_to and padded_to, in that
  // order. 0x180000 bytes of filler are 1.5 MiB, which fits the 2 MiB even when the header claims
  // 6 MiB; 0x200000 bytes fill them completely and leave no room for the tree around them.
  const Row rows[] = {
      {"small, padded just past 2 MiB", {1, "padded", false, 0, 0, 0x200001}, EFI_SUCCESS},
      {"1.5 MiB of content in 3 MiB", {0, "padded", false, 0x180000, 0, 0x300000}, EFI_SUCCESS},
      {"1.5 MiB of content in 6 MiB", {2, "padded", false, 0x180000, 0, 0x600000}, EFI_SUCCESS},
      {"padded within 2 MiB", {1, "padded", false, 0x1000, 0, 0x1ff000}, EFI_SUCCESS},
      {"content beyond 2 MiB", {0, "padded", false, 0x200000, 0, 0x400000}, EFI_LOAD_ERROR},
      // libfdt copies such a tree block by block, its total size aside.
      {"strings first, 1.5 MiB of content in 3 MiB",
       {1, "padded", false, 0x180000, 0, 0x300000, true}, EFI_SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Handoff h;
    Bytes given = make_tree(row.shape);
    // Makes sure the input really claims the padded size; otherwise the row would test an ordinary
    // packed tree.
    ASSERT_EQ(fdt_totalsize(given.data()), row.shape.padded_to);
    Bytes original = given;
    EXPECT_EQ(h.build("console=ttyS0", given.data(), static_cast<u32>(given.size())), row.status);
    EXPECT_EQ(given, original) << "the given tree is only read";
    if (row.status != EFI_SUCCESS) {
      EXPECT_EQ(h.fw.console_utf8(), exiting + no_construct);
      EXPECT_EQ(h.fw.pages_allocated(), 0u);
      continue;
    }
    const void* tree = h.handed_tree();
    EXPECT_EQ(fdt_check_header(tree), 0);
    EXPECT_LT(fdt_totalsize(tree), 0x200000u) << "packed";
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(h.chosen("bootargs"), text("console=ttyS0"));
    EXPECT_EQ(property(tree, "/memory@80000000", "device_type"), text("memory"));
    // Compares the large property byte by byte, so a copy cut short or one that mixed up the
    // blocks is noticed.
    EXPECT_EQ(property(tree, "/", "filler"), property(given.data(), "/", "filler"));
    EXPECT_EQ(h.fw.console_utf8(), exiting);
  }
}

// The given size bounds the given tree: 0 means no size to test against;
// anything from the header's total size up is enough; a size that cannot
// even hold a header is refused before the header is read.
TEST(BuildTreeAndLeaveBootServices, GivenSize) {
  struct Row {
    const char* what;
    bool size_from_total;
    int delta;
    EFI_STATUS status;
    std::string console;
  };
  // A device-tree header of this format is 40 bytes long, so 39 is the largest size that cannot
  // hold one.
  const Row rows[] = {
      {"no size", false, 0, EFI_SUCCESS, exiting},
      {"exact", true, 0, EFI_SUCCESS, exiting},
      {"a file's page-rounded size", true, 4000, EFI_SUCCESS, exiting},
      {"one byte short", true, -1, EFI_LOAD_ERROR, exiting + truncated + no_construct},
      {"shorter than a header", false, 39, EFI_LOAD_ERROR, exiting + bad_header + no_construct},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Handoff h;
    Bytes given = make_tree({1, "given"});
    // Without size_from_total the delta itself is the size, 0 or 39.
    u32 size = static_cast<u32>((row.size_from_total ? given.size() : 0) + row.delta);
    EXPECT_EQ(h.build(nullptr, given.data(), size), row.status);
    EXPECT_EQ(h.fw.console_utf8(), row.console);
    if (row.status == EFI_SUCCESS) {
      EXPECT_EQ(h.chosen("bootargs"), text("given"));
    }
  }
}

TEST(BuildTreeAndLeaveBootServices, InvalidGivenHeader) {
  // Byte 27 is the low byte of its big-endian field. Inverting it turns a small version such as 16
  // into 239, newer than what libfdt accepts, while the magic stays valid.
  for (size_t corrupt_byte : {0u, 27u}) {  // the magic; the last compatible version
    SCOPED_TRACE(corrupt_byte);
    Handoff h;
    Bytes given = make_tree({});
    given[corrupt_byte] ^= 0xff;
    EXPECT_EQ(h.build("x", given.data(), static_cast<u32>(given.size())), EFI_LOAD_ERROR);
    EXPECT_EQ(h.fw.console_utf8(), exiting + bad_header + no_construct);
    EXPECT_EQ(h.fw.pages_allocated(), 0u);
    // The first memory map was fetched before the tree was looked at, so an empty pool shows that
    // it was released again.
    EXPECT_TRUE(h.fw.pool().empty());
  }
}

// More runtime descriptors in the final map than the first buffer holds
// stop the exit before anything is copied.
TEST(BuildTreeAndLeaveBootServices, RuntimeCopiesBeyondTheFirstBufferFailTheExit) {
  Handoff h({runtime(0x90000000, 1)});
  h.fw.before(Service::GetMemoryMap, [&] {
    // The map grows at the second call only, once the first buffer has its size.
    if (h.fw.count(Service::GetMemoryMap) != 2) return;
    std::vector<EFI_MEMORY_DESCRIPTOR> map = h.fw.memory_map();
    // With the original region that makes 41 runtime descriptors, 1640 bytes at a stride of 40.
    // They lie 1 MiB apart, so no two of them touch.
    for (u32 i = 0; i < 40; ++i) map.push_back(runtime(0xa0000000 + i * 0x100000, 1));
    h.fw.set_memory_map(map);
  });
  EXPECT_EQ(h.build(), EFI_LOAD_ERROR);
  EXPECT_EQ(h.fw.console_utf8(), exiting + exit_failed);
  // The overflow has to be noticed before the firmware is asked to exit, while pool and pages can
  // still be given back.
  EXPECT_EQ(h.fw.count(Service::ExitBootServices), 0u);
  EXPECT_TRUE(h.fw.pool().empty());
  EXPECT_EQ(h.fw.pages_allocated(), 0u);
}

// --- the exit callback on its own

struct CallbackFixture {
  FakeFirmware fw;
  Bytes tree_bytes = Bytes(0x1000);
  std::vector<EFI_MEMORY_DESCRIPTOR> final_map = example_map();
  // Room for the three runtime copies of the example, then 16 guard bytes that show a write past
  // the end.
  Bytes copies = Bytes(3 * 40 + 16, 0xee);
  u32 count = 99;
  // Four descriptors give a map size of 160 and a buffer of 480 bytes. The initializers use
  // members declared above them, so the order of declaration matters.
  UINTN map_size = final_map.size() * 40, stride = 40, key = 7, allocated = map_size + 8 * 40;
  u32 version = 1;
  EFI_MEMORY_DESCRIPTOR* map_pointer = final_map.data();
  // The request points at the fixture's own members, so changing f.version or f.allocated later is
  // seen by the callback. A copy of the fixture would still point into the original.
  stub::MemoryMapRequest request{&map_pointer, &map_size, &stride, &version, &key, &allocated};
  stub::ExitContext context{reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(copies.data()), &count,
                            tree_bytes.data(), 3 * 40};

  CallbackFixture() {
    void* t = tree_bytes.data();
    fdt_create_empty_tree(t, static_cast<int>(tree_bytes.size()));
    int chosen = fdt_add_subnode(t, 0, "chosen");
    // Placeholders with the lengths of the final values, 8 bytes for the address and 4 for the
    // others, since the callback can overwrite a property but not resize it.
    fdt_setprop_u64(t, chosen, "tavik,uefi-mmap-start", ~0ull);
    fdt_setprop_u32(t, chosen, "tavik,uefi-mmap-size", ~0u);
    fdt_setprop_u32(t, chosen, "tavik,uefi-mmap-desc-size", ~0u);
    fdt_setprop_u32(t, chosen, "tavik,uefi-mmap-desc-ver", ~0u);
  }
  EFI_STATUS run() { return stub::finalize_map_and_chosen(&request, &context); }
};

TEST(FinalizeMapAndChosen, RewritesThePlaceholdersInPlace) {
  CallbackFixture f;
  u32 size_before = fdt_totalsize(f.tree_bytes.data());
  // Differs from the usual 1, so a version that is hard-coded instead of taken from the request
  // would fail.
  f.version = 3;
  ASSERT_EQ(f.run(), EFI_SUCCESS);
  EXPECT_EQ(f.fw.calls().size(), 0u) << "no firmware call";
  // The total size must not move: the values are replaced and the tree is not laid out again.
  EXPECT_EQ(fdt_totalsize(f.tree_bytes.data()), size_before);
  const void* t = f.tree_bytes.data();
  EXPECT_EQ(property(t, "/chosen", "tavik,uefi-mmap-start"), be64(address_of(f.final_map.data())));
  EXPECT_EQ(property(t, "/chosen", "tavik,uefi-mmap-size"), be32(160));
  EXPECT_EQ(property(t, "/chosen", "tavik,uefi-mmap-desc-size"), be32(40));
  EXPECT_EQ(property(t, "/chosen", "tavik,uefi-mmap-desc-ver"), be32(3));
  EXPECT_EQ(f.count, 3u);
  EXPECT_EQ(f.final_map[3].VirtualStart, example_virtual[2]);
}

TEST(FinalizeMapAndChosen, Failures) {
  struct Row {
    const char* what;
    void (*spoil)(CallbackFixture&);
  };
  // Each row breaks one condition of a fixture that otherwise succeeds. The capacity of 2 * 40 +
  // 39 = 119 bytes is one short of three descriptors, so it also catches a check that rounds up;
  // the map is likewise one byte larger than its buffer.
  const Row rows[] = {
      {"no /chosen", [](CallbackFixture& f) { fdt_del_node(f.tree_bytes.data(), fdt_path_offset(f.tree_bytes.data(), "/chosen")); }},
      {"a placeholder of the wrong length", [](CallbackFixture& f) {
         void* t = f.tree_bytes.data();
         fdt_setprop_u64(t, fdt_path_offset(t, "/chosen"), "tavik,uefi-mmap-desc-ver", 0);
       }},
      {"a placeholder missing", [](CallbackFixture& f) {
         void* t = f.tree_bytes.data();
         fdt_delprop(t, fdt_path_offset(t, "/chosen"), "tavik,uefi-mmap-size");
       }},
      {"more runtime copies than the first buffer holds",
       [](CallbackFixture& f) { f.context.runtime_copies_capacity = 2 * 40 + 39; }},
      {"a map larger than its buffer", [](CallbackFixture& f) { f.allocated = f.map_size - 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CallbackFixture f;
    row.spoil(f);
    EXPECT_EQ(f.run(), EFI_LOAD_ERROR);
    // Starts at the capacity in force: normally 120, the first guard byte, but 119 in the row with
    // the reduced capacity, so a third copy would be caught at its last byte.
    for (size_t i = f.context.runtime_copies_capacity; i < f.copies.size(); ++i)
      ASSERT_EQ(f.copies[i], 0xee) << "written beyond the first buffer at " << i;
  }
}

// --- the firmware's own tree

TEST(DeviceTreeFromConfigTable, AbsentInvalidAndValid) {
  {
    FakeFirmware fw;
    // An arbitrary value that must survive: the size is written only when a tree is returned.
    u32 size = 5;
    EXPECT_EQ(stub::device_tree_from_config_table(&size), nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(fw.console_utf8(), "");
  }
  {
    FakeFirmware fw;
    Bytes tree = make_tree({});
    // Byte 3 is the last one of the magic; a single flipped bit is enough to have the table
    // ignored with a message.
    tree[3] ^= 1;
    fw.add_config_table(EFI_DTB_TABLE_GUID, tree.data());
    u32 size = 5;
    EXPECT_EQ(stub::device_tree_from_config_table(&size), nullptr);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(fw.console_utf8(), bad_table);
  }
  {
    FakeFirmware fw;
    Bytes other = make_tree({});
    Bytes tree = make_tree({2, "firmware"});
    // A valid tree under another GUID comes first in the list, so a lookup that went by content or
    // position would return the wrong one.
    fw.add_config_table(EFI_RT_PROPERTIES_TABLE_GUID, other.data());
    fw.add_config_table(EFI_DTB_TABLE_GUID, tree.data());
    u32 size = 0;
    EXPECT_EQ(stub::device_tree_from_config_table(&size), tree.data());
    EXPECT_EQ(size, tree.size());
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

// The firmware's tree is copied, never changed.
TEST(BuildTreeAndLeaveBootServices, TreeFromTheFirmware) {
  Handoff h;
  Bytes table = make_tree({2, "firmware args"});
  Bytes original = table;
  h.fw.add_config_table(EFI_DTB_TABLE_GUID, table.data());
  u32 size = 0;
  // The result is the firmware's table itself and not a copy, so the build that follows works
  // directly from the firmware's memory.
  const void* given = stub::device_tree_from_config_table(&size);
  ASSERT_EQ(given, table.data());
  ASSERT_EQ(h.build("kernel args", given, size), EFI_SUCCESS);
  EXPECT_EQ(table, original);
  EXPECT_EQ(h.fw.config_table(EFI_DTB_TABLE_GUID), table.data());
  EXPECT_EQ(fdt_num_mem_rsv(h.handed_tree()), 0);
  EXPECT_EQ(h.chosen("bootargs"), text("kernel args"));
  EXPECT_EQ(property(h.handed_tree(), "/memory@80000000", "device_type"), text("memory"));
}

}  // namespace
