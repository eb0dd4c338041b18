// The firmware protocols the stub uses, in their 32-bit ARM layouts: loaded
// image, text input and output, graphics output with its mode records,
// simple file system and file, load file 2, RNG, PCI I/O and TCG2.
#pragma once
#include "uefi/firmware/efi_tables.hpp"

namespace stub {

// Describes a loaded image, including the device it came from and its command line. Member order
// and widths are the firmware's binary interface, here as in the other records: inserting or
// resizing a member moves everything behind it.
struct EFI_LOADED_IMAGE_PROTOCOL {
  u32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  u32 LoadOptionsSize;  // bytes
  void* LoadOptions;    // UTF-16 units, not necessarily NUL-terminated
  void* ImageBase;
  u64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS (*Unload)(EFI_HANDLE image_handle);
};
// Records holding pointers or UINTN change size with the target, so their checks count only when
// efi_layout_pinned is true. Records made only of fixed-width members are checked unconditionally.
static_assert(!efi_layout_pinned || sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x40);
static_assert(!efi_layout_pinned || offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x0c);
static_assert(!efi_layout_pinned || offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x18);
static_assert(!efi_layout_pinned || offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x1c);
static_assert(!efi_layout_pinned || offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x20);
// ImageBase ends at 0x24; the u64 needs 8-byte alignment, so four bytes of padding precede it.
static_assert(!efi_layout_pinned || offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x28);
static_assert(!efi_layout_pinned || offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x38);

// Text output.
struct SIMPLE_TEXT_OUTPUT_MODE {
  // A count, not the highest mode: valid mode numbers run from 0 to MaxMode - 1.
  s32 MaxMode;
  s32 Mode;
  s32 Attribute;
  s32 CursorColumn;
  s32 CursorRow;
  BOOLEAN CursorVisible;
};
// Five integers take 20 bytes; the BOOLEAN and its tail padding fill the last four.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

// A table of function pointers, each taking the protocol itself as its first argument. Nine
// pointers of four bytes put Mode at 0x24, so even members that go uncalled must keep their slots.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // The string must end in a NUL, as no length is passed; a new line needs both carriage return
  // and line feed.
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* string);
  EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number, UINTN* columns,
                          UINTN* rows);
  EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number);
  EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column, UINTN row);
  EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(!efi_layout_pinned || sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x28);
