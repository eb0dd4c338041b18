// Configuration-table lookup and the timed key wait, against the fake firmware.
#include <gtest/gtest.h>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/firmware/utilities.hpp"

using namespace stub;

namespace {

using fake::FakeFirmware;
using fake::Service;

constexpr EFI_GUID guid_a = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01}};

EFI_GUID with_byte_changed(EFI_GUID guid, size_t byte) {
  reinterpret_cast<u8*>(&guid)[byte] ^= 0x01;
  return guid;
}

TEST(FindConfigTable, FirstMatchingEntryWins) {
  FakeFirmware fw;
  int first = 0, second = 0, other = 0;
  fw.add_config_table(EFI_DTB_TABLE_GUID, &other);
  fw.add_config_table(guid_a, &first);
  fw.add_config_table(guid_a, &second);
  EXPECT_EQ(stub::find_config_table(guid_a), &first);
  EXPECT_EQ(stub::find_config_table(EFI_DTB_TABLE_GUID), &other);
  EXPECT_EQ(stub::find_config_table(EFI_RT_PROPERTIES_TABLE_GUID), nullptr);
}

// An entry whose table is null ends the search like no match does, even when
// a later entry of the same GUID has a table.
TEST(FindConfigTable, NullTableOfFirstMatchIsTheAnswer) {
  FakeFirmware fw;
  int later = 0;
  fw.add_config_table(guid_a, nullptr);
  fw.add_config_table(guid_a, &later);
  EXPECT_EQ(stub::find_config_table(guid_a), nullptr);
}

// All 16 bytes take part: a GUID one bit away in any byte is another GUID.
TEST(FindConfigTable, EveryByteOfTheGuidCounts) {
  FakeFirmware fw;
  int table = 0;
  fw.add_config_table(guid_a, &table);
  for (size_t byte = 0; byte < sizeof(EFI_GUID); ++byte)
    EXPECT_EQ(stub::find_config_table(with_byte_changed(guid_a, byte)), nullptr) << "byte " << byte;
  EXPECT_EQ(stub::find_config_table(guid_a), &table);
}

// The count decides, not the array: with no entries the array is not read.
TEST(FindConfigTable, NoEntriesMeansNoTable) {
  FakeFirmware fw;
  int table = 0;
  EFI_CONFIGURATION_TABLE entries[1] = {{guid_a, &table}};
  fw.table()->ConfigurationTable = entries;
  fw.table()->NumberOfTableEntries = 0;
  EXPECT_EQ(stub::find_config_table(guid_a), nullptr);
}

// Tables installed after the start are found: nothing is cached.
TEST(FindConfigTable, SeesTablesInstalledLater) {
  FakeFirmware fw;
  int table = 0;
  EXPECT_EQ(stub::find_config_table(guid_a), nullptr);
  ASSERT_EQ(fw.table()->BootServices->InstallConfigurationTable(&guid_a, &table), EFI_SUCCESS);
  EXPECT_EQ(stub::find_config_table(guid_a), &table);
  ASSERT_EQ(fw.table()->BootServices->InstallConfigurationTable(&guid_a, nullptr), EFI_SUCCESS);
  EXPECT_EQ(stub::find_config_table(guid_a), nullptr);
}

// --- pause_for_key

constexpr EFI_INPUT_KEY untouched_key = {0x7777, u'?'};

void expect_one_closed_timer(FakeFirmware& fw) {
  ASSERT_EQ(fw.events().size(), 1u);
  EXPECT_EQ(fw.events()[0].type, EVT_TIMER);
  EXPECT_EQ(fw.open_events(), 0u) << "the timer event is left open";
  ASSERT_EQ(fw.count(Service::CloseEvent), 1u);
  EXPECT_EQ(fw.calls_to(Service::CloseEvent)[0].args[0],
            reinterpret_cast<uintptr_t>(&fw.events()[0]));
}

