// Fuzz target: hostile protocol answers to the "dtb=" loader, the initrd
// loader and the graphics setup. Each input is a script of firmware answers
// read byte by byte (an exhausted input answers 0): statuses, file and load
// sizes, byte counts that Read and LoadFile report, GOP handle lists, mode
// counts and mode records, short mode information, frame-buffer bases.
//
// What must hold, whatever the answers:
//   - pool blocks are exactly their size and pages are mapped with a guard
//     page behind them, so AddressSanitizer or a fault catches any access
//     outside what the firmware handed over; every Read and LoadFile must
//     target a range inside claimed pages;
//   - FreePages gives back exactly a range that was claimed, or the whole
//     pages at the end of one (a firmware frees any part of an allocation;
//     a short initrd load gives its tail back so);
//   - after a failure no pages, pool or files are left; after a success
//     only the block handed back (one claim, covering the reported size;
//     the initrd's block no more than the pages of its reported size);
//   - nothing loops without end (libFuzzer's -timeout catches it); mode
//     counts are kept to 64 here so that one input stays quick.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <memory>
#include <vector>

#include "tools/uefi/fuzz_firmware.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/handoff/graphics_output.hpp"
#include "uefi/loaders/initrd.hpp"
#include "uefi/loaders/option_files.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

constexpr u64 page = EFI_PAGE_SIZE;
constexpr u64 pages_max = (64u << 20) / page;  // a claim beyond this answers out of resources
constexpr u32 modes_max = 64;
constexpr u32 handles_max = 8;

// The script: bytes taken in order, 0 once they run out.
struct Script {
  const u8* data;
  size_t size;
  size_t at = 0;

  u8 byte() { return at < size ? data[at++] : 0; }
  u32 word() {
    u32 v = 0;
    for (int i = 0; i < 4; ++i) v |= u32{byte()} << (8 * i);
    return v;
  }
  u64 dword() { return word() | (u64{word()} << 32); }
  bool chance(u8 in_256) { return byte() < in_256; }
  // A status: mostly success, sometimes a failure worth a path of its own.
  EFI_STATUS status() {
    static constexpr EFI_STATUS failures[] = {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES,
                                              EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL,
                                              EFI_UNSUPPORTED, EFI_INVALID_PARAMETER};
    u8 b = byte();
    return b < 200 ? EFI_SUCCESS : failures[b % 6];
  }
  // A size: small, near a page boundary, or anything at all.
  u64 size_of_file() {
    switch (byte() % 6) {
      case 0: return 0;
      case 1: return byte();
      case 2: return page * (byte() % 4) + (byte() % 3) - 1;
      case 3: return word() % (1u << 20);
      case 4: return word();
      default: return dword();
    }
  }
};

Script* script = nullptr;

// --- pages: real memory below 4 GiB, each block between inaccessible pages

fuzz::PageLedger claimed;

EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* memory) {
  if (type != AllocateMaxAddress || !memory) fuzz::fail("AllocatePages other than below a limit");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  if (pages > pages_max) return EFI_OUT_OF_RESOURCES;
  const size_t bytes = pages * page;
  std::shared_ptr<GuardedRegion> block;
  try {
    block = std::make_shared<GuardedRegion>(bytes, GuardedRegion::Edge::back, 1,
                                            GuardedRegion::Placement::below_4gib);
  } catch (const std::runtime_error&) {
    return EFI_OUT_OF_RESOURCES;
  }
  u64 address = reinterpret_cast<uintptr_t>(block->data());
  if (address + bytes - 1 > *memory) return EFI_NOT_FOUND;
  claimed.grant(address, pages, std::move(block));
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  // The whole of a claimed block, or the whole pages at its end.
  const std::optional<fuzz::PageLedger::Range> block = claimed.block_holding(memory);
  const u64 end = memory + u64{pages} * page;
  if (pages == 0 || !block || (memory - block->start) % page != 0 || end != block->end)
    fuzz::fail("FreePages of a range never claimed");
  // A tail given back becomes part of the guard behind the block.
  if (memory != block->start)
    mprotect(reinterpret_cast<void*>(static_cast<uintptr_t>(memory)), pages * page, PROT_NONE);
  (void)claimed.release(memory, pages);
  return EFI_SUCCESS;
}