static_assert(!efi_layout_pinned || offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(!efi_layout_pinned || offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 0x24);

// Text input.
struct EFI_INPUT_KEY {
  // Keys without a character, such as the arrows, report a scan code and a zero UnicodeChar;
  // character keys have ScanCode 0. A reader has to look at both.
  u16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // Does not wait: without a pending key it returns EFI_NOT_READY. To block, wait on WaitForKey
  // first.
  EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  EFI_EVENT WaitForKey;
};
static_assert(!efi_layout_pinned || sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
static_assert(!efi_layout_pinned || offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
static_assert(!efi_layout_pinned || offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

// Graphics output.
enum EFI_GRAPHICS_PIXEL_FORMAT : u32 {
  // The name gives the byte order in memory. Read as a little-endian u32, red is in bits 0 to 7
  // here, while in the next format blue is.
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // No linear frame buffer can be drawn to directly in this format; pixels go through Blt.
  PixelBltOnly = 3,
  // An upper bound for range checks, not a format.
  PixelFormatMax = 4,
};

// Each mask marks a colour's bits in a pixel: 0x00ff0000 means eight bits starting at bit 16. The
// masks are meaningful only with PixelBitMask.
struct EFI_PIXEL_BITMASK {
  u32 RedMask;
  u32 GreenMask;
  u32 BlueMask;
  u32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  u32 Version;
  u32 HorizontalResolution;
  u32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;  // read as signed by the stub
  EFI_PIXEL_BITMASK PixelInformation;
  // The stride in pixels, which can exceed HorizontalResolution. With 1366 visible pixels, a
  // stride of 1376 and four bytes per pixel, rows start 5504 bytes apart, not 5464.
  u32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 0x24);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 0x0c);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 0x10);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 0x20);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  u32 MaxMode;
  u32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  // 64 bits wide even on a 32-bit target, so converting it to a pointer there can lose the upper
  // half.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(!efi_layout_pinned || sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 0x20);
static_assert(!efi_layout_pinned || offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(!efi_layout_pinned ||
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 0x10);
static_assert(!efi_layout_pinned ||
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 0x18);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // The firmware allocates the record returned through info, and the caller frees it with
  // FreePool.
  EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number, UINTN* size_of_info,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, u32 mode_number);
  // delta is the length in bytes of a row in blt_buffer; 0 may be passed when the operation uses
  // the buffer's full width.
  EFI_STATUS (*Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, void* blt_buffer, u32 blt_operation,
                    UINTN source_x, UINTN source_y, UINTN destination_x, UINTN destination_y,
                    UINTN width, UINTN height, UINTN delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(!efi_layout_pinned || sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
static_assert(!efi_layout_pinned || offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

// Files.
struct EFI_FILE_PROTOCOL {
  u64 Revision;
  // file_name is resolved relative to self, so opening from a volume starts at the handle that
  // OpenVolume returns.
  EFI_STATUS (*Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                     const CHAR16* file_name, u64 open_mode, u64 attributes);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL* self);
  // Also closes the handle, even when the deletion fails, so self must not be used or closed
  // afterwards.
  EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL* self);
  // buffer_size goes in as the capacity and comes back as the bytes read. At the end of a file the
  // call succeeds with 0, so a read loop must test the count as well as the status.
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
  EFI_STATUS (*Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
  EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL* self, u64* position);
  // The 32-bit ARM calling convention starts a u64 at an even register: position travels in r2 and
  // r3, and r1 is skipped. A u32 declaration would put it in r1 instead.
  EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL* self, u64 position);
  // When the buffer is too small, the call returns EFI_BUFFER_TOO_SMALL and stores the needed
  // size, so callers can ask first and allocate afterwards.
  EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                        UINTN* buffer_size, void* buffer);
  EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                        UINTN buffer_size, void* buffer);
  EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL* self);
  // This and the three members below exist only from the protocol's second revision on; check
  // Revision before calling them.
  EFI_STATUS (*OpenEx)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                       const CHAR16* file_name, u64 open_mode, u64 attributes, void* token);
  EFI_STATUS (*ReadEx)(EFI_FILE_PROTOCOL* self, void* token);
  EFI_STATUS (*WriteEx)(EFI_FILE_PROTOCOL* self, void* token);
  EFI_STATUS (*FlushEx)(EFI_FILE_PROTOCOL* self, void* token);
};
static_assert(!efi_layout_pinned || sizeof(EFI_FILE_PROTOCOL) == 0x40);
static_assert(!efi_layout_pinned || offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(!efi_layout_pinned || offsetof(EFI_FILE_PROTOCOL, Close) == 0x0c);
static_assert(!efi_layout_pinned || offsetof(EFI_FILE_PROTOCOL, Read) == 0x14);
static_assert(!efi_layout_pinned || offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x24);
static_assert(!efi_layout_pinned || offsetof(EFI_FILE_PROTOCOL, FlushEx) == 0x3c);

// The u64 aligns the record to 8, so its 12 bytes of members round up to 16. The root handle from
// OpenVolume is the caller's to close.
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  u64 Revision;
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};
static_assert(!efi_layout_pinned || sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(!efi_layout_pinned || offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

// The fixed part of the file information record; the file name follows it.
struct EFI_FILE_INFO {
  // The length of this record including the name behind it, whereas FileSize is the length of the
  // contents. For "a.txt" that is 80 + 6 * 2 = 92 bytes, so a buffer of sizeof(EFI_FILE_INFO)
  // cannot hold a named file's record.
  u64 Size;
  u64 FileSize;
  u64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  u64 Attribute;
};
static_assert(sizeof(EFI_FILE_INFO) == 80);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 0x18);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 0x48);

// Load file 2.
struct EFI_LOAD_FILE2_PROTOCOL {
  // Can be called first with a null buffer to learn the size through buffer_size, then again with
  // the memory. boot_policy must be false for this protocol.
  EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                         BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
};
static_assert(!efi_layout_pinned || sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

// Random numbers. A null algorithm asks for the firmware's default.
struct EFI_RNG_PROTOCOL {
  // The list size is in bytes, not entries: two algorithms need 32.
  EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL* self, UINTN* algorithm_list_size,
                        EFI_GUID* algorithm_list);
  EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length, u8* value);
};
static_assert(!efi_layout_pinned || sizeof(EFI_RNG_PROTOCOL) == 8);
static_assert(!efi_layout_pinned || offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

// PCI I/O.
enum EFI_PCI_IO_PROTOCOL_WIDTH : u32 {
  // The value is the base-two logarithm of the access size: EfiPciIoWidthUint32 is 2, and 1 << 2
  // gives 4 bytes. Access counts are in units of this width, so count 3 at that width moves 12
  // bytes.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

// Declared ahead because the function types below name the protocol, while its definition in turn
// uses them.
struct EFI_PCI_IO_PROTOCOL;
using EFI_PCI_IO_PROTOCOL_POLL_IO_MEM = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* self,
                                                      EFI_PCI_IO_PROTOCOL_WIDTH width, u8 bar_index,
                                                      u64 offset, u64 mask, u64 value, u64 delay,
                                                      u64* result);
using EFI_PCI_IO_PROTOCOL_IO_MEM = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* self,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH width, u8 bar_index,
                                                 u64 offset, UINTN count, void* buffer);
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* self,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH width, u32 offset,
                                                 UINTN count, void* buffer);

