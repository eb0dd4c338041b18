// Fake protocols: each member finds its fake through `This` (the protocol
// record is the fake's first member), records and scripts the call through
// the live FakeFirmware and then does its normal work.
#include "tests/unit/uefi/fake/fake_protocols.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "uefi/firmware/efi_guids.hpp"

namespace fake {
namespace {

// Puts free functions behind UEFI protocol records, so tests can drive boot code against in-memory
// state. The constructors fill the records. Each modelled member first passes its arguments,
// pointers turned to integers by this helper, to FakeFirmware::enter, and a status from there ends
// the call before the fake is touched. Otherwise the member casts `This` to its fake, checks the
// arguments and works on the fields that tests set. A FakeFirmware must be live during each call,
// and a file system must outlive the file handles it gave out.
u64 arg(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

using AnyMember = EFI_STATUS (*)();

// A protocol member the fakes do not model: the stub must never call one.
EFI_STATUS unmodelled_member() {
  // The call is both recorded and answered with an error, so the calling code cannot take it for a
  // success.
  FakeFirmware::active().record_unexpected("a protocol member the fakes do not model");
  return EFI_UNSUPPORTED;
}

// Slots have differing signatures, so the pointer goes in as raw bytes instead of by assignment. A
// Slot must be a function pointer of the same size as AnyMember.
template <typename Slot>
void set_unmodelled(Slot& slot) {
  AnyMember member = &unmodelled_member;
  memcpy(&slot, &member, sizeof(member));
}

// The protocol record is each fake's first member, so `This` is the fake.
void expect_protocol_first(const void* fake, const void* protocol) {
  // Constructors run this check. ADD_FAILURE alone would let the test go on, and each later cast
  // from `This` would then reach the wrong memory, hence the abort.
  if (fake != protocol) {
    ADD_FAILURE() << "a fake protocol whose record is not its first member";
    abort();
  }
}

template <typename Fake, typename Protocol>
Fake* fake_of(Protocol* self, const char* what) {
  // Only null is detected. Another pointer is taken to be the record of a Fake, so callers must
  // test the result for null but can learn nothing more from it.
  if (!self) {
    ADD_FAILURE() << what << " with a null This";
    return nullptr;
  }
  return reinterpret_cast<Fake*>(self);
}

// --- graphics output

EFI_STATUS gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number, UINTN* size_of_info,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  FakeFirmware& fw = FakeFirmware::active();
  // Entering before the argument checks means that calls with bad arguments are recorded too, and
  // that a scripted status leaves `info` and `size_of_info` unwritten.
  if (auto s = fw.enter(Service::QueryMode, {arg(self), mode_number, arg(size_of_info), arg(info)}))
    return *s;
  FakeGop* gop = fake_of<FakeGop>(self, "QueryMode");
  if (!gop || !size_of_info || !info) return EFI_INVALID_PARAMETER;
  // The bound is the list, not MaxMode. After set_max_mode(5) on two modes, numbers 2 to 4 look
  // valid to the caller but are refused here.
  if (mode_number >= gop->modes.size()) return EFI_INVALID_PARAMETER;
  // This refusal must come before the allocation, or a failed query would leave a block that the
  // caller has no pointer to free.
  if (gop->undescribed_modes.count(mode_number)) return EFI_DEVICE_ERROR;
  // The block holds the full record whatever `info_size` says; that field changes only the size
  // reported to the caller.
  void* block = fw.allocate_for_caller(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  memcpy(block, &gop->modes[mode_number], sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  *size_of_info = gop->info_size;
  return EFI_SUCCESS;
}

EFI_STATUS gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::SetMode, {arg(self), mode_number})) return *s;
  FakeGop* gop = fake_of<FakeGop>(self, "SetMode");
  if (!gop || mode_number >= gop->modes.size()) return EFI_UNSUPPORTED;
  gop->mode_record.Mode = mode_number;
  // Mode->Info points at `current_info`, so overwriting it in place shows the new mode through a
  // pointer the caller fetched earlier.
  gop->current_info = gop->modes[mode_number];
  return EFI_SUCCESS;
}

// --- files

FakeFile* new_file(FakeFileSystem* fs, const std::vector<u8>* contents, std::u16string name);

EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                     const CHAR16* file_name, u64 open_mode, u64 attributes) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::FileOpen,
                        {arg(self), arg(new_handle), arg(file_name), open_mode, attributes}))
    return *s;
  FakeFile* dir = fake_of<FakeFile>(self, "Open");
  if (!dir || !new_handle || !file_name) return EFI_INVALID_PARAMETER;
  if (!dir->open) ADD_FAILURE() << "Open on a closed file";
  if (dir->contents) return EFI_INVALID_PARAMETER;  // only the root holds files
  // The comparison is exact, so read combined with write or create is refused as well.
  // `attributes` is recorded but otherwise ignored.
  if (open_mode != EFI_FILE_MODE_READ) return EFI_UNSUPPORTED;
  // The whole name is one map key: "boot\x.dtb" is not walked directory by directory, and case
  // matters. The new handle points at the vector inside the map, so the entry must stay in `files`
  // while the handle is in use.
  auto it = dir->owner->files.find(file_name);
  if (it == dir->owner->files.end()) return EFI_NOT_FOUND;
  *new_handle = &new_file(dir->owner, &it->second, file_name)->protocol;
  return EFI_SUCCESS;
}

