// Leaving the firmware's boot services: the final memory map, the work that
// depends on it (a callback) and ExitBootServices, with the one retry that a
// map key gone stale calls for; and the optional quiescing of PCI bus-master
// DMA before all that.
#pragma once
#include "uefi/firmware/efi_protocols.hpp"
#include "uefi/memory/memory_map.hpp"

namespace stub {

// Runs after each final map fetch and before each ExitBootServices call, with
// the same request and context both times. It may call no firmware service
// and allocate nothing: the map key it runs under must stay valid. A status
// other than EFI_SUCCESS stops the exit.
using ExitCallback = EFI_STATUS (*)(const MemoryMapRequest* request, void* context);

// Every pointer of `request` must be set. EFI_SUCCESS: the boot services are
// gone, the final map lies in *request->memory_map. Otherwise the status of the
// step that failed; a callback that fails before the first ExitBootServices
// call has its map buffer freed, and after that call nothing is freed (the
// firmware allows only GetMemoryMap and ExitBootServices then).
[[nodiscard]] EFI_STATUS exit_boot_services_with_map(EFI_HANDLE image_handle,
                                                     const MemoryMapRequest* request,
                                                     void* context, ExitCallback callback);

// Disconnects the drivers of PCI devices off bus 0 (VGA controllers keep
// theirs), then clears Bus Master Enable on every PCI-to-PCI bridge. Reports
// its failures itself and never stops the caller.
void quiesce_pci_dma();

}  // namespace stub