TEST(PauseForKey, WithoutConInNothingIsCreated) {
  FakeFirmware fw;
  fw.remove_console_in();
  fw.restrict_to({});
  EFI_INPUT_KEY key = untouched_key;
  EXPECT_EQ(stub::pause_for_key(10'000'000, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.events().empty());
  EXPECT_EQ(key.ScanCode, untouched_key.ScanCode);
}

TEST(PauseForKey, KeyBeforeTheTimeRunsOut) {
  FakeFirmware fw;
  fw.queue_key({0x17, u'q'});
  // The wait gets the key event in slot 0 and the timer in slot 1.
  EFI_EVENT waited[2] = {};
  fw.before(Service::WaitForEvent, [&] {
    const fake::Call& call = fw.calls().back();
    ASSERT_EQ(call.args[0], 2u);
    const EFI_EVENT* slots = reinterpret_cast<const EFI_EVENT*>(static_cast<uintptr_t>(call.args[1]));
    waited[0] = slots[0];
    waited[1] = slots[1];
  });
  EFI_INPUT_KEY key = untouched_key;
  EXPECT_EQ(stub::pause_for_key(10'000'000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  EXPECT_EQ(key.UnicodeChar, u'q');
  EXPECT_EQ(waited[0], fw.con_in()->WaitForKey);
  EXPECT_EQ(waited[1], &fw.events()[0]);
  expect_one_closed_timer(fw);
}

TEST(PauseForKey, NoKeyTimesOut) {
  FakeFirmware fw;
  EFI_INPUT_KEY key = untouched_key;
  EXPECT_EQ(stub::pause_for_key(10'000'000, &key), EFI_TIMEOUT);
  EXPECT_EQ(key.UnicodeChar, untouched_key.UnicodeChar);
  EXPECT_EQ(fw.count(Service::ReadKeyStroke), 0u);
  expect_one_closed_timer(fw);
}

// The timer is relative and counts 100 ns units, computed in 64 bits; the
// event is a plain timer without notify function.
TEST(PauseForKey, TimerRequest) {
  struct Row {
    u32 microseconds;
    u64 units;
  };
  for (Row r : {Row{10'000'000, 100'000'000}, Row{0, 0}, Row{1, 10},
                Row{0xffffffffu, 42'949'672'950ull}}) {
    FakeFirmware fw;
    EFI_INPUT_KEY key;
    EXPECT_EQ(stub::pause_for_key(r.microseconds, &key), EFI_TIMEOUT);
    ASSERT_EQ(fw.count(Service::CreateEvent), 1u);
    std::vector<u64> create = fw.calls_to(Service::CreateEvent)[0].args;
    EXPECT_EQ(create[0], EVT_TIMER);
    EXPECT_EQ(create[1], 0u) << "notify level";
    EXPECT_EQ(create[2], 0u) << "notify function";
    EXPECT_EQ(create[3], 0u) << "notify context";
    ASSERT_EQ(fw.count(Service::SetTimer), 1u);
    std::vector<u64> timer = fw.calls_to(Service::SetTimer)[0].args;
    EXPECT_EQ(timer[1], TimerRelative);
    EXPECT_EQ(timer[2], r.units) << r.microseconds << " us";
  }
}

// Every failure comes back as the firmware's status; once the event exists
// it is closed, before that there is nothing to close.
TEST(PauseForKey, FailuresReturnTheFirmwareStatus) {
  struct Row {
    Service failing;
    EFI_STATUS status;
    bool key_queued;
    size_t events_created;
  };
  for (Row r : {Row{Service::CreateEvent, EFI_OUT_OF_RESOURCES, true, 0},
                Row{Service::SetTimer, EFI_INVALID_PARAMETER, true, 1},
                Row{Service::WaitForEvent, EFI_UNSUPPORTED, true, 1},
                Row{Service::ReadKeyStroke, EFI_DEVICE_ERROR, true, 1}}) {
    FakeFirmware fw;
    if (r.key_queued) fw.queue_key({0, u'x'});
    fw.fail_call(r.failing, 1, r.status);
    EFI_INPUT_KEY key = untouched_key;
    EXPECT_EQ(stub::pause_for_key(5, &key), r.status) << fake::service_name(r.failing);
    EXPECT_EQ(key.UnicodeChar, untouched_key.UnicodeChar) << fake::service_name(r.failing);
    EXPECT_EQ(fw.events().size(), r.events_created) << fake::service_name(r.failing);
    EXPECT_EQ(fw.open_events(), 0u) << fake::service_name(r.failing);
    EXPECT_EQ(fw.count(Service::CloseEvent), r.events_created) << fake::service_name(r.failing);
  }
}

// A refused CloseEvent does not change the outcome.
TEST(PauseForKey, CloseEventStatusIsIgnored) {
  FakeFirmware fw;
  fw.queue_key({0, u'k'});
  fw.fail_call(Service::CloseEvent, 1, EFI_INVALID_PARAMETER);
  EFI_INPUT_KEY key;
  EXPECT_EQ(stub::pause_for_key(5, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
}

}  // namespace
