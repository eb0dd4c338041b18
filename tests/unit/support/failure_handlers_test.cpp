// halt_with_message frames its message on the boot console and never
// returns; each handler halts with its own fixed text. In test builds the halt
// throws BootHalted with what the console read.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "include/halt.hpp"
#include "support/stack_guard.hpp"

namespace {

std::string halt_text(const std::function<void()>& failing) {
  boot_console_record().clear();
  try {
    failing();
  } catch (const BootHalted& halted) {
    return halted.console;
  }
  ADD_FAILURE() << "returned instead of halting";
  return {};
}

TEST(FailureHandlers, EachHaltsWithItsFramedText) {
  struct Case {
    const char* name;
    std::function<void()> failing;
    std::string console;
  };
  const Case cases[] = {
      {"halt_with_message", [] { halt_with_message("XZ-compressed data is corrupt"); },
       "\n\nXZ-compressed data is corrupt\n\n -- System halted"},
      {"empty message", [] { halt_with_message(""); }, "\n\n\n\n -- System halted"},
      {"on_division_by_zero", [] { on_division_by_zero(); }, "\n\nAttempting division by 0!\n\n -- System halted"},
      {"on_stack_guard_failure", [] { on_stack_guard_failure(); },
       "\n\nstack-protector: Kernel stack is corrupted\n\n\n -- System halted"},
      {"__stack_chk_fail", [] { tavik___stack_chk_fail(); },
       "\n\nstack-protector: Kernel stack is corrupted\n\n\n -- System halted"},
      // The checker's name is not part of the message.
      {"on_buffer_overflow", [] { on_buffer_overflow("strnlen"); },
       "\n\ndetected buffer overflow\n\n -- System halted"},
  };
  for (const Case& c : cases) EXPECT_EQ(halt_text(c.failing), c.console) << c.name;
}

TEST(FailureHandlers, HaltKeepsEarlierConsoleTextInOrder) {
  boot_console_record().clear();
  boot_console_write("Uncompressing Tavik...");
  try {
    halt_with_message("decompressor returned an error");
    FAIL() << "halt returned";
  } catch (const BootHalted& halted) {
    EXPECT_EQ(halted.console, "Uncompressing Tavik...\n\ndecompressor returned an error\n\n -- System halted");
  }
  EXPECT_TRUE(boot_console_record().empty());  // the halt took the record
}

TEST(FailureHandlers, ConsoleReadsUpToTheNulOnly) {
  boot_console_record().clear();
  const char text[] = "ab\0cd";
  boot_console_write(text);
  boot_console_write("");
  boot_console_write(" done, booting the kernel.\n");
  EXPECT_EQ(boot_console_record(), "ab done, booting the kernel.\n");
}

}  // namespace