// Accessors for memory or I/O space, addressed by a BAR and a 64-bit offset within it.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_IO_MEM Read;
  EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
// Configuration space has no BAR and takes a 32-bit offset, hence a separate function type.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
  EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS (*CopyMem)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                        u8 dest_bar_index, u64 dest_offset, u8 src_bar_index, u64 src_offset,
                        UINTN count);
  // number_of_bytes can come back smaller than requested, in which case the transfer has to be
  // split. The mapping value is what Unmap takes.
  EFI_STATUS (*Map)(EFI_PCI_IO_PROTOCOL* self, u32 operation, void* host_address,
                    UINTN* number_of_bytes, EFI_PHYSICAL_ADDRESS* device_address, void** mapping);
  EFI_STATUS (*Unmap)(EFI_PCI_IO_PROTOCOL* self, void* mapping);
  EFI_STATUS (*AllocateBuffer)(EFI_PCI_IO_PROTOCOL* self, EFI_ALLOCATE_TYPE type,
                               EFI_MEMORY_TYPE memory_type, UINTN pages, void** host_address,
                               u64 attributes);
  // pages and host_address must match the AllocateBuffer call.
  EFI_STATUS (*FreeBuffer)(EFI_PCI_IO_PROTOCOL* self, UINTN pages, void* host_address);
  EFI_STATUS (*Flush)(EFI_PCI_IO_PROTOCOL* self);
  EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment_number, UINTN* bus_number,
                            UINTN* device_number, UINTN* function_number);
  EFI_STATUS (*Attributes)(EFI_PCI_IO_PROTOCOL* self, u32 operation, u64 attributes, u64* result);
  EFI_STATUS (*GetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, u8 bar_index, u64* supports,
                                 void** resources);
  EFI_STATUS (*SetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, u64 attributes, u8 bar_index,
                                 u64* offset, u64* length);
  u64 RomSize;
  void* RomImage;
};
static_assert(!efi_layout_pinned || sizeof(EFI_PCI_IO_PROTOCOL) == 0x58);
// Two poll functions and two read/write pairs, six pointers in all, come before Pci.
static_assert(!efi_layout_pinned || offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x18);
static_assert(!efi_layout_pinned || offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x38);
static_assert(!efi_layout_pinned || offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x48);
static_assert(!efi_layout_pinned || offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x50);

// TCG2 (TPM 2.0).
using EFI_TCG2_EVENT_LOG_FORMAT = u32;
// The format decides how a log is parsed: the 1.2 format has one SHA-1 digest per event, the other
// can carry digests of several algorithms.
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL* self, void* protocol_capability);
  // event_log_last_entry is the start of the last event, not the log's end. The total size
  // therefore needs that event's own length added: last minus location plus its size.
  EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT event_log_format,
                            EFI_PHYSICAL_ADDRESS* event_log_location,
                            EFI_PHYSICAL_ADDRESS* event_log_last_entry,
                            BOOLEAN* event_log_truncated);
  // data_to_hash is a 64-bit physical address even where pointers have 32 bits, so a pointer must
  // be widened without sign extension.
  EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, u64 flags,
                                   EFI_PHYSICAL_ADDRESS data_to_hash, u64 data_to_hash_len,
                                   void* efi_tcg_event);
  EFI_STATUS (*SubmitCommand)(EFI_TCG2_PROTOCOL* self, u32 input_parameter_block_size,
                              u8* input_parameter_block, u32 output_parameter_block_size,
                              u8* output_parameter_block);
  EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, u32* active_pcr_banks);
  EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, u32 active_pcr_banks);
  EFI_STATUS (*GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, u32* operation_present,
                                             u32* response);
};
static_assert(!efi_layout_pinned || sizeof(EFI_TCG2_PROTOCOL) == 0x1c);
static_assert(!efi_layout_pinned || offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);

// The table the firmware publishes with the events logged after GetEventLog.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  u64 Version;
  // Records vary in length, so this count bounds a walk from one to the next; it cannot be
  // multiplied into a byte size.
  u64 NumberOfEvents;
  // TCG_PCR_EVENT2 records follow back to back.
};
// Also the offset of the first event record.
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

}  // namespace stub