// Closing only clears the flag. The FakeFile stays in `opened`, so a second Close or a late Read
// still finds a valid object and can be reported as a test failure. A scripted failure leaves the
// file open and counted.
EFI_STATUS file_close(EFI_FILE_PROTOCOL* self) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::FileClose, {arg(self)})) return *s;
  FakeFile* file = fake_of<FakeFile>(self, "Close");
  if (!file) return EFI_INVALID_PARAMETER;
  if (!file->open) ADD_FAILURE() << "Close of a file closed before";
  file->open = false;
  return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer) {
  FakeFirmware& fw = FakeFirmware::active();
  // The requested size is logged here because the call later overwrites it; a null pointer is
  // logged as 0 instead of being read.
  if (auto s = fw.enter(Service::FileRead,
                        {arg(self), arg(buffer_size), buffer_size ? *buffer_size : 0, arg(buffer)}))
    return *s;
  FakeFile* file = fake_of<FakeFile>(self, "Read");
  if (!file || !buffer_size || !file->contents) return EFI_INVALID_PARAMETER;
  if (!file->open) ADD_FAILURE() << "Read of a closed file";
  // `position` grows only by bytes delivered, so it stays within the size and this cannot wrap, as
  // long as the test does not shrink the contents of an open file.
  u64 left = file->contents->size() - file->position;
  // The smallest of request, remainder and limit wins. With 10000 bytes and a limit of 4096,
  // requests for all that is left yield 4096, 4096, 1808 and then 0, which marks the end of the
  // file with EFI_SUCCESS.
  u64 count = std::min<u64>(*buffer_size, left);
  if (file->owner->read_limit != 0) count = std::min<u64>(count, file->owner->read_limit);
  if (file->owner->reads_nothing) count = 0;
  // An empty vector may have a null data pointer, so a zero count skips the copy.
  if (count != 0) memcpy(buffer, file->contents->data() + file->position, count);
  // The position follows what was delivered, not what is reported. With `read_overstates` 3, a
  // request for 10 from a long enough file moves it by 10 and reports 13.
  file->position += count;
  *buffer_size = static_cast<UINTN>(count + file->owner->read_overstates);
  return EFI_SUCCESS;
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                         UINTN* buffer_size, void* buffer) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::FileGetInfo, {arg(self), arg(information_type), arg(buffer_size),
                                               buffer_size ? *buffer_size : 0, arg(buffer)}))
    return *s;
  FakeFile* file = fake_of<FakeFile>(self, "GetInfo");
  if (!file || !information_type || !buffer_size) return EFI_INVALID_PARAMETER;
  // The GUID is compared by value, so a caller may pass its own copy.
  if (!(*information_type == EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  // The name follows the record in 2-byte units with its terminator: "boot\x.dtb" has 10 units and
  // adds 22 bytes.
  UINTN needed = static_cast<UINTN>(sizeof(EFI_FILE_INFO) + (file->name.size() + 1) * 2);
  // A short buffer gets the needed size and no data, so the caller can allocate and retry. A null
  // buffer with size 0 also ends here, before the copies below.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO info{};
  info.Size = needed;
  info.FileSize = file->contents ? file->contents->size() : 0;
  auto stated = file->owner->info_sizes.find(file->name);
  // The override changes only the sizes stated here. Read still goes by the real contents, so the
  // two can disagree on purpose.
  if (stated != file->owner->info_sizes.end()) info.FileSize = stated->second;
  info.PhysicalSize = info.FileSize;
  memcpy(buffer, &info, sizeof(info));
  memcpy(static_cast<u8*>(buffer) + sizeof(info), file->name.c_str(), (file->name.size() + 1) * 2);
  *buffer_size = needed;
  return EFI_SUCCESS;
}

// Builds one handle with its own position, so two opens of the same name read independently. Null
// `contents` marks the root. The members cast `This` to FakeFile, so `protocol` must stay its
// first field.
FakeFile* new_file(FakeFileSystem* fs, const std::vector<u8>* contents, std::u16string name) {
  auto file = std::make_unique<FakeFile>();
  memset(&file->protocol, 0, sizeof(file->protocol));
  file->protocol.Revision = 0x00010000;
  file->protocol.Open = &file_open;
  file->protocol.Close = &file_close;
  file->protocol.Read = &file_read;
  file->protocol.GetInfo = &file_get_info;
  set_unmodelled(file->protocol.Delete);
  set_unmodelled(file->protocol.Write);
  set_unmodelled(file->protocol.GetPosition);
  set_unmodelled(file->protocol.SetPosition);
  set_unmodelled(file->protocol.SetInfo);
  set_unmodelled(file->protocol.Flush);
  set_unmodelled(file->protocol.OpenEx);
  set_unmodelled(file->protocol.ReadEx);
  set_unmodelled(file->protocol.WriteEx);
  set_unmodelled(file->protocol.FlushEx);
  file->owner = fs;
  file->contents = contents;
  file->name = std::move(name);
  // The file system owns the handle. When the vector grows it moves the unique_ptrs and not the
  // files, so pointers given out earlier stay valid.
  fs->opened.push_back(std::move(file));
  return fs->opened.back().get();
}

// Each call makes a fresh root handle, which counts as open until it is closed like a file.
EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::OpenVolume, {arg(self), arg(root)})) return *s;
  FakeFileSystem* fs = fake_of<FakeFileSystem>(self, "OpenVolume");
  if (!fs || !root) return EFI_INVALID_PARAMETER;
  *root = &new_file(fs, nullptr, u"\\")->protocol;
  return EFI_SUCCESS;
}