// A range the firmware is asked to write must lie inside claimed pages.
void expect_claimed(const void* buffer, u64 bytes, const char* what) {
  u64 start = reinterpret_cast<uintptr_t>(buffer);
  if (!claimed.holds(start, start + bytes)) fuzz::fail(what);
}

// --- a protocol database of a few handles

struct Handle {
  std::vector<std::pair<EFI_GUID, void*>> protocols;
};
std::vector<std::unique_ptr<Handle>> handles;

Handle* add_handle() {
  handles.push_back(std::make_unique<Handle>());
  return handles.back().get();
}

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  bool known = false;
  for (auto& h : handles) known = known || h.get() == handle;
  if (!known || !protocol || !interface) fuzz::fail("HandleProtocol on an unknown handle");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  for (auto& [guid, iface] : static_cast<Handle*>(handle)->protocols)
    if (guid == *protocol) {
      *interface = iface;
      return EFI_SUCCESS;
    }
  return EFI_UNSUPPORTED;
}

int stalls = 0;
EFI_STATUS stall(UINTN) {
  ++stalls;
  return EFI_SUCCESS;
}

// --- files

struct FuzzFile {
  EFI_FILE_PROTOCOL protocol;
  bool root;
  bool open = true;
  u64 stated_size = 0;  // what GetInfo says
  u64 content = 0;      // bytes Read can deliver
  u64 position = 0;
};
std::vector<std::unique_ptr<FuzzFile>> files;

size_t open_files() {
  size_t n = 0;
  for (auto& f : files) n += f->open;
  return n;
}

FuzzFile* as_file(EFI_FILE_PROTOCOL* self) {
  for (auto& f : files)
    if (&f->protocol == self) {
      if (!f->open) fuzz::fail("a file used after Close");
      return f.get();
    }
  fuzz::fail("a file protocol the firmware never handed out");
}

FuzzFile* new_file(bool root);

EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* name,
                     u64 mode, u64 attributes) {
  FuzzFile* dir = as_file(self);
  if (!dir->root || !new_handle || !name || mode != EFI_FILE_MODE_READ || attributes != 0)
    fuzz::fail("Open other than of a name in the root, for reading");
  size_t units = 0;
  while (name[units] != 0) ++units;  // a name past its area shows under ASan
  if (units > stub::option_file_name_max) fuzz::fail("a file name longer than 255 units");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  FuzzFile* f = new_file(false);
  f->stated_size = script->size_of_file();
  f->content = script->chance(40) ? script->size_of_file() : f->stated_size;
  if (f->content > (4u << 20)) f->content = 4u << 20;
  *new_handle = &f->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL* self) {
  as_file(self)->open = false;
  return script->status();
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer) {
  FuzzFile* f = as_file(self);
  if (f->root || !type || !(*type == EFI_FILE_INFO_ID) || !size || !buffer)
    fuzz::fail("GetInfo other than file information of a file");
  if (*size != sizeof(stub::FileInfoRecord)) fuzz::fail("GetInfo with a buffer not of 592 bytes");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  // The firmware may fill the whole buffer, name area and all.
  memset(buffer, 0x5a, *size);
  EFI_FILE_INFO info{};
  info.Size = *size;
  info.FileSize = f->stated_size;
  memcpy(buffer, &info, sizeof(info));
  return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  FuzzFile* f = as_file(self);
  if (f->root || !size) fuzz::fail("Read other than of a file");
  expect_claimed(buffer, *size, "Read into memory outside the claimed block");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  u64 left = f->content - f->position;
  u64 delivered = *size < left ? *size : left;
  if (script->chance(60)) delivered = delivered * script->byte() / 256;  // a short read
  memset(buffer, 0xc3, delivered);
  f->position += delivered;
  u64 reported = delivered;
  if (script->chance(10)) reported += script->byte();  // a lie
  *size = reported;
  return EFI_SUCCESS;
}

