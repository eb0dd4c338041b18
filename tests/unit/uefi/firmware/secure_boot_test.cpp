// The Secure Boot state from the firmware's variables. The reader prints
// nothing; what the main sequence says about the state is tested with it
// (tests/unit/uefi/stub_main_test.cpp).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/secure_boot.hpp"

using namespace stub;

namespace {

using fake::FakeFirmware;
using fake::Service;
using Bytes = std::optional<std::vector<u8>>;

constexpr u32 boot_and_runtime = 0x6;  // volatile
constexpr u32 non_volatile = boot_and_runtime | EFI_VARIABLE_NON_VOLATILE;

// An empty optional leaves the variable out, while an empty vector installs it without a byte; the
// rows below depend on the difference. They also fill the fields by position, so the order here
// matters.
struct Firmware {
  Bytes secure_boot;
  Bytes setup_mode;
  Bytes mok_state;
  u32 mok_attributes = boot_and_runtime;
  // A GetVariable call (1-based) that fails with EFI_DEVICE_ERROR; 0: none.
  u32 failing_read = 0;
};

struct Outcome {
  stub::SecureBootState state;
  std::string console;
  std::vector<std::u16string> reads;
};

Outcome run(const Firmware& f) {
  FakeFirmware fw;
  // OutputString stays allowed so that a stray message shows up as a console mismatch in the row.
  fw.restrict_to({Service::GetVariable, Service::OutputString});
  if (f.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, boot_and_runtime, *f.secure_boot);
  if (f.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, boot_and_runtime, *f.setup_mode);
  if (f.mok_state) fw.set_variable(u"MokSBStateRT", mok_vendor_guid, f.mok_attributes, *f.mok_state);
  // The reads come in a fixed order, so the number picks the variable: 1 is SecureBoot, 2
  // SetupMode, 3 MokSBStateRT.
  if (f.failing_read) fw.fail_call(Service::GetVariable, f.failing_read, EFI_DEVICE_ERROR);
  // Braced initializers are evaluated left to right, so the console is taken after the reader has
  // run.
  Outcome out{stub::read_secure_boot_state(), fw.console_utf8(), {}};
  // The recorded argument is a pointer to the name, not its text, so the name must still be in
  // memory after the reader has returned.
  for (const fake::Call& c : fw.calls_to(Service::GetVariable))
    out.reads.push_back(reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(c.args[0])));
  return out;
}

using Reads = std::vector<std::u16string>;
// The lists pin both the order and the early stops: a missing SecureBoot ends the reading after
// one variable, a value of 0 after two.
const Reads only_secure_boot = {u"SecureBoot"};
const Reads two = {u"SecureBoot", u"SetupMode"};
const Reads all_three = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};