// --- load file 2

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                     BOOLEAN boot_policy, UINTN* buffer_size, void* buffer) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::LoadFile, {arg(self), arg(file_path), boot_policy,
                                            arg(buffer_size), buffer_size ? *buffer_size : 0,
                                            arg(buffer)}))
    return *s;
  FakeLoadFile2* lf = fake_of<FakeLoadFile2>(self, "LoadFile");
  if (!lf || !buffer_size) return EFI_INVALID_PARAMETER;
  if (boot_policy) return EFI_UNSUPPORTED;  // load file 2 never boots
  UINTN size = static_cast<UINTN>(lf->contents.size());
  // A probe is recognised by the null buffer, not by a zero size. A real buffer with size 0 falls
  // through to the next check and is not affected by `probe_status` or `probe_size`.
  if (!buffer) {
    *buffer_size = lf->probe_size.value_or(size);
    return lf->probe_status;
  }
  // Setting `loaded_size` turns this refusal off: with 5 bytes of contents, room for 3 and
  // `loaded_size` 9, the call copies 3 bytes, reports 9 and succeeds.
  if (*buffer_size < size && !lf->loaded_size) {
    *buffer_size = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Taken before `*buffer_size` is overwritten, since that still holds the caller's room.
  UINTN copied = std::min(size, *buffer_size);
  if (copied != 0) memcpy(buffer, lf->contents.data(), copied);
  *buffer_size = lf->loaded_size.value_or(size);
  return EFI_SUCCESS;
}

// --- RNG

EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length, u8* value) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::GetRNG, {arg(self), arg(algorithm), length, arg(value)})) return *s;
  FakeRng* rng = fake_of<FakeRng>(self, "GetRNG");
  if (!rng || !value || length == 0) return EFI_INVALID_PARAMETER;
  // Stored before the support checks, so refused algorithms are listed too. Only the pointer is
  // kept, so the GUID must outlive any later look at it.
  rng->algorithms.push_back(algorithm);
  // Null, the default algorithm, passes both checks; `raw_supported` affects only an explicit raw
  // request.
  if (algorithm && !(*algorithm == EFI_RNG_ALGORITHM_RAW)) return EFI_UNSUPPORTED;
  if (algorithm && !rng->raw_supported) return EFI_UNSUPPORTED;
  // The counter runs on across calls: four bytes give 1 to 4 and the next call starts at 5. After
  // 255 it wraps to 0.
  for (UINTN i = 0; i < length; ++i) value[i] = rng->next_byte++;
  return EFI_SUCCESS;
}

// --- PCI I/O

u32 width_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width) { return width <= EfiPciIoWidthUint64 ? 1u << width : 0; }

EFI_STATUS pci_access(Service service, EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                      u32 offset, UINTN count, void* buffer) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(service, {arg(self), width, offset, count, arg(buffer)})) return *s;
  FakePciIo* pci = fake_of<FakePciIo>(self, service_name(service));
  // A 16-bit width gives 1 << 1 = 2 bytes per unit. Widths above Uint64 give 0 and, like a zero
  // count, are refused below.
  u32 bytes = width_bytes(width) * static_cast<u32>(count);
  if (!pci || !buffer || bytes == 0 || offset + bytes > sizeof(pci->config))
    return EFI_INVALID_PARAMETER;
  // Bytes are stored as given: no register is read-only or reacts to a write.
  if (service == Service::PciRead) memcpy(buffer, pci->config + offset, bytes);
  else memcpy(pci->config + offset, buffer, bytes);
  return EFI_SUCCESS;
}

EFI_STATUS pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset,
                    UINTN count, void* buffer) {
  return pci_access(Service::PciRead, self, width, offset, count, buffer);
}

EFI_STATUS pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset,
                     UINTN count, void* buffer) {
  return pci_access(Service::PciWrite, self, width, offset, count, buffer);
}

EFI_STATUS pci_get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment_number, UINTN* bus_number,
                            UINTN* device_number, UINTN* function_number) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::PciGetLocation, {arg(self), arg(segment_number), arg(bus_number),
                                                  arg(device_number), arg(function_number)}))
    return *s;
  FakePciIo* pci = fake_of<FakePciIo>(self, "GetLocation");
  // One null output refuses the whole call, so no partial location is written.
  if (!pci || !segment_number || !bus_number || !device_number || !function_number)
    return EFI_INVALID_PARAMETER;
  *segment_number = pci->segment;
  *bus_number = pci->bus;
  *device_number = pci->device;
  *function_number = pci->function;
  return EFI_SUCCESS;
}

// --- TCG2

EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                         BOOLEAN* truncated) {
  FakeFirmware& fw = FakeFirmware::active();
  if (auto s = fw.enter(Service::GetEventLog,
                        {arg(self), format, arg(location), arg(last_entry), arg(truncated)}))
    return *s;
  FakeTcg2* tcg = fake_of<FakeTcg2>(self, "GetEventLog");
  if (!tcg || !location || !last_entry || !truncated) return EFI_INVALID_PARAMETER;
  auto it = tcg->logs.find(format);
  if (it == tcg->logs.end()) return EFI_INVALID_PARAMETER;  // format not offered
  // An error entry leaves the outputs untouched. A Log's status starts as EFI_UNSUPPORTED, so a
  // test that sets only the addresses still gets that error.
  if (efi_error(it->second.status)) return it->second.status;
  *location = it->second.location;
  *last_entry = it->second.last_entry;
  *truncated = it->second.truncated;
  return it->second.status;
}

}  // namespace

