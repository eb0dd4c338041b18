// The firmware's three service tables: the system table that the firmware
// hands to the image's entry, and the boot- and runtime-services tables it
// points to. Every slot is typed so that a call passes exactly what the
// firmware expects; slots the stub never calls keep their place and type all
// the same, because the offsets are what the firmware and the stub share.
#pragma once
#include "uefi/firmware/efi_types.hpp"

namespace stub {

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_RUNTIME_SERVICES;
struct EFI_BOOT_SERVICES;

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT event, void* context);

struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_TPL (*RaiseTPL)(EFI_TPL new_tpl);
  void (*RestoreTPL)(EFI_TPL old_tpl);
  EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS (*GetMemoryMap)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                             UINTN* map_key, UINTN* descriptor_size, u32* descriptor_version);
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
  EFI_STATUS (*FreePool)(void* buffer);
  EFI_STATUS (*CreateEvent)(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                            void* notify_context, EFI_EVENT* event);
  EFI_STATUS (*SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, u64 trigger_time);
  EFI_STATUS (*WaitForEvent)(UINTN number_of_events, EFI_EVENT* event, UINTN* index);
  EFI_STATUS (*SignalEvent)(EFI_EVENT event);
  EFI_STATUS (*CloseEvent)(EFI_EVENT event);
  EFI_STATUS (*CheckEvent)(EFI_EVENT event);
  EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                         u32 interface_type, void* interface);
  EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                           void* old_interface, void* new_interface);
  EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                           void* interface);
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  void* Reserved;
  EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event,
                                       void** registration);
  EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                             void* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
  EFI_STATUS (*LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                 EFI_HANDLE* device);
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* guid, void* table);
  EFI_STATUS (*LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                          EFI_DEVICE_PATH_PROTOCOL* device_path, void* source_buffer,
                          UINTN source_size, EFI_HANDLE* image_handle);
  EFI_STATUS (*StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data);
  EFI_STATUS (*Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                     CHAR16* exit_data);
  EFI_STATUS (*UnloadImage)(EFI_HANDLE image_handle);
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
  EFI_STATUS (*GetNextMonotonicCount)(u64* count);
  EFI_STATUS (*Stall)(UINTN microseconds);
  EFI_STATUS (*SetWatchdogTimer)(UINTN timeout, u64 watchdog_code, UINTN data_size,
                                 CHAR16* watchdog_data);
  EFI_STATUS (*ConnectController)(EFI_HANDLE controller_handle, EFI_HANDLE* driver_image_handle,
                                  EFI_DEVICE_PATH_PROTOCOL* remaining_device_path,
                                  BOOLEAN recursive);
  EFI_STATUS (*DisconnectController)(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                     EFI_HANDLE child_handle);
  EFI_STATUS (*OpenProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                             EFI_HANDLE agent_handle, EFI_HANDLE controller_handle,
                             u32 attributes);
  EFI_STATUS (*CloseProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent_handle,
                              EFI_HANDLE controller_handle);
  EFI_STATUS (*OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                        void** entry_buffer, UINTN* entry_count);
  EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocol_buffer,
                                   UINTN* protocol_buffer_count);
  EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                                   void* search_key, UINTN* no_handles, EFI_HANDLE** buffer);
  EFI_STATUS (*LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE* handle, ...);
  EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);
  EFI_STATUS (*CalculateCrc32)(void* data, UINTN data_size, u32* crc32);
  void (*CopyMem)(void* destination, void* source, UINTN length);
  void (*SetMem)(void* buffer, UINTN size, u8 value);
  EFI_STATUS (*CreateEventEx)(u32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                              const void* notify_context, const EFI_GUID* event_group,
                              EFI_EVENT* event);
};
static_assert(!efi_layout_pinned || sizeof(EFI_BOOT_SERVICES) == 0xc8);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x20);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, FreePages) == 0x24);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x28);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x2c);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, FreePool) == 0x30);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x34);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x38);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x3c);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x44);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x58);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0x64);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0x68);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0x6c);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0x80);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, Stall) == 0x88);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x94);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0xac);
static_assert(!efi_layout_pinned || offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0xc4);

inline constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS (*GetTime)(EFI_TIME* time, void* capabilities);
  EFI_STATUS (*SetTime)(EFI_TIME* time);
  EFI_STATUS (*GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
  EFI_STATUS (*SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);
  EFI_STATUS (*SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                     u32 descriptor_version, EFI_MEMORY_DESCRIPTOR* virtual_map);
  EFI_STATUS (*ConvertPointer)(UINTN debug_disposition, void** address);
  EFI_STATUS (*GetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid,
                            u32* attributes, UINTN* data_size, void* data);
  EFI_STATUS (*GetNextVariableName)(UINTN* variable_name_size, CHAR16* variable_name,
                                    EFI_GUID* vendor_guid);
  EFI_STATUS (*SetVariable)(const CHAR16* variable_name, const EFI_GUID* vendor_guid,
                            u32 attributes, UINTN data_size, void* data);
  EFI_STATUS (*GetNextHighMonotonicCount)(u32* high_count);
  void (*ResetSystem)(u32 reset_type, EFI_STATUS reset_status, UINTN data_size, void* reset_data);
  EFI_STATUS (*UpdateCapsule)(void** capsule_header_array, UINTN capsule_count,
                              EFI_PHYSICAL_ADDRESS scatter_gather_list);
  EFI_STATUS (*QueryCapsuleCapabilities)(void** capsule_header_array, UINTN capsule_count,
                                         u64* maximum_capsule_size, u32* reset_type);
  EFI_STATUS (*QueryVariableInfo)(u32 attributes, u64* maximum_variable_storage_size,
                                  u64* remaining_variable_storage_size,
                                  u64* maximum_variable_size);
};
static_assert(!efi_layout_pinned || sizeof(EFI_RUNTIME_SERVICES) == 0x50);
static_assert(!efi_layout_pinned || offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
static_assert(!efi_layout_pinned || offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x28);
static_assert(!efi_layout_pinned || offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x30);
static_assert(!efi_layout_pinned || offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x38);
static_assert(!efi_layout_pinned || offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x4c);

inline constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  u32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(!efi_layout_pinned || sizeof(EFI_SYSTEM_TABLE) == 0x48);
static_assert(!efi_layout_pinned || offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(!efi_layout_pinned || offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x24);
static_assert(!efi_layout_pinned || offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2c);
static_assert(!efi_layout_pinned || offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38);
static_assert(!efi_layout_pinned || offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3c);
static_assert(!efi_layout_pinned || offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40);
static_assert(!efi_layout_pinned || offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44);

}  // namespace stub