FuzzFile* new_file(bool root) {
  auto f = std::make_unique<FuzzFile>();
  memset(&f->protocol, 0, sizeof(f->protocol));
  f->protocol.Open = file_open;
  f->protocol.Close = file_close;
  f->protocol.GetInfo = file_get_info;
  f->protocol.Read = file_read;
  f->root = root;
  files.push_back(std::move(f));
  return files.back().get();
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root) {
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  *root = &new_file(true)->protocol;
  return EFI_SUCCESS;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL volume = {0, open_volume};

// Load options from a small alphabet, so that "dtb=" and separators come up.
std::vector<u8> load_options() {
  static constexpr char16_t alphabet[] = u"dtb=dtb= /\\\nax";
  u32 units = script->byte() * 3;
  std::vector<u8> bytes;
  for (u32 i = 0; i < units; ++i) {
    u8 pick = script->byte();
    char16_t unit = pick < 240 ? alphabet[pick % 14] : static_cast<char16_t>(script->word());
    if (pick >= 250) unit = 0;
    bytes.push_back(static_cast<u8>(unit));
    bytes.push_back(static_cast<u8>(unit >> 8));
  }
  if (!bytes.empty() && script->chance(30)) bytes.pop_back();  // an odd size
  return bytes;
}

// After a failure no pages; after a success none (address and size 0) or
// the one block handed back, holding the reported size.
void check_block(EFI_STATUS status, u32 address, u32 size, const char* what) {
  if (status != EFI_SUCCESS || claimed.blocks() == 0) {
    if (claimed.blocks() != 0) fuzz::fail(what);
    if (status == EFI_SUCCESS && (address != 0 || size != 0)) fuzz::fail(what);
    return;
  }
  if (claimed.blocks() != 1 || !claimed.block_end(address)) fuzz::fail(what);
  expect_claimed(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size, what);
}

void run_option_files() {
  std::vector<u8> options = load_options();
  // Exactly the options' size, so that a read past them shows.
  u8* copy = options.empty() ? nullptr : static_cast<u8*>(malloc(options.size()));
  if (copy) memcpy(copy, options.data(), options.size());
  Handle* device = add_handle();
  if (!script->chance(20)) device->protocols.push_back({EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume});
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.DeviceHandle = device;
  image.LoadOptions = copy;
  image.LoadOptionsSize = static_cast<u32>(options.size());
  u32 soft = script->chance(128) ? 0xffffffff : script->word();
  u32 hard = script->chance(128) ? 0xffffffff : script->word();

  u32 address = 0, size = 0;
  EFI_STATUS status =
      stub::load_option_files(&image, u"dtb=", 8, soft, hard, &address, &size);
  check_block(status, address, size, "the dtb= loader left pages other than its block");
  if (open_files() != 0) fuzz::fail("the dtb= loader left a file or the root open");
  if (fuzz::live_pool_blocks() != 0) fuzz::fail("the dtb= loader left pool behind");
  free(copy);
}

// --- load file 2

struct FuzzLoadFile2 {
  EFI_LOAD_FILE2_PROTOCOL protocol;
  int calls = 0;
};

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* path,
                     BOOLEAN boot_policy, UINTN* size, void* buffer) {
  auto* lf = reinterpret_cast<FuzzLoadFile2*>(self);
  if (++lf->calls > 2) fuzz::fail("LoadFile called more than twice");
  if (!path || boot_policy || !size) fuzz::fail("LoadFile with a bad path, policy or size");
  if (buffer) expect_claimed(buffer, *size, "LoadFile into memory outside the claimed block");
  u8 answer = script->byte();
  if (!buffer) {
    *size = script->size_of_file();
    return answer < 200 ? EFI_BUFFER_TOO_SMALL : script->status();
  }
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  u64 delivered = *size > (4u << 20) ? (4u << 20) : *size;
  memset(buffer, 0x3c, delivered);
  if (answer < 40) *size = script->size_of_file();  // whatever it likes to report
  return EFI_SUCCESS;
}

