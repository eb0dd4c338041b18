// The values the stub's globals start from, as this build compiled them from
// the same source as the image, and the GUID table against the GUIDs'
// textual forms. Nothing here may create a FakeFirmware before the first
// test: that would reload the globals and hide a wrong initialiser.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "uefi/firmware/efi_guids.hpp"
#include "uefi/stub_globals.hpp"

using namespace stub;

namespace {

// "aabbccdd-eeff-0011-2233-445566778899" in the firmware's byte order.
std::vector<u8> guid_bytes(const std::string& text) {
  auto hex = [&](size_t at, size_t digits) { return std::stoull(text.substr(at, digits), nullptr, 16); };
  u32 a = static_cast<u32>(hex(0, 8));
  u16 b = static_cast<u16>(hex(9, 4));
  u16 c = static_cast<u16>(hex(14, 4));
  std::vector<u8> out = {u8(a), u8(a >> 8), u8(a >> 16), u8(a >> 24), u8(b), u8(b >> 8), u8(c), u8(c >> 8)};
  out.push_back(static_cast<u8>(hex(19, 2)));
  out.push_back(static_cast<u8>(hex(21, 2)));
  for (size_t i = 0; i < 6; ++i) out.push_back(static_cast<u8>(hex(24 + 2 * i, 2)));
  return out;
}

std::vector<u8> bytes_of(const EFI_GUID& guid) {
  const u8* p = reinterpret_cast<const u8*>(&guid);
  return std::vector<u8>(p, p + sizeof(guid));
}

TEST(StubGlobals, StoredValues) {
  EXPECT_EQ(runtime_va_start, 0x20000000u);
  EXPECT_EQ(system_table, nullptr);
  EXPECT_EQ(runtime_identity_map, 0);
  GraphicsRequest zero{};
  EXPECT_EQ(memcmp(&graphics_request, &zero, sizeof(zero)), 0);
  EXPECT_EQ(bytes_of(cpu_snapshot_table_guid),
            (std::vector<u8>{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02, 0x07,
                             0xa9, 0x43, 0xe5, 0x50, 0xd2}));
  EXPECT_EQ(bytes_of(framebuffer_table_guid),
            (std::vector<u8>{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e, 0x4a,
                             0xb5, 0x02, 0x37, 0x1d, 0x95}));
  EXPECT_EQ(cpu_snapshot, nullptr);
  EXPECT_EQ(log_threshold, 7);
  EXPECT_EQ(kaslr_disabled, 1);
  EXPECT_EQ(sp_attribute_ignored, 0);
  EXPECT_EQ(initrd_disabled, 0);
  EXPECT_EQ(chunked_reads_disabled, 0);
  EXPECT_EQ(virtual_map_disabled, 0);
  EXPECT_EQ(pci_quiesce_enabled, 0);
}

TEST(GuidTable, MatchesTheTextualForms) {
  struct Row {
    const char* name;
    const EFI_GUID& guid;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"loaded image", EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
      {"graphics output", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
      {"console out device", EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
      {"simple file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
      {"file info", EFI_FILE_INFO_ID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
      {"load file 2", EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
      {"rng", EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
      {"rng raw", EFI_RNG_ALGORITHM_RAW, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
      {"pci io", EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
      {"tcg2", EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
      {"properties table", EFI_PROPERTIES_TABLE_GUID, "880aaca3-4adc-4a04-9079-b747340825e5"},
      {"rt properties table", EFI_RT_PROPERTIES_TABLE_GUID, "eb66918a-7eef-402a-842e-931d21c38ae9"},
      {"dtb table", EFI_DTB_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
      {"tcg2 final events", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
      {"global variable", EFI_GLOBAL_VARIABLE, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {"mok vendor", mok_vendor_guid, "605dab50-e046-4300-abb6-3dd810dd8b23"},
      {"rng seed table", rng_seed_table_guid, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
      {"event log copy", event_log_copy_guid, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
      {"reservation list", reservation_list_guid, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"},
      {"initrd media", TAVIK_EFI_INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
      {"cpu snapshot", cpu_snapshot_table_guid, "ef79e4aa-3c3d-4989-b902-07a943e550d2"},
      {"framebuffer", framebuffer_table_guid, "e03fc20a-85dc-406e-b90e-4ab502371d95"},
  };
  for (const Row& r : rows) EXPECT_EQ(bytes_of(r.guid), guid_bytes(r.text)) << r.name;
  // The initrd media GUID in the byte order its device path stores.
  EXPECT_EQ(bytes_of(TAVIK_EFI_INITRD_MEDIA_GUID),
            (std::vector<u8>{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca,
                             0x55, 0x52, 0x31, 0xcc, 0x68}));
}

TEST(GuidTable, ComparisonSeesEveryByte) {
  EFI_GUID other = EFI_DTB_TABLE_GUID;
  EXPECT_TRUE(other == EFI_DTB_TABLE_GUID);
  for (size_t i = 0; i < sizeof(other); ++i) {
    EFI_GUID changed = other;
    reinterpret_cast<u8*>(&changed)[i] ^= 1;
    EXPECT_FALSE(changed == EFI_DTB_TABLE_GUID) << "byte " << i;
  }
}

}  // namespace
