#include "uefi/handoff/entropy.hpp"

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/utilities.hpp"
#include "uefi/firmware/system_table.hpp"
#include "support/string_routines.hpp"
#include "uefi/text/stub_log.hpp"

namespace stub {
namespace {

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng) {
  void* interface = nullptr;
  EFI_STATUS status =
      boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  *rng = static_cast<EFI_RNG_PROTOCOL*>(interface);
  return status;
}

void warn_retaining(const RngSeedRecord* previous) {
  if (previous) stub_log(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS draw_rng_bytes(UINTN count, void* buffer) {
  EFI_RNG_PROTOCOL* rng;
  EFI_STATUS status = locate_rng(&rng);
  if (efi_error(status)) return status;
  return rng->GetRNG(rng, nullptr, count, static_cast<u8*>(buffer));
}

EFI_STATUS install_rng_seed_table() {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_RNG_PROTOCOL* rng;
  EFI_STATUS status = locate_rng(&rng);
  if (efi_error(status)) return status;

  auto* previous = static_cast<RngSeedRecord*>(find_config_table(rng_seed_table_guid));
  u32 previous_length = 0;
  if (previous) {
    // The earlier stage's table need not be aligned.
    memcpy(&previous_length, &previous->seed_length, sizeof(previous_length));
    if (previous_length > previous_seed_limit) previous_length = 0;
  }

  const u32 total = fresh_seed_bytes + previous_length;
  const u32 record_bytes = sizeof(RngSeedRecord) + total;
  void* memory = nullptr;
  status = boot->AllocatePool(EfiACPIReclaimMemory, record_bytes, &memory);
  if (efi_error(status)) {
    stub_log(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(previous);
    return status;
  }
  auto* seed = static_cast<RngSeedRecord*>(memory);

  status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, fresh_seed_bytes, seed->seed_bytes);
  if (status == EFI_UNSUPPORTED)
    status = rng->GetRNG(rng, nullptr, fresh_seed_bytes, seed->seed_bytes);

  if (!efi_error(status)) {
    seed->seed_length = total;
    if (previous_length > 0)
      memcpy(seed->seed_bytes + fresh_seed_bytes, previous->seed_bytes, previous_length);
    status = boot->InstallConfigurationTable(&rng_seed_table_guid, seed);
  }

  if (efi_error(status)) {
    // The record may hold secret bytes: they do not go back to the pool.
    memset(seed, 0, record_bytes);
    (void)boot->FreePool(seed);
    stub_log(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    warn_retaining(previous);
    return status;
  }

  // The new table has replaced the previous one, whose seed now lives on in
  // it alone.
  if (previous_length > 0) {
    memset(previous->seed_bytes, 0, previous_length);
    (void)boot->FreePool(previous);
  }
  return EFI_SUCCESS;
}

}  // namespace stub