Handle* media_handle = nullptr;

EFI_STATUS locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                              EFI_HANDLE* device) {
  if (!protocol || !path || !*path || !device) fuzz::fail("LocateDevicePath with a null argument");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  if (!media_handle) return EFI_NOT_FOUND;
  *device = media_handle;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<u8*>(*path) + 20);
  return EFI_SUCCESS;
}

void run_initrd() {
  FuzzLoadFile2 provider{{load_file}};
  media_handle = script->chance(20) ? nullptr : add_handle();
  if (media_handle) media_handle->protocols.push_back({EFI_LOAD_FILE2_PROTOCOL_GUID, &provider});
  u32 hard = script->chance(128) ? 0xffffffff : script->word();
  u32 address = 0, size = 0;
  EFI_STATUS status = stub::fetch_initrd_by_loadfile2(nullptr, &address, &size, 0xffffffff, hard);
  check_block(status, address, size, "the initrd loader left pages other than its block");
  if (status == EFI_SUCCESS && claimed.blocks() != 0 &&
      claimed.pages() != (u64{size} + page - 1) / page)
    fuzz::fail("the initrd loader holds pages beyond its reported size");
  if (fuzz::live_pool_blocks() != 0) fuzz::fail("the initrd loader left pool behind");
  media_handle = nullptr;
}

// --- graphics output

struct FuzzGop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> infos;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current;
};
std::vector<std::unique_ptr<FuzzGop>> gops;

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info() {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = script->chance(128) ? script->byte() * 8u : script->word();
  info.VerticalResolution = script->chance(128) ? script->byte() * 8u : script->word();
  u8 format = script->byte();
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format < 250 ? format % 5 : script->word());
  if (info.PixelFormat == PixelBitMask) {
    info.PixelInformation = {script->word(), script->word(), script->word(), script->word()};
  }
  info.PixelsPerScanLine = script->chance(128) ? info.HorizontalResolution : script->word();
  return info;
}

FuzzGop* as_gop(EFI_GRAPHICS_OUTPUT_PROTOCOL* self) {
  for (auto& g : gops)
    if (&g->protocol == self) return g.get();
  fuzz::fail("a GOP the firmware never handed out");
}

EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 number, UINTN* size,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  FuzzGop* g = as_gop(self);
  if (!size || !info) fuzz::fail("QueryMode with a null out-place");
  if (number >= g->mode.MaxMode) fuzz::fail("QueryMode of a mode at or above MaxMode");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS || number >= g->infos.size()) return scripted ? scripted : EFI_DEVICE_ERROR;
  // The block is as long as the firmware says, even when that is short.
  UINTN bytes = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  if (script->chance(20)) bytes = script->byte() % bytes;
  void* block = nullptr;
  system_table->BootServices->AllocatePool(EfiBootServicesData, bytes, &block);
  memcpy(block, &g->infos[number], bytes);
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  *size = bytes;
  return EFI_SUCCESS;
}

EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 number) {
  FuzzGop* g = as_gop(self);
  if (number >= g->mode.MaxMode) fuzz::fail("SetMode of a mode at or above MaxMode");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  if (number >= g->infos.size()) return EFI_UNSUPPORTED;
  g->mode.Mode = number;
  g->current = g->infos[number];
  return EFI_SUCCESS;
}

int console_marker;
std::vector<EFI_HANDLE> gop_list;

EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                         UINTN* size, EFI_HANDLE* buffer) {
  if (type != ByProtocol || !protocol || key || !size) fuzz::fail("LocateHandle other than ByProtocol");
  EFI_STATUS scripted = script->status();
  if (scripted != EFI_SUCCESS) return scripted;
  UINTN needed = gop_list.size() * sizeof(EFI_HANDLE);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (needed) memcpy(buffer, gop_list.data(), needed);
  *size = script->chance(20) ? needed + script->byte() : needed;  // may claim more than it wrote
  return EFI_SUCCESS;
}

std::vector<void*> tables;
EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table) {
  if (!guid || !(*guid == framebuffer_table_guid)) fuzz::fail("a table other than the frame buffer's");
  EFI_STATUS scripted = table ? script->status() : EFI_SUCCESS;
  if (scripted != EFI_SUCCESS) return scripted;
  tables.clear();
  if (table) tables.push_back(table);
  return EFI_SUCCESS;
}

void run_graphics() {
  u32 count = script->byte() % (handles_max + 1);
  for (u32 i = 0; i < count; ++i) {
    Handle* h = add_handle();
    gop_list.push_back(h);
    auto g = std::make_unique<FuzzGop>();
    g->protocol = {query_mode, set_mode, nullptr, &g->mode};
    g->mode = {};
    u32 modes = script->byte() % (modes_max + 1);
    for (u32 m = 0; m < modes; ++m) g->infos.push_back(mode_info());
    g->mode.MaxMode = script->chance(30) ? script->byte() % (modes_max + 1) : modes;
    g->mode.Mode = script->chance(30) ? script->word() : (modes ? script->byte() % modes : 0);
    g->current = mode_info();
    g->mode.Info = script->chance(5) ? nullptr : &g->current;
    g->mode.FrameBufferBase = script->dword();
    if (!script->chance(10)) h->protocols.push_back({EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g->protocol});
    if (script->chance(60)) h->protocols.push_back({EFI_CONSOLE_OUT_DEVICE_GUID, &console_marker});
    gops.push_back(std::move(g));
  }
  graphics_request.kind = static_cast<GraphicsRequestKind>(script->byte() % 6);
  graphics_request.mode_number = script->chance(128) ? script->byte() % (modes_max + 2) : script->word();
  graphics_request.height = script->word();
  graphics_request.pixel_format = static_cast<s32>(script->byte() % 3) - 1;
  graphics_request.depth = script->byte();

  UINTN size = 0;
  if (locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return;
  stub::FramebufferRecord* record = stub::install_framebuffer_table();
  if (!record) {
    if (!tables.empty() || fuzz::live_pool_blocks() != 0) fuzz::fail("a failed install left something");
    return;
  }
  EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  EFI_STATUS status = stub::configure_graphics_output(record, &guid, size);
  if (fuzz::live_pool_blocks() != 1) fuzz::fail("the graphics setup left pool besides its record");
  if (status == EFI_SUCCESS && (record->page_count != 1 || (record->feature_flags & ~3u) != 0))
    fuzz::fail("a record filled beyond its fields");
  stub::withdraw_framebuffer_table(record);
  if (!tables.empty() || fuzz::live_pool_blocks() != 0) fuzz::fail("the withdrawal left something");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::reset_firmware();
  Script s{data, size};
  script = &s;
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  boot->AllocatePages = allocate_pages;
  boot->FreePages = free_pages;
  boot->HandleProtocol = handle_protocol;
  boot->LocateHandle = locate_handle;
  boot->LocateDevicePath = locate_device_path;
  boot->InstallConfigurationTable = install_configuration_table;
  boot->Stall = stall;

  switch (s.byte() % 3) {
    case 0: run_option_files(); break;
    case 1: run_initrd(); break;
    default: run_graphics(); break;
  }

  claimed.clear();  // unmaps what the stub kept
  handles.clear();
  files.clear();
  gops.clear();
  gop_list.clear();
  tables.clear();
  script = nullptr;
  return 0;
}
