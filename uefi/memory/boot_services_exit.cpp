#include "uefi/memory/boot_services_exit.hpp"

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/options/option_flags.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {

EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image_handle, const MemoryMapRequest* request,
                                       void* context, ExitCallback callback) {
  EFI_BOOT_SERVICES* boot = boot_services();
  if (pci_quiesce_enabled) quiesce_pci_dma();

  EFI_STATUS status = fetch_memory_map(request);
  if (efi_error(status)) return status;

  status = callback(request, context);
  if (efi_error(status)) {
    (void)boot->FreePool(*request->memory_map);
    return status;
  }

  status = boot->ExitBootServices(image_handle, *request->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The key went stale between the fetch and the exit. Once ExitBootServices
  // has been called the firmware allows only GetMemoryMap and another exit:
  // refetch into the buffer we hold, at its full size (the fetch left room
  // for the map to grow), and allocate and free nothing.
  *request->memory_map_size = *request->allocated_size;
  status = boot->GetMemoryMap(request->memory_map_size, *request->memory_map, request->map_key,
                              request->descriptor_size, request->descriptor_version);
  if (efi_error(status)) return status;

  status = callback(request, context);
  if (efi_error(status)) return status;

  return boot->ExitBootServices(image_handle, *request->map_key);
}

namespace {

// PCI configuration space, as each 16-bit access sees it.
constexpr u32 pci_command_offset = 0x04;
constexpr u16 pci_command_bus_master = 0x0004;
constexpr u32 pci_class_offset = 0x0a;  // sub-class low byte, base class high byte
constexpr u16 pci_class_vga = 0x0300;
constexpr u16 pci_class_pci_bridge = 0x0604;

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* interface = nullptr;
  EFI_STATUS status =
      boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface);
  return efi_error(status) ? nullptr : static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

EFI_STATUS read_config16(EFI_PCI_IO_PROTOCOL* pci, u32 offset, u16* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

// Devices off the root bus lose their drivers, so that nothing starts new
// DMA; display controllers keep theirs, the console may still be on them.
void disconnect_devices(EFI_HANDLE* handles, UINTN count) {
  EFI_BOOT_SERVICES* boot = boot_services();
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (!pci) continue;
    UINTN segment, bus, device, function;
    if (efi_error(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0) continue;
    u16 class_code;
    if (efi_error(read_config16(pci, pci_class_offset, &class_code)) || class_code == pci_class_vga)
      continue;
    (void)boot->DisconnectController(handles[i], nullptr, nullptr);
  }
}

// With bus mastering off on every bridge, nothing behind a bridge reaches
// memory any more, whatever its own driver left running.
void stop_bridge_bus_mastering(EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (!pci) continue;
    u16 class_code;
    if (efi_error(read_config16(pci, pci_class_offset, &class_code)) ||
        class_code != pci_class_pci_bridge)
      continue;
    u16 command;
    if (efi_error(read_config16(pci, pci_command_offset, &command)) ||
        (command & pci_command_bus_master) == 0)
      continue;
    command = static_cast<u16>(command & ~pci_command_bus_master);
    if (efi_error(pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command)))
      stub_log(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void quiesce_pci_dma() {
  EFI_BOOT_SERVICES* boot = boot_services();
  constexpr char locate_failed[] = LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n";

  UINTN size = 0;
  EFI_STATUS status =
      boot->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log(locate_failed);
    return;
  }

  void* buffer = nullptr;
  const UINTN allocated = size;
  if (efi_error(boot->AllocatePool(EfiLoaderData, allocated, &buffer))) {
    stub_log(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  status = boot->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size,
                              static_cast<EFI_HANDLE*>(buffer));
  if (efi_error(status)) {
    stub_log(locate_failed);
    (void)boot->FreePool(buffer);
    return;
  }

  // The firmware's answer counts the handles; the buffer bounds what we read.
  auto* handles = static_cast<EFI_HANDLE*>(buffer);
  const UINTN count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);
  disconnect_devices(handles, count);
  stop_bridge_bus_mastering(handles, count);
  (void)boot->FreePool(buffer);
}

}  // namespace stub
