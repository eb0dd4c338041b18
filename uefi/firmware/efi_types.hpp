// Basic firmware types as the stub sees them on 32-bit ARM: UINTN and every
// pointer are 32 bits, EFI_PHYSICAL_ADDRESS and the other 64-bit values are
// 8-byte aligned (AAPCS), so they travel in an even register pair or an
// 8-byte-aligned stack slot. The calling convention of the firmware is the
// platform's own, so no attribute is needed on the function pointers.
//
// The layouts are pinned for the 32-bit target; host builds (fuzzing) use
// the same records with their own pointer width and skip the pins.
#pragma once
#include "include/types.hpp"

namespace stub {

using UINTN = uintptr_t;
using INTN = intptr_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_PHYSICAL_ADDRESS = u64;
using EFI_VIRTUAL_ADDRESS = u64;
using EFI_TPL = UINTN;
using BOOLEAN = u8;
using CHAR16 = char16_t;

inline constexpr bool efi_layout_pinned = sizeof(void*) == 4;

// Status codes the stub tests or returns. Errors have the top bit of UINTN set.
inline constexpr EFI_STATUS efi_error_bit = EFI_STATUS{1} << (sizeof(EFI_STATUS) * 8 - 1);
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_bit | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_bit | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_bit | 3;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error_bit | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_bit | 7;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_bit | 14;
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error_bit | 18;

constexpr bool efi_error(EFI_STATUS status) { return (status & efi_error_bit) != 0; }

static_assert(!efi_layout_pinned || EFI_LOAD_ERROR == 0x80000001u);
static_assert(!efi_layout_pinned || EFI_NOT_FOUND == 0x8000000eu);
static_assert(!efi_layout_pinned || EFI_TIMEOUT == 0x80000012u);

// 16 bytes in the firmware's byte order: the first three fields little-endian.
struct EFI_GUID {
  u32 Data1;
  u16 Data2;
  u16 Data3;
  u8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(alignof(EFI_GUID) == 4);
static_assert(offsetof(EFI_GUID, Data4) == 8);

constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

enum EFI_MEMORY_TYPE : u32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType = 15,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

enum EFI_ALLOCATE_TYPE : u32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : u32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum EFI_TIMER_DELAY : u32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

inline constexpr u32 EVT_TIMER = 0x80000000u;
inline constexpr u64 EFI_MEMORY_RUNTIME = u64{1} << 63;
inline constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr u64 EFI_FILE_MODE_READ = 0x1;
inline constexpr u32 EFI_PAGE_SIZE = 4096;
inline constexpr u32 EFI_PAGE_SHIFT = 12;

struct EFI_TABLE_HEADER {
  u64 Signature;
  u32 Revision;
  u32 HeaderSize;
  u32 CRC32;
  u32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

inline constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// One entry of the memory map. The firmware's stride (the descriptor size it
// reports) may be larger than this record; walk maps by the stride only.
struct EFI_MEMORY_DESCRIPTOR {
  u32 Type;
  u32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  u64 NumberOfPages;
  u64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
static_assert(!efi_layout_pinned || sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// Device paths are byte-packed nodes: type, subtype, a 16-bit length that is
// not necessarily aligned, then the node's data.
struct EFI_DEVICE_PATH_PROTOCOL {
  u8 Type;
  u8 SubType;
  u8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr u8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr u8 MEDIA_VENDOR_DP = 0x03;
inline constexpr u8 END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr u8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  u8 Guid[16];  // byte array: the node is packed, the GUID may be unaligned
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct EFI_TIME {
  u16 Year;
  u8 Month;
  u8 Day;
  u8 Hour;
  u8 Minute;
  u8 Second;
  u8 Pad1;
  u32 Nanosecond;
  int16_t TimeZone;
  u8 Daylight;
  u8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);

// Firmware configuration tables that the stub reads.
struct EFI_PROPERTIES_TABLE {
  u32 Version;
  u32 Length;
  u64 MemoryProtectionAttribute;
};
static_assert(sizeof(EFI_PROPERTIES_TABLE) == 16);
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);

struct EFI_RT_PROPERTIES_TABLE {
  u16 Version;
  u16 Length;
  u32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);

inline constexpr u32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

}  // namespace stub
