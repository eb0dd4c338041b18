// Fuzz target: the device-tree hand-off against a hostile firmware.
//
// The firmware answers GetMemoryMap from a script the input writes (status,
// descriptor size, reported size, key, version and the bytes it puts into the
// buffer, never more than the buffer offered), ExitBootServices and
// SetVirtualAddressMap from the input too, and lists configuration tables
// that the input chooses, among them a device tree. The tree is the input's:
// raw bytes behind a header the input mostly chooses, or a tree built from
// the input's reservations, nodes and properties.
//
// What it checks: no access outside what was handed over (pool blocks are
// exactly their size, a file-sized tree exactly the file, the 2 MiB tree
// sits between two inaccessible pages, so AddressSanitizer or a fault stops
// any stray access), no boot service after a successful exit, pages and pool
// left exactly as the hand-off's contract says, and a handed-over tree that
// is valid with its memory-map placeholders rewritten. An endless loop shows
// as libFuzzer's time-out.
#include <fuzzer/FuzzedDataProvider.h>
#include <libfdt.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/support/guarded_buffer.hpp"
#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/device_tree.hpp"
#include "uefi/handoff/handoff_exit.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

constexpr u32 tree_bytes = stub::handoff_tree_bytes;
constexpr u32 tree_pages = tree_bytes / EFI_PAGE_SIZE;
// A larger pool request is refused. A map that always outgrows the buffer
// offered costs one fetch round per 8 descriptors up to this limit.
constexpr UINTN pool_limit = 1u << 20;
constexpr u32 firmware_tree_limit = 4u << 20;  // a header may claim no more
constexpr size_t max_map_answers = 6;

// One answer of GetMemoryMap.
struct MapAnswer {
  EFI_STATUS status;
  UINTN descriptor_size;
  std::optional<UINTN> reported_size;  // none: the bytes' size
  // Or the size offered plus this (a map that just fits, or just does not).
  std::optional<int> reported_near_offered;
  UINTN key;
  u32 version;
  std::vector<u8> bytes;
};

struct Firmware {
  std::vector<MapAnswer> map_answers;
  size_t next_map_answer = 0;
  EFI_STATUS exit_answers[2] = {EFI_SUCCESS, EFI_SUCCESS};
  size_t exit_calls = 0;
  bool exited = false;
  bool claim_fails = false;
  bool virtual_map_fails = false;
  bool virtual_map_set = false;
  // The tree's pages while the stub holds them. The hand-off claims one
  // block only, so the firmware grants always the same pages (tree_region).
  fuzz::PageLedger pages;
  UINTN last_key = 1;
  EFI_STATUS (*pool_allocate)(EFI_MEMORY_TYPE, UINTN, void**) = nullptr;
  EFI_STATUS (*pool_free)(void*) = nullptr;
  EFI_RUNTIME_SERVICES runtime{};
  std::vector<EFI_CONFIGURATION_TABLE> tables;
};

Firmware firmware;
u8* tree_region = nullptr;  // tree_bytes between two inaccessible pages

void before_boot_service(const char* name) {
  if (firmware.exited) fuzz::fail(name);
}

// Once the script is used up the firmware answers honestly: a small map
// with runtime regions, at a stride of 48 bytes.
MapAnswer honest_map() {
  MapAnswer a{.status = EFI_SUCCESS, .descriptor_size = 48, .key = firmware.last_key + 1, .version = 1};
  const EFI_MEMORY_DESCRIPTOR regions[] = {
      {EfiConventionalMemory, 0, 0x40000000, 0, 0x10000, 0xf},
      {EfiRuntimeServicesCode, 0, 0x4fe01000, 0, 3, EFI_MEMORY_RUNTIME | 0xf},
      {EfiRuntimeServicesData, 0, 0x50000000, 0, 1024, EFI_MEMORY_RUNTIME | 0xf},
      {EfiMemoryMappedIO, 0, 0x09000000, 0, 1, EFI_MEMORY_RUNTIME}};
  for (const EFI_MEMORY_DESCRIPTOR& d : regions) {
    const u8* p = reinterpret_cast<const u8*>(&d);
    a.bytes.insert(a.bytes.end(), p, p + sizeof(d));
    a.bytes.resize(a.bytes.size() + 8);
  }
  return a;
}

EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                          UINTN* descriptor_size, u32* version) {
  before_boot_service("GetMemoryMap after the exit");
  if (!size || !key || !descriptor_size || !version) fuzz::fail("GetMemoryMap without its outputs");
  MapAnswer a = firmware.next_map_answer < firmware.map_answers.size()
                    ? firmware.map_answers[firmware.next_map_answer++]
                    : honest_map();
  UINTN offered = *size;
  UINTN needed = a.reported_near_offered ? offered + *a.reported_near_offered
                                         : a.reported_size.value_or(a.bytes.size());
  *descriptor_size = a.descriptor_size;
  *size = needed;
  if (a.status == EFI_SUCCESS && needed > offered && !a.reported_size &&
      !a.reported_near_offered) {
    return EFI_BUFFER_TOO_SMALL;  // an honest firmware's answer
  }
  // A firmware writes into the buffer it was given, and no further.
  if (map && !a.bytes.empty()) memcpy(map, a.bytes.data(), std::min<size_t>(offered, a.bytes.size()));
  *key = a.key;
  *version = a.version;
  firmware.last_key = a.key;
  return a.status;
}

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  before_boot_service("AllocatePool after the exit");
  if (size > pool_limit) return EFI_OUT_OF_RESOURCES;
  return firmware.pool_allocate(type, size, buffer);
}

EFI_STATUS free_pool(void* buffer) {
  before_boot_service("FreePool after the exit");
  return firmware.pool_free(buffer);
}

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* memory) {
  before_boot_service("AllocatePages after the exit");
  if (type != AllocateMaxAddress || pages != tree_pages || *memory != 0xffffffffu ||
      firmware.pages.blocks() != 0)
    fuzz::fail("an AllocatePages call the hand-off does not make");
  if (firmware.claim_fails) return EFI_OUT_OF_RESOURCES;
  *memory = reinterpret_cast<uintptr_t>(tree_region);
  firmware.pages.grant(*memory, tree_pages);
  return EFI_SUCCESS;
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  before_boot_service("FreePages after the exit");
  if (firmware.pages.block_end(memory) != memory + u64{pages} * EFI_PAGE_SIZE ||
      !firmware.pages.release(memory, pages))
    fuzz::fail("FreePages of pages never claimed");
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services(EFI_HANDLE, UINTN) {
  before_boot_service("ExitBootServices after the exit");
  if (firmware.exit_calls == 2) fuzz::fail("a third ExitBootServices");
  EFI_STATUS status = firmware.exit_answers[firmware.exit_calls++];
  firmware.exited = status == EFI_SUCCESS;
  return status;
}

EFI_STATUS set_virtual_address_map(UINTN size, UINTN, u32, EFI_MEMORY_DESCRIPTOR* map) {
  if (!firmware.exited || firmware.virtual_map_set) fuzz::fail("SetVirtualAddressMap out of turn");
  firmware.virtual_map_set = true;
  // The firmware reads every byte it is given.
  volatile u8 sum = 0;
  for (UINTN i = 0; i < size; ++i) sum = static_cast<u8>(sum + reinterpret_cast<u8*>(map)[i]);
  return firmware.virtual_map_fails ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS pick_status(u8 choice) {
  switch (choice % 4) {
    case 0: return EFI_SUCCESS;
    case 1: return EFI_BUFFER_TOO_SMALL;
    case 2: return EFI_INVALID_PARAMETER;
    default: return EFI_DEVICE_ERROR;
  }
}

UINTN pick_descriptor_size(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return 40;
    case 1: return 48;
    case 2: return 0;
    case 3: return in.ConsumeIntegralInRange<UINTN>(1, 64);
    case 4: return in.ConsumeIntegral<u32>();
    default: return in.ConsumeIntegralInRange<UINTN>(40, 4096);
  }
}

// A tree built through libfdt from the input: reservations, a few nodes,
// properties with the input's names and bytes (/chosen and its own
// properties among them).
std::vector<u8> built_tree(FuzzedDataProvider& in) {
  std::vector<u8> tree(0x4000);
  void* t = tree.data();
  if (fdt_create(t, static_cast<int>(tree.size())) != 0) return {};
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
    (void)fdt_add_reservemap_entry(t, in.ConsumeIntegral<u64>(), in.ConsumeIntegral<u64>());
  (void)fdt_finish_reservemap(t);
  (void)fdt_begin_node(t, "");
  static const char* const names[] = {"chosen", "memory@40000000", "cpus", "chosen@0", "x"};
  static const char* const properties[] = {
      "bootargs", "tavik,uefi-mmap-size", "tavik,uefi-mmap-start", "tavik,initrd-start",
      "#address-cells", "reg", "tavik,uefi-mmap-desc-ver", "tavik,uefi-system-table"};
  for (int nodes = in.ConsumeIntegralInRange<int>(0, 4); nodes > 0; --nodes) {
    (void)fdt_begin_node(t, names[in.ConsumeIntegralInRange<size_t>(0, 4)]);
    for (int props = in.ConsumeIntegralInRange<int>(0, 4); props > 0; --props) {
      std::vector<u8> value = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<size_t>(0, 16));
      (void)fdt_property(t, properties[in.ConsumeIntegralInRange<size_t>(0, 7)], value.data(),
                         static_cast<int>(value.size()));
    }
    (void)fdt_end_node(t);
  }
  (void)fdt_end_node(t);
  if (fdt_finish(t) != 0) return {};
  tree.resize(fdt_totalsize(t));
  return tree;
}

