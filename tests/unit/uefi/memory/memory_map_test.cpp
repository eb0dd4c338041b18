// The memory-map fetch against the fake firmware: buffer sizes and the spare
// room kept behind the map, the variables written, and what stays allocated
// after every failure.
#include "uefi/memory/memory_map.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/memory/memory_test_support.hpp"

using namespace stub;

namespace {

using fake::FakeFirmware;
using fake::Service;

constexpr UINTN unwritten = 0xdeadbeef;

std::vector<EFI_MEMORY_DESCRIPTOR> conventional_regions(u32 count) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map(count);
  for (u32 i = 0; i < count; ++i) {
    map[i].Type = i % 3 == 1 ? EfiRuntimeServicesData : EfiConventionalMemory;
    map[i].PhysicalStart = 0x40000000ull + u64{i} * 0x100000;
    map[i].NumberOfPages = 0x100;
    map[i].Attribute = i % 3 == 1 ? EFI_MEMORY_RUNTIME : 0;
  }
  return map;
}

// The caller's six variables and a request pointing at all of them.
struct Fetch {
  EFI_MEMORY_DESCRIPTOR* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(unwritten);
  UINTN map_size = unwritten;
  UINTN descriptor_size = unwritten;
  u32 version = unwritten;
  UINTN key = unwritten;
  UINTN allocated = unwritten;
  stub::MemoryMapRequest request{&map, &map_size, &descriptor_size, &version, &key, &allocated};

  EFI_STATUS run() { return stub::fetch_memory_map(&request); }
};

std::vector<u64> pool_sizes_asked(const FakeFirmware& fw) {
  std::vector<u64> sizes;
  for (const fake::Call& c : fw.calls_to(Service::AllocatePool)) sizes.push_back(c.args[1]);
  return sizes;
}

// GetMemoryMap replaced for one test: `answer` gets the fake's own service
// to call (or not) and decides the status.
using MapService = EFI_STATUS (*)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, u32*);
struct MapAnswer {
  static inline std::function<EFI_STATUS(MapService, UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*,
                                         UINTN*, u32*)>
      answer;
  static inline MapService original = nullptr;

  static EFI_STATUS trampoline(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                               UINTN* descriptor_size, u32* version) {
    return answer(original, size, map, key, descriptor_size, version);
  }
  MapAnswer(FakeFirmware& fw, decltype(answer) a) {
    answer = std::move(a);
    original = fw.table()->BootServices->GetMemoryMap;
    fw.table()->BootServices->GetMemoryMap = &trampoline;
  }
  ~MapAnswer() { answer = nullptr; }
};

TEST(FetchMemoryMap, SmallMapInOneAttempt) {
  FakeFirmware fw;
  std::vector<EFI_MEMORY_DESCRIPTOR> map = conventional_regions(3);
  fw.set_memory_map(map, 40, 1);
  Fetch f;
  ASSERT_EQ(f.run(), EFI_SUCCESS);

  EXPECT_EQ(pool_sizes_asked(fw), std::vector<u64>{1280});
  EXPECT_EQ(fw.calls_to(Service::AllocatePool)[0].args[0], EfiLoaderData);
  EXPECT_EQ(fw.count(Service::GetMemoryMap), 1u);
  EXPECT_EQ(f.map_size, 120u);
  EXPECT_EQ(f.descriptor_size, 40u);
  EXPECT_EQ(f.allocated, 1280u);
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.key, fw.map_key());
  // The caller owns exactly the one buffer, and it holds the map.
  ASSERT_EQ(fw.pool().size(), 1u);
  EXPECT_EQ(fw.pool()[0].address, static_cast<void*>(f.map));
  EXPECT_EQ(fw.pool()[0].size, 1280u);
  EXPECT_EQ(memcmp(f.map, map.data(), 120), 0);
}

