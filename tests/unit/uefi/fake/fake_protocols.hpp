// Fake firmware protocols for the stub's unit tests, beyond the console of
// fake_firmware.hpp. Each fake begins with the real protocol record, so its
// address is the interface the stub receives; install it on a handle of the
// live FakeFirmware (fw.install_protocol(handle, GUID, &fake)). Every member
// records its call in the firmware (fake::Service names) and answers the
// firmware's scripts (fw.answer / fw.fail_call) before doing its normal work;
// a scripted failure has no side effect. A wrong `This` fails the test.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"

namespace fake {

// A graphics output protocol with a list of modes. QueryMode hands out its
// information block in the firmware's pool, as real firmware does, so a
// caller that does not free it shows as a leak; SetMode switches the mode
// record (Mode, Info, FrameBufferBase stay those of the current mode).
struct FakeGop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_record;
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info;

  FakeGop(std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> mode_list, u32 current,
          u64 frame_buffer_base = 0x80000000);
  // Modes QueryMode refuses (EFI_DEVICE_ERROR), and the SizeOfInfo it
  // reports with the block (a firmware that describes less than the record).
  std::set<u32> undescribed_modes;
  UINTN info_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);

  // Sets MaxMode beyond the list (to test modes the firmware cannot describe).
  void set_max_mode(u32 max_mode) { mode_record.MaxMode = max_mode; }
};

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(u32 width, u32 height,
                                              EFI_GRAPHICS_PIXEL_FORMAT format,
                                              EFI_PIXEL_BITMASK masks = {}, u32 stride = 0);

// A simple file system holding named files (names as the stub passes them,
// backslashes and all). OpenVolume opens the root; Open opens a file of the
// root for reading; Read delivers at most `read_limit` bytes per call (0: no
// limit) and never more than is left; GetInfo writes EFI_FILE_INFO with
// FileSize. Open files are counted, so a test can assert every one is closed.
// Misbehaving file systems: `info_sizes` makes GetInfo report another
// FileSize for a name (a file that shrank, or one too large to load);
// `reads_nothing` makes Read report success with no bytes; `read_overstates`
// makes Read report that many bytes more than it delivered.
struct FakeFile {
  EFI_FILE_PROTOCOL protocol;
  struct FakeFileSystem* owner;
  const std::vector<u8>* contents;  // null for the root
  std::u16string name;
  u64 position = 0;
  bool open = true;
};

struct FakeFileSystem {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
  std::map<std::u16string, std::vector<u8>> files;
  u32 read_limit = 0;
  std::map<std::u16string, u64> info_sizes;
  bool reads_nothing = false;
  u32 read_overstates = 0;
  std::vector<std::unique_ptr<FakeFile>> opened;  // every file ever opened, root included

  FakeFileSystem();
  size_t open_files() const;
};

// A load-file-2 protocol serving one file (the initial RAM disk): a size
// probe with a zero BufferSize answers EFI_BUFFER_TOO_SMALL and the size.
// Misbehaving implementations: `probe_status` replaces the probe's answer
// (EFI_SUCCESS included); `probe_size` and `loaded_size` replace the sizes
// the probe and the load report (the load still copies at most what the
// buffer holds and the file has).
struct FakeLoadFile2 {
  EFI_LOAD_FILE2_PROTOCOL protocol;
  std::vector<u8> contents;
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  std::optional<UINTN> probe_size;
  std::optional<UINTN> loaded_size;

  explicit FakeLoadFile2(std::vector<u8> file);
};

// An RNG protocol. Bytes come from a counter (first byte `next_byte`), so a
// test can predict them; `raw_supported` false makes EFI_RNG_ALGORITHM_RAW
// answer EFI_UNSUPPORTED. Each call's algorithm is kept (null: default).
struct FakeRng {
  EFI_RNG_PROTOCOL protocol;
  bool raw_supported = true;
  u8 next_byte = 1;
  std::vector<const EFI_GUID*> algorithms;

  FakeRng();
};

// A PCI device: its location and a 256-byte configuration space. Pci.Read
// and Pci.Write move `count` units of the given width at an offset.
struct FakePciIo {
  EFI_PCI_IO_PROTOCOL protocol;
  UINTN segment, bus, device, function;
  u8 config[256] = {};

  FakePciIo(UINTN bus_number, u16 class_code, u16 command = 0);
  u16 config16(u32 offset) const { return static_cast<u16>(config[offset] | (config[offset + 1] << 8)); }
};

// A TCG2 protocol whose GetEventLog answers per format.
struct FakeTcg2 {
  struct Log {
    EFI_STATUS status = EFI_UNSUPPORTED;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = 0;
  };
  EFI_TCG2_PROTOCOL protocol;
  std::map<EFI_TCG2_EVENT_LOG_FORMAT, Log> logs;

  FakeTcg2();
};

}  // namespace fake
