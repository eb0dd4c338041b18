// The stub's main sequence: the PE/COFF entry point that firmware calls.
#pragma once
#include "uefi/firmware/efi_tables.hpp"

// Runs every step of the stub and enters the boot core; returns to the
// firmware only when a step before the exit from the boot services failed.
extern "C" [[nodiscard]] stub::EFI_STATUS stub_image_entry(stub::EFI_HANDLE image_handle,
                                                           stub::EFI_SYSTEM_TABLE* table);
