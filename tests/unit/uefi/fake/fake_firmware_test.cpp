// The fake firmware itself, where a mistake in it would hide a fault of the
// stub: the tables are reached by the raw byte offsets of the 32-bit
// layouts, each slot reaches the service of its name, and calls the fake was
// not set up for fail the test.
#include "tests/unit/uefi/fake/fake_firmware.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

using enum GraphicsRequestKind;

using fake::FakeFirmware;
using fake::Service;

// Copies the bytes out with memcpy, so the offset need not suit T's alignment and no typed pointer
// to foreign memory is dereferenced. T must be trivially copyable, and the caller answers for
// offset + sizeof(T) staying inside the object.
template <typename T>
T read_at(const void* base, u32 offset) {
  T value;
  memcpy(&value, static_cast<const u8*>(base) + offset, sizeof(T));
  return value;
}

// Failures the fake reports while `run` runs, as messages.
template <typename F>
std::vector<std::string> failures_of(F run) {
  testing::TestPartResultArray results;
  {
    // Diverts GoogleTest's results into the array only while it lives. The inner block ends before
    // the messages are collected, so expectations after it report normally again.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // A fatal assertion inside `run` returns from `run` alone; its message still lands in the
    // array.
    run();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) messages.push_back(results.GetTestPartResult(i).message());
  return messages;
}

TEST(FakeFirmware, BecomesTheSystemTable) {
  {
    FakeFirmware fw;
    EXPECT_EQ(system_table, fw.table());
    EXPECT_EQ(read_at<u64>(fw.table(), 0), EFI_SYSTEM_TABLE_SIGNATURE);
  }
  // Leaving the block destroys the firmware, and the global must not go on pointing at the dead
  // table.
  EXPECT_EQ(system_table, nullptr);
}

// The system table's pointers by raw offsets, and each boot-services slot
// called through its raw offset reaches the service of that name.
TEST(FakeFirmware, RawOffsetsReachTheNamedServices) {
  FakeFirmware fw;
  const u8* st = reinterpret_cast<const u8*>(fw.table());
  // Pointers are 4 bytes here: after the 24-byte header, ConIn is at 0x24, ConOut at 0x2c, the
  // runtime table at 0x38 and the boot table at 0x3c. Reading them by number catches a field of
  // the wrong width, which access by name would hide.
  auto* boot = read_at<const u8*>(st, 0x3c);
  auto* runtime = read_at<const u8*>(st, 0x38);
  EXPECT_EQ(boot, reinterpret_cast<const u8*>(fw.table()->BootServices));
  EXPECT_EQ(read_at<void*>(st, 0x2c), fw.con_out());
  EXPECT_EQ(read_at<void*>(st, 0x24), fw.con_in());

  using Probe = EFI_STATUS (*)(u32, u32, u32, u32, u32);
  struct Slot {
    const u8* table;
    u32 offset;
    Service service;
  };
  // Both service tables start with a 24-byte header, followed by 4-byte slots: AllocatePages is
  // the third boot service, so 0x18 + 2 * 4 = 0x20. ExitBootServices can sit in mid-list because
  // its scripted failure exits nothing, which leaves the slots after it callable.
  const std::vector<Slot> slots = {
      {boot, 0x20, Service::AllocatePages},       {boot, 0x24, Service::FreePages},
      {boot, 0x28, Service::GetMemoryMap},        {boot, 0x2c, Service::AllocatePool},
      {boot, 0x30, Service::FreePool},            {boot, 0x34, Service::CreateEvent},
      {boot, 0x38, Service::SetTimer},            {boot, 0x3c, Service::WaitForEvent},
      {boot, 0x44, Service::CloseEvent},          {boot, 0x58, Service::HandleProtocol},
      {boot, 0x64, Service::LocateHandle},        {boot, 0x68, Service::LocateDevicePath},
      {boot, 0x6c, Service::InstallConfigurationTable},
      {boot, 0x80, Service::ExitBootServices},    {boot, 0x88, Service::Stall},
      {boot, 0x94, Service::DisconnectController}, {boot, 0xac, Service::LocateProtocol},
      {runtime, 0x30, Service::GetVariable},
  };
  for (const Slot& s : slots) {
    // Every service answers a scripted status without touching its arguments.
    fw.answer(s.service, {EFI_DEVICE_ERROR});
    // One pointer type serves slots of different prototypes. Five words cover the longest of them,
    // such as GetMemoryMap, and the zeros are never followed because the script answers first.
    // Without the answer above, a service would work on null pointers.
    Probe probe = read_at<Probe>(s.table, s.offset);
    EXPECT_EQ(probe(0, 0, 0, 0, 0), EFI_DEVICE_ERROR) << service_name(s.service);
    // The status alone would not name the service that ran; the last recorded call does.
    EXPECT_EQ(fw.calls().back().service, s.service) << "slot 0x" << std::hex << s.offset;
  }
  auto* con_out = read_at<u8*>(st, 0x2c);
  // OutputString is the second member of the protocol, behind Reset, hence offset 4. It needs the
  // protocol itself as its first argument, since a wrong `This` is reported as a failure.
  auto output = read_at<EFI_STATUS (*)(void*, const CHAR16*)>(con_out, 4);
  EXPECT_EQ(output(con_out, u"hi"), EFI_SUCCESS);
  EXPECT_EQ(fw.console(), u"hi");
  auto* con_in = read_at<u8*>(st, 0x24);
  EXPECT_EQ(read_at<EFI_EVENT>(con_in, 8), fw.con_in()->WaitForKey);
}

