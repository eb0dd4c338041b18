// The boot core's one way of failing, and the handlers that lead to it.
#pragma once

// C names for the two that the image's tools look up: halt_with_message is
// the offset table's slot 6, on_stack_guard_failure a routine the image
// tests run away from its link address.
extern "C" {
// Writes "\n\n", the message and "\n\n -- System halted" to the boot console
// and stops the processor for good. Needs no stack and no fix-up.
[[noreturn]] void halt_with_message(const char* message);
[[noreturn]] void on_stack_guard_failure();
}
[[noreturn]] void on_division_by_zero();
[[noreturn]] void on_buffer_overflow(const char* checker);
// The boot console has no device: a write only reads the text to its NUL.
void boot_console_write(const char* text);

#if !defined(TAVIK_IMAGE)
#include <string>

// Test and host builds: the boot console keeps every byte it reads, and
// halt_with_message ends by throwing BootHalted with the bytes read since the
// last halt (or since the test cleared boot_console_record()).
struct BootHalted {
  std::string console;
};
std::string& boot_console_record();
#endif
