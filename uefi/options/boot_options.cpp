// Load options to command line, and the option scan.
//
// The conversion counts UTF-8 bytes by the formatter's own rules and then
// lets the formatter convert with "%.*ls" and that count as precision, so
// the two always agree and a cut never falls inside a character. The count
// also bounds how far the formatter reads, which matters because the
// firmware's LoadOptions need not end in a NUL unit.
#include "uefi/options/boot_options.hpp"

#include "support/string_routines.hpp"

#include "uefi/options/command_line.hpp"
#include "uefi/text/ctype_table.hpp"
#include "uefi/text/format.hpp"
#include "uefi/options/framebuffer_options.hpp"
#include "uefi/firmware/system_table.hpp"
#include "uefi/options/option_flags.hpp"
#include "uefi/text/stub_log.hpp"
#include "uefi/text/utf.hpp"

namespace stub {
namespace {

constexpr u32 command_line_limit = command_line_max + 1;  // a count this large is cut
constexpr s32 quiet_threshold = 4;
constexpr s32 debug_threshold = 10;

// UTF-8 bytes of the line, cut at the last unquoted white space before the
// limit when the line reaches it.
u32 count_command_line(const CHAR16* units, u32 available) {
  u32 count = 0;
  u32 cut = 0;
  bool quoted = false;
  u32 i = 0;
  while (i < available) {
    u32 unit = units[i];
    if (unit == 0 || unit == u'\n') break;
    if (unit == '"') quoted = !quoted;
    else if (!quoted && unit < 0x80 && is_space(static_cast<char>(unit))) cut = count;
    if (is_high_surrogate(unit)) {
      if (i + 1 == available) break;  // its partner is missing: dropped
      if (is_low_surrogate(units[i + 1])) {
        count += surrogate_pair_utf8_length;
        i += 2;
      } else {
        count += utf8_length(unit);
        i += 1;
      }
    } else {
      count += utf8_length(unit);
      i += 1;
    }
    if (count >= command_line_limit) {
      stub_log(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
               static_cast<s32>(cut));
      return cut;
    }
  }
  return count;
}

void apply_efi_items(const char* items) {
  chunked_reads_disabled = option_list_has(items, "nochunk");
  virtual_map_disabled = option_list_has(items, "novamap");
  sp_attribute_ignored = 0;
  if (option_list_has(items, "disable_early_pci_dma")) pci_quiesce_enabled = 1;
  if (option_list_has(items, "no_disable_early_pci_dma")) pci_quiesce_enabled = 0;
  if (option_list_has(items, "debug")) log_threshold = debug_threshold;
}

}  // namespace

char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, s32* size_out) {
  const CHAR16* options = static_cast<const CHAR16*>(loaded_image->LoadOptions);
  u32 available = options ? loaded_image->LoadOptionsSize / 2 : 0;
  u32 count = count_command_line(options, available);

  void* buffer = nullptr;
  EFI_BOOT_SERVICES* boot = boot_services();
  if (efi_error(boot->AllocatePool(EfiLoaderData, count + 1, &buffer))) return nullptr;
  char* line = static_cast<char*>(buffer);
  snprintf(line, count + 1, "%.*ls", static_cast<s32>(count), options);
  *size_out = static_cast<s32>(count + 1);
  return line;
}

EFI_STATUS apply_command_line_options(const char* line) {
  if (!line) return EFI_SUCCESS;
  u32 length = static_cast<u32>(strnlen(line, command_line_max));
  void* buffer = nullptr;
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, length + 1, &buffer);
  if (efi_error(status)) return status;
  char* copy = static_cast<char*>(buffer);
  memcpy(copy, line, length);
  copy[length] = 0;

  char* p = skip_whitespace(copy);
  while (*p != 0) {
    char* name;
    char* value;
    p = split_next_param(p, &name, &value);
    if (!value && strcmp(name, "--") == 0) break;
    if (strcmp(name, "nokaslr") == 0) {
      kaslr_disabled = 1;
    } else if (strcmp(name, "quiet") == 0) {
      log_threshold = quiet_threshold;
    } else if (strcmp(name, "noinitrd") == 0) {
      initrd_disabled = 1;
    } else if (value && strcmp(name, "efi") == 0) {
      apply_efi_items(value);
    } else if (value && strcmp(name, "video") == 0 && has_prefix(value, "efifb:")) {
      parse_framebuffer_options(value + 6);
    }
  }
  boot->FreePool(copy);
  return EFI_SUCCESS;
}

void adjust_load_options(void** options_inout, u32* size_inout) {
  (void)options_inout;
  (void)size_inout;
}

u8 sp_attribute_honoured() { return sp_attribute_ignored == 0 ? 1 : 0; }

}  // namespace stub