// Every stride starts from 32 records of 40 bytes; the map is accepted only
// with room for 8 more of the firmware's descriptors behind it.
TEST(FetchMemoryMap, SpareRoomAtEachStride) {
  struct Row {
    u32 stride;
    u32 descriptors;
    std::vector<u64> pool_sizes;  // the buffers asked for, in order
  };
  const std::vector<Row> rows = {
      {40, 24, {1280}},              // exactly 8 to spare
      {40, 25, {1280, 1320}},        // 7 to spare: map + 8 descriptors
      {40, 32, {1280, 1600}},        // full: 7 would not do either
      {40, 33, {1280, 1640}},        // too small: reported size + 8 descriptors
      {48, 18, {1280}},
      {48, 19, {1280, 1296}},
      {56, 14, {1280}},
      {56, 15, {1280, 1288}},
      {56, 23, {1280, 1736}},        // 1288 bytes do not fit 1280
      {44, 21, {1280}},              // a stride that leaves the 64-bit fields unaligned
      {44, 22, {1280, 1320}},
      {40, 0, {1280}},               // an empty map
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.stride << "-byte descriptors, " << r.descriptors);
    FakeFirmware fw;
    fw.set_memory_map(conventional_regions(r.descriptors), r.stride, 2);
    Fetch f;
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    EXPECT_EQ(pool_sizes_asked(fw), r.pool_sizes);
    EXPECT_EQ(fw.count(Service::GetMemoryMap), r.pool_sizes.size());
    EXPECT_EQ(f.map_size, r.descriptors * r.stride);
    EXPECT_EQ(f.descriptor_size, r.stride);
    EXPECT_EQ(f.allocated, r.pool_sizes.back());
    EXPECT_EQ(f.version, 2u);
    ASSERT_EQ(fw.pool().size(), 1u);
    EXPECT_EQ(fw.pool()[0].address, static_cast<void*>(f.map));
    EXPECT_EQ(fw.pool()[0].size, r.pool_sizes.back());
    // Each attempt offers the whole buffer to the firmware.
    std::vector<fake::Call> fetches = fw.calls_to(Service::GetMemoryMap);
    for (size_t i = 0; i < fetches.size() && i < r.pool_sizes.size(); ++i)
      EXPECT_EQ(fetches[i].args[1], r.pool_sizes[i]);
  }
}


// A null map_key or descriptor_version is skipped; the rest is written.
TEST(FetchMemoryMap, NullKeyOrVersion) {
  struct Row {
    bool key;
    bool version;
  };
  for (Row r : {Row{false, true}, Row{true, false}, Row{false, false}}) {
    SCOPED_TRACE(testing::Message() << "key " << r.key << ", version " << r.version);
    FakeFirmware fw;
    fw.set_memory_map(conventional_regions(4), 48, 1);
    Fetch f;
    if (!r.key) f.request.map_key = nullptr;
    if (!r.version) f.request.descriptor_version = nullptr;
    ASSERT_EQ(f.run(), EFI_SUCCESS);
    EXPECT_EQ(f.key, r.key ? fw.map_key() : unwritten);
    EXPECT_EQ(f.version, r.version ? 1u : unwritten);
    EXPECT_EQ(f.map_size, 192u);
    EXPECT_EQ(f.descriptor_size, 48u);
    EXPECT_EQ(f.allocated, 1280u);
    ASSERT_EQ(fw.pool().size(), 1u);
    EXPECT_EQ(fw.pool()[0].address, static_cast<void*>(f.map));
  }
}

// A map that outgrows each new buffer is fetched until it stops; the key is
// the one of the last answer.
TEST(FetchMemoryMap, MapThatGrowsBetweenAttempts) {
  FakeFirmware fw;
  fw.set_memory_map(conventional_regions(30), 40, 1);
  // Each of the first three answers finds 9 more descriptors than before.
  u32 calls = 0;
  fw.before(Service::GetMemoryMap, [&] {
    if (++calls <= 3) fw.grow_map_on_next_fetch(9);
  });
  Fetch f;
  ASSERT_EQ(f.run(), EFI_SUCCESS);
  // 39 too small for 1280; 48 in 39*40+320 = 1880: 0 spare; 57 in 48*40+320
  // = 2240: 0 spare; then no growth: 57 in 57*40+320 = 2600: 8 spare.
  EXPECT_EQ(pool_sizes_asked(fw), (std::vector<u64>{1280, 1880, 2240, 2600}));
  EXPECT_EQ(f.map_size, 57u * 40);
  EXPECT_EQ(f.allocated, 2600u);
  EXPECT_EQ(f.key, fw.map_key());
  ASSERT_EQ(fw.pool().size(), 1u);
  EXPECT_EQ(fw.pool()[0].size, 2600u);
}