FakeGop::FakeGop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> mode_list, u32 current,
                 u64 frame_buffer_base)
    : protocol{}, mode_record{}, modes(std::move(mode_list)), current_info{} {
  expect_protocol_first(this, &protocol);
  protocol.QueryMode = &gop_query_mode;
  protocol.SetMode = &gop_set_mode;
  set_unmodelled(protocol.Blt);
  // The record now points into this object, and `mode_record.Info` does below. A copy of the fake
  // would still refer to the original's fields.
  protocol.Mode = &mode_record;
  mode_record.MaxMode = static_cast<u32>(modes.size());
  mode_record.Mode = current;
  // A `current` beyond the list is kept as the mode number, with the information left zeroed.
  if (current < modes.size()) current_info = modes[current];
  mode_record.Info = &current_info;
  mode_record.SizeOfInfo = sizeof(current_info);
  mode_record.FrameBufferBase = frame_buffer_base;
}

// A stride of 0 means no padding: width 1024 gives 1024 pixels per line, or 1088 if that stride is
// passed.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(u32 width, u32 height,
                                              EFI_GRAPHICS_PIXEL_FORMAT format,
                                              EFI_PIXEL_BITMASK masks, u32 stride) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = format;
  info.PixelInformation = masks;
  info.PixelsPerScanLine = stride ? stride : width;
  return info;
}

FakeFileSystem::FakeFileSystem() : protocol{} {
  expect_protocol_first(this, &protocol);
  protocol.Revision = 0x00010000;
  protocol.OpenVolume = &open_volume;
}

// Counts handles, not names: the root is included, and a file opened twice counts twice.
size_t FakeFileSystem::open_files() const {
  return std::count_if(opened.begin(), opened.end(), [](const auto& f) { return f->open; });
}

// With an empty file the probe reports size 0, and a load into a real buffer copies nothing and
// succeeds.
FakeLoadFile2::FakeLoadFile2(std::vector<u8> file) : protocol{}, contents(std::move(file)) {
  expect_protocol_first(this, &protocol);
  protocol.LoadFile = &load_file;
}

FakeRng::FakeRng() : protocol{} {
  expect_protocol_first(this, &protocol);
  set_unmodelled(protocol.GetInfo);
  protocol.GetRNG = &get_rng;
}

FakePciIo::FakePciIo(UINTN bus_number, u16 class_code, u16 command)
    : protocol{}, segment(0), bus(bus_number), device(0), function(0) {
  expect_protocol_first(this, &protocol);
  set_unmodelled(protocol.PollMem);
  set_unmodelled(protocol.PollIo);
  // Memory and I/O space are not modelled; only configuration space is backed by data.
  set_unmodelled(protocol.Mem.Read);
  set_unmodelled(protocol.Mem.Write);
  set_unmodelled(protocol.Io.Read);
  set_unmodelled(protocol.Io.Write);
  protocol.Pci.Read = &pci_read;
  protocol.Pci.Write = &pci_write;
  set_unmodelled(protocol.CopyMem);
  set_unmodelled(protocol.Map);
  set_unmodelled(protocol.Unmap);
  set_unmodelled(protocol.AllocateBuffer);
  set_unmodelled(protocol.FreeBuffer);
  set_unmodelled(protocol.Flush);
  protocol.GetLocation = &pci_get_location;
  set_unmodelled(protocol.Attributes);
  set_unmodelled(protocol.GetBarAttributes);
  set_unmodelled(protocol.SetBarAttributes);
  // Registers are stored low byte first: class code 0x0604 puts 0x04 at 0x0a and 0x06 at 0x0b. The
  // rest of the space stays zero.
  config[0x04] = static_cast<u8>(command);
  config[0x05] = static_cast<u8>(command >> 8);
  config[0x0a] = static_cast<u8>(class_code);
  config[0x0b] = static_cast<u8>(class_code >> 8);
}

// `logs` starts empty, so each format answers EFI_INVALID_PARAMETER until the test adds an entry.
FakeTcg2::FakeTcg2() : protocol{} {
  expect_protocol_first(this, &protocol);
  set_unmodelled(protocol.GetCapability);
  protocol.GetEventLog = &get_event_log;
  set_unmodelled(protocol.HashLogExtendEvent);
  set_unmodelled(protocol.SubmitCommand);
  set_unmodelled(protocol.GetActivePcrBanks);
  set_unmodelled(protocol.SetActivePcrBanks);
  set_unmodelled(protocol.GetResultOfSetActivePcrBanks);
}

}  // namespace fake