void put_be32(std::vector<u8>& bytes, size_t offset, u32 value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<u8>(value >> (24 - 8 * i));
}

// Raw bytes behind a header whose magic and versions are mostly right, so
// that libfdt reads on into the blocks; the offsets and sizes are the input's.
std::vector<u8> raw_tree(FuzzedDataProvider& in) {
  std::vector<u8> tree = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<size_t>(0, 0x2000));
  if (tree.size() >= 4 && in.ConsumeBool()) put_be32(tree, 0, FDT_MAGIC);
  if (tree.size() >= 8 && in.ConsumeBool()) put_be32(tree, 4, static_cast<u32>(tree.size()));
  if (tree.size() >= 28 && in.ConsumeBool()) {
    put_be32(tree, 20, 17);
    put_be32(tree, 24, 16);
  }
  return tree;
}

// The tree where the hand-off finds it: its last byte (give or take the
// up to 7 bytes that keep its start 8-byte aligned) right before a page that
// faults when touched, so that even libfdt's own reads, which no sanitizer
// sees, cannot go past its end unnoticed.
constexpr size_t tree_alignment = 8;

// A tree known only by its header (a firmware table, or a tree given without
// a size) has the room its header claims, up to a limit the header is then
// cut to; a header at least.
std::vector<u8> sized_by_header(std::vector<u8> tree) {
  if (tree.empty()) return tree;
  if (tree.size() < sizeof(fdt_header)) tree.resize(sizeof(fdt_header));
  u32 total = fdt_totalsize(tree.data());
  if (total > firmware_tree_limit) {
    total = firmware_tree_limit;
    put_be32(tree, 4, total);
  }
  if (total > tree.size()) tree.resize(total);
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The tree pages lie below 4 GiB, as the firmware's would, between two
  // pages that fault when touched.
  static GuardedRegion room(tree_bytes, GuardedRegion::Edge::back, 1,
                            GuardedRegion::Placement::below_4gib);
  tree_region = room.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::reset_firmware();
  firmware = Firmware();

  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  firmware.pool_allocate = boot->AllocatePool;
  firmware.pool_free = boot->FreePool;
  boot->AllocatePool = allocate_pool;
  boot->FreePool = free_pool;
  boot->GetMemoryMap = get_memory_map;
  boot->AllocatePages = allocate_pages;
  boot->FreePages = free_pages;
  boot->ExitBootServices = exit_boot_services;
  firmware.runtime.SetVirtualAddressMap = set_virtual_address_map;
  system_table->RuntimeServices = &firmware.runtime;

  const u8 flags = in.ConsumeIntegral<u8>();
  virtual_map_disabled = flags & 1;
  runtime_identity_map = (flags >> 1) & 1;
  firmware.virtual_map_fails = (flags >> 2) & 1;
  firmware.claim_fails = (flags >> 3) & 0x7;  // rarely
  const int source = (flags >> 4) & 3;        // none, file, firmware table, no size
  const bool built = (flags >> 6) & 1;
  const bool has_line = (flags >> 7) & 1;
  firmware.exit_answers[0] = pick_status(in.ConsumeIntegral<u8>());
  firmware.exit_answers[1] = pick_status(in.ConsumeIntegral<u8>());
  firmware.claim_fails = firmware.claim_fails && (in.ConsumeIntegral<u8>() == 0);

  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, max_map_answers); n > 0; --n) {
    MapAnswer a;
    a.status = pick_status(in.ConsumeIntegral<u8>());
    a.descriptor_size = pick_descriptor_size(in);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 1: a.reported_size = in.ConsumeIntegralInRange<UINTN>(0, 0x3000); break;
      case 2: a.reported_near_offered = in.ConsumeIntegralInRange<int>(-64, 64); break;
      default: break;
    }
    a.key = in.ConsumeIntegral<u8>();
    a.version = in.ConsumeIntegral<u8>();
    a.bytes = in.ConsumeBytes<u8>(in.ConsumeIntegralInRange<size_t>(0, 0x800));
    firmware.map_answers.push_back(std::move(a));
  }

  std::string line = has_line ? in.ConsumeRandomLengthString(80) : std::string();
  const u64 initrd_address = in.ConsumeIntegral<u64>();
  const u64 initrd_size = in.ConsumeBool() ? in.ConsumeIntegral<u64>() : 0;

  std::vector<u8> bytes = built ? built_tree(in) : raw_tree(in);
  // A file cut short of what its header says.
  if (in.ConsumeBool()) bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
  if (source >= 2) bytes = sized_by_header(std::move(bytes));
  const GuardedBuffer tree(bytes, GuardedBuffer::Edge::back, tree_alignment);
  const void* given = nullptr;
  u32 given_size = 0;
  // Other tables around the device tree, and maybe a second one.
  std::vector<u8> other = in.ConsumeBytes<u8>(16);
  firmware.tables.push_back({EFI_RT_PROPERTIES_TABLE_GUID, other.data()});
  if (source == 1) {
    given = tree.size() == 0 ? nullptr : tree.data();
    given_size = static_cast<u32>(tree.size());
  } else if (source == 2) {
    if (tree.size() != 0)
      firmware.tables.push_back({EFI_DTB_TABLE_GUID, const_cast<u8*>(tree.data())});
  } else if (source == 3) {
    given = tree.size() == 0 ? nullptr : tree.data();
  }
  system_table->NumberOfTableEntries = static_cast<UINTN>(firmware.tables.size());
  system_table->ConfigurationTable = firmware.tables.data();
  if (source == 2 && tree.size() != 0) {
    given = stub::device_tree_from_config_table(&given_size);
    if (given && given_size > tree.size()) fuzz::fail("a firmware tree larger than its table");
  }

  u32 handed = 0;
  EFI_STATUS status = stub::build_tree_and_leave_boot_services(
      reinterpret_cast<EFI_HANDLE>(1), &handed, initrd_address, initrd_size,
      has_line ? line.c_str() : nullptr, given, given_size);

  if (status == EFI_SUCCESS) {
    if (!firmware.exited || firmware.pages.blocks() == 0) fuzz::fail("success without the exit");
    if (handed != reinterpret_cast<uintptr_t>(tree_region)) fuzz::fail("the tree's address lost");
    if (fdt_check_header(tree_region) != 0 || fdt_totalsize(tree_region) > tree_bytes)
      fuzz::fail("an invalid tree handed over");
    if (fdt_num_mem_rsv(tree_region) != 0) fuzz::fail("reservations handed over");
    int chosen = fdt_path_offset(tree_region, "/chosen");
    int length = 0;
    const void* map_size = fdt_getprop(tree_region, chosen, "tavik,uefi-mmap-size", &length);
    if (!map_size || length != 4 || fdt32_ld(static_cast<const fdt32_t*>(map_size)) == ~0u)
      fuzz::fail("the memory-map placeholders left in place");
    if (fuzz::live_pool_blocks() != 2) fuzz::fail("the two maps are not both kept");
  } else {
    if (firmware.exited) fuzz::fail("a failure reported after the exit");
    if (firmware.pages.blocks() != 0) fuzz::fail("tree pages kept after a failure");
    // Only a map fetched for an exit that the firmware then refused stays.
    if (fuzz::live_pool_blocks() > (firmware.exit_calls > 0 ? 1u : 0u))
      fuzz::fail("pool left behind by a failure");
  }
  fuzz::reset_firmware();  // what the kernel would have kept goes back
  return 0;
}