// One request fetched twice, the first buffer kept by repointing memory_map:
// the second fetch starts again from 32 records and owns a buffer of its own.
TEST(FetchMemoryMap, SameRequestTwice) {
  FakeFirmware fw;
  fw.set_memory_map(conventional_regions(25), 40, 1);
  Fetch f;
  ASSERT_EQ(f.run(), EFI_SUCCESS);
  EFI_MEMORY_DESCRIPTOR* first = f.map;
  EFI_MEMORY_DESCRIPTOR* second = nullptr;
  f.request.memory_map = &second;
  ASSERT_EQ(f.run(), EFI_SUCCESS);
  EXPECT_EQ(f.map, first);
  EXPECT_NE(second, first);
  EXPECT_EQ(pool_sizes_asked(fw), (std::vector<u64>{1280, 1320, 1280, 1320}));
  EXPECT_EQ(fw.pool().size(), 2u);
}

// Failures: the status, and the pool exactly as before the call (the caller
// owns no buffer). map_key and descriptor_version stay unwritten.
TEST(FetchMemoryMap, FailuresLeaveNothingAllocated) {
  struct Row {
    const char* label;
    Service service;
    u32 nth_call;
    EFI_STATUS status;
    u32 descriptors;  // in the fake's map
  };
  const std::vector<Row> rows = {
      {"first pool", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 3},
      {"pool after too small", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, 40},
      {"pool after too little room", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    fw.set_memory_map(conventional_regions(r.descriptors), 40, 1);
    fw.fail_call(r.service, r.nth_call, r.status);
    Fetch f;
    EXPECT_EQ(f.run(), r.status);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fw.count(Service::AllocatePool), fw.count(Service::FreePool) + 1);
    EXPECT_EQ(f.key, unwritten);
    EXPECT_EQ(f.version, unwritten);
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

// GetMemoryMap failing after it reported its stride: with room for 8 more
// descriptors its status comes back without a message; with less room the
// spare-room rule refetches first, as for a success. A failure that reports
// a map larger than the buffer is no map to make room for: its status comes
// back from the first attempt.
TEST(FetchMemoryMap, GetMemoryMapFailure) {
  struct Row {
    u32 descriptors;
    std::vector<u64> pool_sizes;
  };
  for (const Row& r : {Row{24, {1280}}, Row{25, {1280, 1320}}, Row{33, {1280}}, Row{40, {1280}}}) {
    SCOPED_TRACE(r.descriptors);
    FakeFirmware fw;
    fw.set_memory_map(conventional_regions(r.descriptors), 40, 1);
    MapAnswer failing(fw, [](MapService original, UINTN* size, EFI_MEMORY_DESCRIPTOR* map,
                             UINTN* key, UINTN* stride, u32* version) {
      original(size, map, key, stride, version);
      *key = 77;
      *version = 9;
      return EFI_DEVICE_ERROR;
    });
    Fetch f;
    EXPECT_EQ(f.run(), EFI_DEVICE_ERROR);
    EXPECT_EQ(pool_sizes_asked(fw), r.pool_sizes);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(f.key, unwritten);
    EXPECT_EQ(f.version, unwritten);
    EXPECT_EQ(f.map, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(unwritten));
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

// A descriptor size that no walk can use (0 would divide by zero, less than
// the record reads past the map) is refused at once: an error message, the
// buffer freed, control back to the firmware.
TEST(FetchMemoryMap, UnusableDescriptorSize) {
  struct Row {
    u32 stride;
    EFI_STATUS firmware_status;  // EFI_SUCCESS: the fake's normal answer
    EFI_STATUS expected;
    const char* message;
  };
  const std::vector<Row> rows = {
      {0, EFI_SUCCESS, EFI_UNSUPPORTED, "EFI stub: ERROR: Unusable memory map: descriptor size 0.\n"},
      {24, EFI_SUCCESS, EFI_UNSUPPORTED, "EFI stub: ERROR: Unusable memory map: descriptor size 24.\n"},
      {39, EFI_SUCCESS, EFI_UNSUPPORTED, "EFI stub: ERROR: Unusable memory map: descriptor size 39.\n"},
      // A failure that leaves the stride unwritten keeps the firmware's status.
      {0, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
       "EFI stub: ERROR: Unusable memory map: descriptor size 0.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.stride << " " << std::hex << r.firmware_status);
    FakeFirmware fw;
    fw.set_memory_map(conventional_regions(5), r.stride, 1);
    if (r.firmware_status != EFI_SUCCESS) fw.fail_call(Service::GetMemoryMap, 1, r.firmware_status);
    Fetch f;
    EXPECT_EQ(f.run(), r.expected);
    EXPECT_EQ(fw.count(Service::AllocatePool), 1u);
    EXPECT_EQ(fw.count(Service::GetMemoryMap), 1u);
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(f.key, unwritten);
    EXPECT_EQ(fw.console_utf8(), memory_test::crlf(r.message));
  }
}

// A too-small answer promises only the size it needs; its descriptor size
// may still be 0. It goes round again, to a buffer of that size plus 8 of
// the descriptors it reported (none when it reported none), and the map that
// then comes is judged as any other.
TEST(FetchMemoryMap, TooSmallWithoutADescriptorSize) {
  struct Row {
    UINTN reported;  // the size the too-small answer needs
    std::vector<u64> pool_sizes;
  };
  // The fake's map: 3 descriptors of 40 bytes. 2000 leaves room for 47 more;
  // 150 for less than 8, so the spare-room rule grows it by 8 real strides.
  for (const Row& r : {Row{2000, {1280, 2000}}, Row{150, {1280, 150, 440}}}) {
    SCOPED_TRACE(r.reported);
    FakeFirmware fw;
    fw.set_memory_map(conventional_regions(3), 40, 1);
    u32 answers = 0;
    MapAnswer sizeless(fw, [&](MapService original, UINTN* size, EFI_MEMORY_DESCRIPTOR* map,
                               UINTN* key, UINTN* stride, u32* version) {
      if (++answers > 1) return original(size, map, key, stride, version);
      *size = r.reported;
      return EFI_BUFFER_TOO_SMALL;  // *stride left as the stub set it: 0
    });
    Fetch f;
    ASSERT_EQ(f.run(), EFI_SUCCESS) << fw.console_utf8();
    EXPECT_EQ(pool_sizes_asked(fw), r.pool_sizes);
    EXPECT_EQ(f.map_size, 120u);
    EXPECT_EQ(f.descriptor_size, 40u);
    EXPECT_EQ(f.allocated, r.pool_sizes.back());
    EXPECT_EQ(f.key, fw.map_key());
    ASSERT_EQ(fw.pool().size(), 1u);
    EXPECT_EQ(fw.pool()[0].address, static_cast<void*>(f.map));
    EXPECT_EQ(fw.console_utf8(), "");
  }
}

// A reported size whose next buffer would not fit a UINTN cannot be
// allocated: no wrapped, too small buffer is offered instead.
TEST(FetchMemoryMap, ReportedSizeThatWouldWrap) {
  FakeFirmware fw;
  fw.set_memory_map(conventional_regions(3), 40, 1);
  MapAnswer huge(fw, [](MapService, UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN* stride,
                        u32*) {
    *size = ~UINTN{0} - 100;
    *stride = 40;
    return EFI_BUFFER_TOO_SMALL;
  });
  Fetch f;
  EXPECT_EQ(f.run(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.count(Service::AllocatePool), 1u);
  EXPECT_TRUE(fw.pool().empty());
}

// A successful answer that claims more bytes than the buffer holds has no
// room to spare: it is fetched again into a buffer that does hold it.
TEST(FetchMemoryMap, SuccessLargerThanTheBuffer) {
  FakeFirmware fw;
  fw.set_memory_map(conventional_regions(3), 40, 1);
  u32 answers = 0;
  MapAnswer lying(fw, [&](MapService original, UINTN* size, EFI_MEMORY_DESCRIPTOR* map,
                          UINTN* key, UINTN* stride, u32* version) {
    if (++answers > 1) return original(size, map, key, stride, version);
    *size = 2000;
    *stride = 40;
    return EFI_SUCCESS;
  });
  Fetch f;
  ASSERT_EQ(f.run(), EFI_SUCCESS);
  EXPECT_EQ(pool_sizes_asked(fw), (std::vector<u64>{1280, 2320}));
  EXPECT_EQ(f.map_size, 120u);
  EXPECT_EQ(f.allocated, 2320u);
  EXPECT_EQ(fw.pool().size(), 1u);
}

}  // namespace