TEST(FakeFirmware, UnmodelledSlotsFailLoudly) {
  FakeFirmware fw;
  const u8* boot = reinterpret_cast<const u8*>(fw.table()->BootServices);
  struct Slot {
    u32 offset;
    const char* name;
  };
  for (Slot s : {Slot{0x18, "RaiseTPL"}, Slot{0x70, "LoadImage"}, Slot{0x8c, "SetWatchdogTimer"},
                 Slot{0xc4, "CreateEventEx"}}) {
    // Called without arguments, which works because such a slot only records its name and returns.
    auto slot = read_at<EFI_STATUS (*)()>(boot, s.offset);
    EFI_STATUS status = 0;
    auto failures = failures_of([&] { status = slot(); });
    // Fatal, because the next line indexes failures[0], which does not exist if nothing was
    // reported.
    ASSERT_EQ(failures.size(), 1u) << s.name;
    EXPECT_NE(failures[0].find(s.name), std::string::npos) << failures[0];
    EXPECT_EQ(status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.calls().back().service, Service::Unexpected);
    EXPECT_EQ(fw.calls().back().detail, s.name);
  }
  auto failures = failures_of([&] { fw.table()->RuntimeServices->GetTime(nullptr, nullptr); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("GetTime"), std::string::npos);
}

TEST(FakeFirmware, CallsOutsideTheScriptFail) {
  FakeFirmware fw;
  fw.restrict_to({Service::AllocatePool, Service::FreePool});
  void* block = nullptr;
  // Both allowed services are used, and the block is given back, so the permitted path is shown to
  // add no failure before the forbidden call is tried.
  EXPECT_TRUE(failures_of([&] {
                fw.table()->BootServices->AllocatePool(EfiLoaderData, 8, &block);
                fw.table()->BootServices->FreePool(block);
              }).empty());
  auto failures = failures_of([&] { fw.table()->BootServices->Stall(5); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Stall"), std::string::npos);
}

TEST(FakeFirmware, MisuseFailsLoudly) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  // Its address serves as a pool block, an event and an image handle that the firmware never gave
  // out.
  int stack_object = 0;
  EXPECT_EQ(failures_of([&] { bs->FreePool(&stack_object); }).size(), 1u);
  EXPECT_EQ(failures_of([&] { bs->FreePages(0x1000, 1); }).size(), 1u);
  EXPECT_EQ(failures_of([&] { bs->CloseEvent(&stack_object); }).size(), 1u);
  // The map key is current, so only the handle is wrong. The call must also leave the boot
  // services running, because the proper exit further down still has to succeed.
  EXPECT_EQ(failures_of([&] { bs->ExitBootServices(&stack_object, fw.map_key()); }).size(), 1u);
  EXPECT_EQ(failures_of([&] { fw.table()->ConOut->OutputString(nullptr, u"x"); }).size(), 1u);
  // No key and no timer: the wait could never end.
  EFI_EVENT key = fw.con_in()->WaitForKey;
  UINTN index = 9;
  EXPECT_EQ(failures_of([&] { bs->WaitForEvent(1, &key, &index); }).size(), 1u);
  // Once the boot services are gone, only the runtime services remain.
  ASSERT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  void* block = nullptr;
  auto failures = failures_of([&] { bs->AllocatePool(EfiLoaderData, 8, &block); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("after ExitBootServices"), std::string::npos);
  // Console output counts as a boot service too, even though it is reached through a protocol
  // rather than the boot table.
  EXPECT_EQ(failures_of([&] { fw.table()->ConOut->OutputString(fw.con_out(), u"x"); }).size(), 1u);
  // Wrapped because a boot service called after the exit is itself a reported failure; called
  // bare, it would fail this test.
  failures_of([&] { bs->FreePool(block); });
}

TEST(FakeFirmware, ScriptedAnswers) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  // The two scripts combine by call number: call 1 takes EFI_SUCCESS and allocates normally, call
  // 2 fails from the list, call 3 finds the list used up, call 4 hits fail_call, call 5 is normal.
  // Calls answered by a script count too, so the 4 means the fourth call overall.
  fw.answer(Service::AllocatePool, {EFI_SUCCESS, EFI_OUT_OF_RESOURCES});
  fw.fail_call(Service::AllocatePool, 4, EFI_NOT_FOUND);
  std::vector<EFI_STATUS> statuses;
  std::vector<void*> blocks;
  for (int i = 0; i < 5; ++i) {
    void* block = nullptr;
    statuses.push_back(bs->AllocatePool(EfiBootServicesData, 16, &block));
    // `block` starts as null in every round and a scripted failure writes nothing, so only the
    // three real allocations are collected.
    if (block) blocks.push_back(block);
  }
  EXPECT_EQ(statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
                                               EFI_NOT_FOUND, EFI_SUCCESS}));
  ASSERT_EQ(fw.pool().size(), 3u);  // a scripted failure allocates nothing
  EXPECT_EQ(fw.pool()[0].type, EfiBootServicesData);
  EXPECT_EQ(static_cast<u8*>(blocks[0])[15], 0xa5);  // pool is not handed out zeroed
  for (void* b : blocks) bs->FreePool(b);
  EXPECT_TRUE(fw.pool().empty());
  auto calls = fw.calls_to(Service::AllocatePool);
  ASSERT_EQ(calls.size(), 5u);
  // The third argument is the address of a local variable and cannot be predicted, so it is
  // compared with itself; only the type and the size are really checked.
  EXPECT_EQ(calls[2].args, (std::vector<u64>{EfiBootServicesData, 16, calls[2].args[2]}));
}

