// halt_with_message, the boot console and the three fixed-message handlers.
//
// The halt needs no stack and no fix-up: it may run from the UEFI stub before
// the boot core has started, or from a division long before the zero data is
// cleared. Its texts are reached relative to the program counter and the
// console loop is inlined, so it uses only the argument registers.
//
// The image and the test builds share this file; they differ only in what the
// console does with a byte it reads and in how the halt stops.
#include "include/halt.hpp"

namespace {

constexpr char halt_lead_in[] = "\n\n";
constexpr char halt_trailer[] = "\n\n -- System halted";
constexpr char division_by_zero_text[] = "Attempting division by 0!";
constexpr char stack_guard_text[] = "stack-protector: Kernel stack is corrupted\n";
constexpr char buffer_overflow_text[] = "detected buffer overflow";

#if defined(TAVIK_IMAGE)
// No output device: the byte has been read, and that is all a write does.
inline void console_take(char) {}

[[noreturn]] inline void stop_for_good() {
  // Mode and interrupt masks stay as they are; only a reset leaves this.
  for (;;) asm volatile("b .");
}
#else
inline void console_take(char c) { boot_console_record().push_back(c); }

[[noreturn]] void stop_for_good() {
  BootHalted halted{boot_console_record()};
  boot_console_record().clear();
  throw halted;
}
#endif

// Volatile reads: the walk to the NUL is the write, and must happen.
__attribute__((always_inline)) inline void console_write(const char* text) {
  for (const volatile char* p = text;; ++p) {
    const char c = *p;
    if (c == '\0') return;
    console_take(c);
  }
}

}  // namespace

#if !defined(TAVIK_IMAGE)
std::string& boot_console_record() {
  static std::string record;
  return record;
}
#endif

void boot_console_write(const char* text) { console_write(text); }

extern "C" void halt_with_message(const char* message) {
  console_write(halt_lead_in);
  console_write(message);
  console_write(halt_trailer);
  stop_for_good();
}

void on_division_by_zero() { halt_with_message(division_by_zero_text); }

extern "C" void on_stack_guard_failure() { halt_with_message(stack_guard_text); }

// The caller names the routine that found the overflow; the message is fixed.
void on_buffer_overflow(const char*) { halt_with_message(buffer_overflow_text); }