TEST(ReadSecureBootState, Table) {
  struct Row {
    const char* label;
    Firmware firmware;
    stub::SecureBootState state;
    Reads reads;
  };
  using V = std::vector<u8>;
  // In a row {} means no variable and V{} an empty one. A two-byte value does not fit the reader's
  // one-byte buffer, so those rows are failed reads: undetermined for SecureBoot, no setup mode
  // for SetupMode, and still enabled for the MOK state.
  const std::vector<Row> rows = {
      {"no SecureBoot variable", {{}, V{0}, V{0}}, stub::secure_boot_disabled, only_secure_boot},
      {"SecureBoot 0, setup 0, MOK off", {V{0}, V{0}, V{1}}, stub::secure_boot_disabled, two},
      {"SecureBoot 0, setup 1", {V{0}, V{1}, {}}, stub::secure_boot_disabled, two},
      {"setup mode", {V{1}, V{1}, {}}, stub::secure_boot_disabled, two},
      {"volatile MOK off", {V{1}, V{0}, V{1}}, stub::secure_boot_disabled, all_three},
      {"non-volatile MOK off", {V{1}, V{0}, V{1}, non_volatile}, stub::secure_boot_enabled, all_three},
      {"no MOK variable", {V{1}, V{0}, {}}, stub::secure_boot_enabled, all_three},
      {"MOK value 0", {V{1}, V{0}, V{0}}, stub::secure_boot_enabled, all_three},
      {"MOK value 2", {V{1}, V{0}, V{2}}, stub::secure_boot_enabled, all_three},
      {"MOK of two bytes", {V{1}, V{0}, V{1, 0}}, stub::secure_boot_enabled, all_three},
      {"SecureBoot 2 is on", {V{2}, V{0}, {}}, stub::secure_boot_enabled, all_three},
      {"SetupMode 2 is no setup mode", {V{1}, V{2}, {}}, stub::secure_boot_enabled, all_three},
      {"no SetupMode variable", {V{1}, {}, {}}, stub::secure_boot_enabled, all_three},
      {"SetupMode of two bytes", {V{1}, V{1, 0}, {}}, stub::secure_boot_enabled, all_three},
      // A read that succeeds without a byte must not read as off.
      {"empty SecureBoot is on", {V{}, V{0}, {}}, stub::secure_boot_enabled, all_three},
      {"SecureBoot of two bytes", {V{0, 0}, V{1}, V{1}}, stub::secure_boot_undetermined, only_secure_boot},
      {"SecureBoot unreadable", {V{0}, V{1}, {}, boot_and_runtime, 1},
       stub::secure_boot_undetermined, only_secure_boot},
      {"SetupMode unreadable, volatile MOK off", {V{1}, V{1}, V{1}, boot_and_runtime, 2},
       stub::secure_boot_disabled, all_three},
      {"SetupMode unreadable, no MOK", {V{1}, V{1}, {}, boot_and_runtime, 2},
       stub::secure_boot_enabled, all_three},
      {"MOK unreadable", {V{1}, V{0}, V{1}, boot_and_runtime, 3}, stub::secure_boot_enabled, all_three},
  };
  for (const Row& r : rows) {
    Outcome out = run(r.firmware);
    EXPECT_EQ(out.state, r.state) << r.label;
    EXPECT_EQ(out.console, "") << r.label << ": the reader prints nothing";
    EXPECT_EQ(out.reads, r.reads) << r.label;
  }
}

// What each read asks for: the vendor GUID, a one-byte buffer, and the
// attributes only for the MOK state.
TEST(ReadSecureBootState, ReadArguments) {
  FakeFirmware fw;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, boot_and_runtime, {1});
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, boot_and_runtime, {0});
  // Same names under another vendor must not be taken.
  fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, boot_and_runtime, {1});
  std::vector<std::pair<u64, u64>> sizes;  // data size before each call, data pointer
  // GetVariable writes the size back through its pointer, so the value passed in has to be noted
  // before the call runs.
  fw.before(Service::GetVariable, [&] {
    const fake::Call& c = fw.calls().back();
    sizes.push_back({c.args[4], c.args[5]});
  });
  // Taking the MokSBStateRT of the wrong vendor would give disabled here, as in the volatile MOK
  // row of the table.
  EXPECT_EQ(stub::read_secure_boot_state(), stub::secure_boot_enabled);
  std::vector<fake::Call> calls = fw.calls_to(Service::GetVariable);
  // Fatal, because the loop indexes three calls and three sizes.
  ASSERT_EQ(calls.size(), 3u);
  const EFI_GUID* guids[3] = {&EFI_GLOBAL_VARIABLE, &EFI_GLOBAL_VARIABLE, &mok_vendor_guid};
  for (size_t i = 0; i < 3; ++i) {
    const auto* guid = reinterpret_cast<const EFI_GUID*>(static_cast<uintptr_t>(calls[i].args[1]));
    EXPECT_TRUE(*guid == *guids[i]) << "read " << i;
    // The attributes pointer must be null for the first two reads and set for the third, which
    // needs it to tell a volatile variable from a non-volatile one.
    EXPECT_EQ(calls[i].args[2] != 0, i == 2) << "attributes of read " << i;
    EXPECT_EQ(sizes[i].first, 1u) << "data size of read " << i;
    EXPECT_NE(sizes[i].second, 0u) << "buffer of read " << i;
  }
}

}  // namespace