TEST(FakeFirmware, MemoryMapStrideKeyAndStaleKey) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  std::vector<EFI_MEMORY_DESCRIPTOR> map(3);
  // Three adjoining regions: 0x1000 pages of 4 KiB are 0x1000000 bytes, exactly the step between
  // the starts. The middle one, at 0x41000000, differs in type and attribute so that it can be
  // recognised in the output.
  for (u32 i = 0; i < 3; ++i) {
    map[i].Type = i == 1 ? EfiRuntimeServicesData : EfiConventionalMemory;
    map[i].PhysicalStart = 0x40000000ull + i * 0x1000000;
    map[i].NumberOfPages = 0x1000;
    map[i].Attribute = i == 1 ? EFI_MEMORY_RUNTIME : 0;
  }
  // The stride of 48 is larger than the 40-byte descriptor, so code that steps by sizeof instead
  // of the reported size would read the second entry from the wrong place.
  fw.set_memory_map(map, 48, 1);

  // Too small on purpose: three descriptors at 48 bytes need 144. The call writes the needed size
  // back, and the null buffer is not touched.
  UINTN size = 100;
  UINTN key = 0, descriptor_size = 0;
  u32 version = 0;
  EXPECT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 144u);
  std::vector<u8> buffer(200, 0x55);
  // The size is both input and output, so it has to be set to the buffer's capacity again before
  // the second fetch.
  size = buffer.size();
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), &key,
                             &descriptor_size, &version),
            EFI_SUCCESS);
  EXPECT_EQ(size, 144u);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(version, 1u);
  // The second entry starts at 48. Within an entry, PhysicalStart is at 8 and Attribute at 32,
  // which ends the descriptor at 40 and leaves bytes 40 to 47 as the spare part of the stride.
  EXPECT_EQ(read_at<u64>(buffer.data(), 48 + 8), 0x41000000ull);  // PhysicalStart of the second
  EXPECT_EQ(read_at<u64>(buffer.data(), 48 + 32), EFI_MEMORY_RUNTIME);
  EXPECT_EQ(read_at<u64>(buffer.data(), 40), 0u);  // the stride's spare bytes are zero
  EXPECT_EQ(buffer[144], 0x55);                      // nothing past the map

  // An allocation changes the key; the stale key is refused once.
  void* block = nullptr;
  bs->AllocatePool(EfiLoaderData, 4, &block);
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  // Makes the next call fail although it passes the current key. That call uses the request up, so
  // the same arguments succeed on the one after.
  fw.stale_map_key_once();
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  // The block outlives the boot services, so freeing it now is a reported failure that has to be
  // intercepted.
  failures_of([&] { bs->FreePool(block); });
}

// A firmware that refuses every key, however fresh: each refusal is one
// call, and nothing exits.
TEST(FakeFirmware, StaleMapKeyAlways) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  fw.stale_map_key_always();
  // The key is read afresh for each attempt, so the refusals come from the switch and not from an
  // outdated key.
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(bs->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(fw.count(Service::ExitBootServices), 3u);
}

// A map fetch that never ends fails at the cap instead of running until
// memory runs out: the call past it fails the test and answers an error,
// and a caller that keeps going after errors is stopped.
TEST(FakeFirmware, AMapFetchThatNeverEndsFailsAtTheCap) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  fw.set_memory_map(std::vector<EFI_MEMORY_DESCRIPTOR>(1));  // never fits in no bytes
  // The variables are local so that every fetch starts from size 0. The too-small answer writes
  // the needed size back, and reusing it would claim room in a null buffer.
  auto fetch = [bs] {
    UINTN size = 0, key = 0, descriptor_size = 0;
    u32 version = 0;
    return bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
  };
  // Calls 1 to 64 are still answered normally; the cap is inclusive, and call 65 is the first to
  // be reported.
  for (u32 i = 0; i < FakeFirmware::max_map_fetches; ++i) ASSERT_EQ(fetch(), EFI_BUFFER_TOO_SMALL);
  EFI_STATUS past_the_cap = EFI_SUCCESS;
  auto failures = failures_of([&] { past_the_cap = fetch(); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("never ends"), std::string::npos) << failures[0];
  EXPECT_EQ(past_the_cap, EFI_DEVICE_ERROR);
  // Made outside failures_of, so this call must answer the error without adding a second test
  // failure.
  EXPECT_EQ(fetch(), EFI_DEVICE_ERROR) << "and every call after it";
  // The endless loop runs in a child process, so ending it leaves this test alive. The text is
  // matched against what the child prints to stderr before it dies.
  EXPECT_DEATH(
      {
        for (;;) fetch();
      },
      "does not end on an error");
}

TEST(FakeFirmware, PagesFromTheMap) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  EFI_MEMORY_DESCRIPTOR conventional{};
  conventional.Type = EfiConventionalMemory;
  conventional.PhysicalStart = 0x40000000;
  // 0x2200 pages are 0x2200000 bytes, so the region ends at 0x42200000. No real memory backs it:
  // the test may allocate and free these pages but must not write to them.
  conventional.NumberOfPages = 0x2200;
  fw.set_memory_map({conventional});

  EFI_PHYSICAL_ADDRESS at = 0x40000000;
  // Takes the whole region, so the next two requests fail for different reasons: one page is
  // already owned, the other lies in no descriptor.
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 0x2200, &at), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS again = 0x40001000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS outside = 0x50000000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &outside), EFI_NOT_FOUND);
  // Head and tail given back, the middle kept.
  EXPECT_EQ(bs->FreePages(0x40000000, 3), EFI_SUCCESS);
  // 509 pages are 0x1fd000 bytes, which reach from 0x42003000 exactly to the region's end. With 3
  // pages gone in front, 0x2200 - 3 - 0x1fd = 0x2000 pages remain, from 0x40003000 on.
  EXPECT_EQ(bs->FreePages(0x42003000, 509), EFI_SUCCESS);
  ASSERT_EQ(fw.pages().size(), 1u);
  EXPECT_EQ(fw.pages()[0].address, 0x40003000u);
  EXPECT_EQ(fw.pages()[0].pages, 0x2000u);
  // The first three pages are already free and only the fourth is still owned. A partly valid
  // range is refused as a whole, so the count below stays at 0x2000.
  EXPECT_EQ(failures_of([&] { bs->FreePages(0x40000000, 4); }).size(), 1u);
  EXPECT_EQ(fw.pages_allocated(), 0x2000u);
}

TEST(FakeFirmware, PagesBelowALimitFromRealMemory) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  u32 ram = fw.add_ram(0x10000);
  // The limit is the last byte the range may cover, not one past it. Two pages ending at ram +
  // 0x7fff start at ram + 0x6000, and the call replaces the limit with that address.
  EFI_PHYSICAL_ADDRESS limit = ram + 0x7fff;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &limit), EFI_SUCCESS);
  EXPECT_EQ(limit, ram + 0x6000u);
  memset(reinterpret_cast<void*>(static_cast<uintptr_t>(limit)), 0, 0x2000);  // writable
  // Only the region's first page ends at or below this limit, so a request for two finds no place.
  EFI_PHYSICAL_ADDRESS too_low = ram + 0xfff;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &too_low), EFI_NOT_FOUND);
  EXPECT_EQ(fw.pages_allocated(), 2u);
}

TEST(FakeFirmware, ConfigurationTables) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  int a = 1, b = 2, c = 3;
  fw.add_config_table(EFI_DTB_TABLE_GUID, &a);
  EXPECT_EQ(bs->InstallConfigurationTable(&rng_seed_table_guid, &b), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &c), EFI_SUCCESS);  // replaces
  const u8* st = reinterpret_cast<const u8*>(fw.table());
  // The entry count is at 0x40 and the array pointer at 0x44. Replacing a table must neither add
  // an entry nor move it, so the count is 2 and the DTB entry stays first.
  ASSERT_EQ(read_at<u32>(st, 0x40), 2u);
  auto* entries = read_at<const u8*>(st, 0x44);
  // An entry is 20 bytes, a 16-byte GUID and a 4-byte pointer: the first pointer is at 16, the
  // second entry starts at 20 and its pointer is at 36.
  EXPECT_EQ(read_at<void*>(entries, 16), &c);
  EXPECT_EQ(memcmp(entries + 20, &rng_seed_table_guid, 16), 0);
  EXPECT_EQ(read_at<void*>(entries, 36), &b);
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(fw.config_table_count(), 1u);
  EXPECT_EQ(fw.config_table(rng_seed_table_guid), &b);
}

TEST(FakeFirmware, HandlesProtocolsAndDevicePaths) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  // A device path is walked by the length in each node, so the end node has to follow the vendor
  // node directly. That node is 4 bytes of header plus a 16-byte GUID, and its length 20 is stored
  // low byte first.
  struct {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
  } path = {{{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {20, 0}}, {}},
            {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  memcpy(path.vendor.Guid, &TAVIK_EFI_INITRD_MEDIA_GUID, 16);
  int load_file = 0;
  EFI_HANDLE h = fw.add_handle(&path.vendor.Header);
  fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);

  void* iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &fw.loaded_image());
  // The handle exists but lacks the protocol, which gives EFI_UNSUPPORTED. A search over all
  // handles that finds none, as with LocateHandle below, gives EFI_NOT_FOUND instead.
  EXPECT_EQ(bs->HandleProtocol(h, &EFI_RNG_PROTOCOL_GUID, &iface), EFI_UNSUPPORTED);
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&EFI_LOAD_FILE2_PROTOCOL_GUID, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &load_file);

  // A separate pointer, because LocateDevicePath moves it past the part it matched; the path
  // itself stays as it is.
  EFI_DEVICE_PATH_PROTOCOL* cursor = &path.vendor.Header;
  EFI_HANDLE found = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h);
  EXPECT_EQ(cursor, &path.end);  // advanced to the rest: the end node
}

TEST(FakeFirmware, EventsKeysAndVariables) {
  FakeFirmware fw;
  EFI_BOOT_SERVICES* bs = fw.table()->BootServices;
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  EXPECT_EQ(bs->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);
  EFI_EVENT events[2] = {fw.con_in()->WaitForKey, timer};
  // Starts at a value that is no valid index, so a wait that never wrote it would show.
  UINTN index = 7;
  EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // With no key queued, the timer was the only event that could end the first wait. Now the key
  // event, listed first, is the one reported.
  fw.queue_key({0, u'k'});
  EXPECT_EQ(bs->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EFI_INPUT_KEY key{};
  EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.con_in(), &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
  EXPECT_EQ(fw.table()->ConIn->ReadKeyStroke(fw.con_in(), &key), EFI_NOT_READY);
  // Only the timer counts: the console's key event belongs to the firmware and was not opened
  // through CreateEvent.
  EXPECT_EQ(fw.open_events(), 1u);
  EXPECT_EQ(bs->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(fw.open_events(), 0u);
  // Closing an event does not remove its record, so the delay it was armed with can still be
  // checked.
  EXPECT_EQ(fw.events()[0].trigger_time, 100000000u);

  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1, 2});
  u8 data[2] = {};
  // One byte short of the two stored. The failed call writes 2 into data_size, and the next call
  // relies on that without setting it again.
  UINTN data_size = 1;
  u32 attributes = 0;
  auto get = fw.table()->RuntimeServices->GetVariable;
  EXPECT_EQ(get(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &data_size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(data_size, 2u);
  EXPECT_EQ(get(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &data_size, data), EFI_SUCCESS);
  EXPECT_EQ(attributes, 6u);
  EXPECT_EQ(data[1], 2);
  // The name exists, but under another GUID; a variable is found only when both match.
  EXPECT_EQ(get(u"SecureBoot", &mok_vendor_guid, nullptr, &data_size, data), EFI_NOT_FOUND);
}

// Whether one byte can be read, told by the kernel rather than by a fault.
bool readable(const void* at) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // Given an address it cannot read, write() returns an error instead of raising a signal. A
  // single byte always fits into the empty pipe, so the call does not block.
  bool ok = write(fds[1], at, 1) == 1;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

// A read past LoadOptionsSize must fault, not find a NUL behind the text.
TEST(FakeFirmware, LoadOptionsEndAtAnInaccessiblePage) {
  struct Row {
    const char* label;
    std::u16string units;
    std::optional<u32> size_bytes;
    u32 readable_bytes;
  };
  // The third row shows the rounding: 3 bytes reach into the second unit, so both units are copied
  // and 4 bytes are readable. In the last row 8 bytes are readable, but the text fills only the
  // first 4.
  for (const Row& r : {Row{"two bytes a unit", u"quiet", {}, 10}, Row{"a size short of the units", u"quiet", 4, 4},
                       Row{"an odd size", u"ab", 3, 4}, Row{"a size beyond the units", u"ab", 8, 8}}) {
    // Created anew for each row and destroyed at the end of the round, since two firmwares must
    // not exist together.
    FakeFirmware fw;
    fw.set_load_options(r.units, r.size_bytes);
    auto* bytes = static_cast<const u8*>(fw.loaded_image().LoadOptions);
    ASSERT_NE(bytes, nullptr) << r.label;
    EXPECT_EQ(fw.loaded_image().LoadOptionsSize, r.size_bytes.value_or(r.units.size() * 2)) << r.label;
    // Compares no more than the text really has: min(8, 4) = 4 bytes in the last row.
    EXPECT_EQ(memcmp(bytes, r.units.data(), std::min<size_t>(r.readable_bytes, r.units.size() * 2)), 0) << r.label;
    EXPECT_TRUE(readable(bytes + r.readable_bytes - 1)) << r.label;
    EXPECT_FALSE(readable(bytes + r.readable_bytes)) << r.label;
  }
  FakeFirmware fw;
  fw.set_load_options(u"");
  EXPECT_EQ(fw.loaded_image().LoadOptions, nullptr);
  EXPECT_EQ(fw.loaded_image().LoadOptionsSize, 0u);
}

TEST(FakeFirmware, ReloadsTheImageGlobals) {
  {
    FakeFirmware fw;
    // Each value differs from the one expected after the second creation (7, 1 and request_none),
    // so a global that was not put back would be noticed.
    log_threshold = 4;
    kaslr_disabled = 0;
    graphics_request.kind = request_list;
  }
  FakeFirmware fw;
  EXPECT_EQ(log_threshold, 7);
  EXPECT_EQ(kaslr_disabled, 1);
  EXPECT_EQ(graphics_request.kind, request_none);
  // Not changed above; this checks the stored value itself.
  EXPECT_EQ(runtime_va_start, 0x20000000u);
}

}  // namespace
