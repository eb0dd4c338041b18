// The fake protocols, where a mistake would hide a fault of the stub: pool
// handed out by QueryMode counts as the caller's, file reads honour their
// limits, and each member records and scripts its calls.
#include "tests/unit/uefi/fake/fake_protocols.hpp"

#include <gtest/gtest.h>

#include "uefi/firmware/efi_guids.hpp"

using namespace stub;

namespace {

using namespace fake;

// Checks the fakes by calling them through their protocol records, as boot code would. Each test
// makes a FakeFirmware first, because the members record their calls in the live one, then sets up
// a fake, calls its members and compares outputs, fake state and call counts. Some tests cover
// normal work, others the switches that make a fake misbehave. Outputs often start from a value
// the call should not produce, so that a write, or the lack of one, can be seen.
TEST(FakeGop, QueryModeHandsOutPoolAndSetModeSwitches) {
  FakeFirmware fw;
  FakeGop gop({gop_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor),
               gop_mode(1024, 768, PixelBitMask, {0xff0000, 0xff00, 0xff, 0}, 1088)},
              0);
  EFI_HANDLE h = fw.add_handle();
  fw.install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
  void* iface = nullptr;
  // Going through HandleProtocol shows that the fake's own address works as the installed
  // interface.
  ASSERT_EQ(fw.table()->BootServices->HandleProtocol(h, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &iface),
            EFI_SUCCESS);
  auto* protocol = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(iface);
  EXPECT_EQ(protocol->Mode->MaxMode, 2u);
  EXPECT_EQ(protocol->Mode->Info->HorizontalResolution, 800u);

  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(protocol->QueryMode(protocol, 1, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  EXPECT_EQ(info->PixelsPerScanLine, 1088u);
  ASSERT_EQ(fw.pool().size(), 1u);  // the caller must free it
  // The fake takes the block from the pool directly, so the pool holds it although no AllocatePool
  // call is recorded.
  EXPECT_EQ(fw.count(Service::AllocatePool), 0u);
  fw.table()->BootServices->FreePool(info);
  EXPECT_TRUE(fw.pool().empty());
  // With two modes, 2 is the first number past the end.
  EXPECT_EQ(protocol->QueryMode(protocol, 2, &size, &info), EFI_INVALID_PARAMETER);

  ASSERT_EQ(protocol->SetMode(protocol, 1), EFI_SUCCESS);
  EXPECT_EQ(protocol->Mode->Mode, 1u);
  EXPECT_EQ(protocol->Mode->Info->VerticalResolution, 768u);
  fw.answer(Service::SetMode, {EFI_DEVICE_ERROR});
  EXPECT_EQ(protocol->SetMode(protocol, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(protocol->Mode->Mode, 1u);  // a scripted failure changes nothing
}

TEST(FakeFileSystem, OpenReadInfoClose) {
  FakeFirmware fw;
  FakeFileSystem fs;
  fs.files[u"boot\\x.dtb"] = std::vector<u8>(10000, 0x5a);
  // Less than the file's 10000 bytes, so a single Read cannot deliver it all.
  fs.read_limit = 4096;
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(fs.protocol.OpenVolume(&fs.protocol, &root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* file = nullptr;
  // A failed Open creates no handle, which the count of two open files below relies on.
  EXPECT_EQ(root->Open(root, &file, u"missing", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  ASSERT_EQ(root->Open(root, &file, u"boot\\x.dtb", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

  // GetInfo writes the name straight after the fixed record, where `name` lies; 256 units leave
  // ample room for it.
  struct {
    EFI_FILE_INFO fixed;
    CHAR16 name[256];
  } record;
  UINTN info_size = sizeof(record);
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &record), EFI_SUCCESS);
  EXPECT_EQ(record.fixed.FileSize, 10000u);
  EXPECT_EQ(std::u16string(record.name), u"boot\\x.dtb");

  std::vector<u8> buffer(10000);
  std::vector<UINTN> counts;
  // `want` goes in as the room left and comes back as the bytes delivered. The loop ends because
  // each read before the end of the file delivers at least one byte.
  for (UINTN done = 0; done < buffer.size();) {
    UINTN want = buffer.size() - done;
    ASSERT_EQ(file->Read(file, &want, buffer.data() + done), EFI_SUCCESS);
    counts.push_back(want);
    done += want;
  }
  EXPECT_EQ(counts, (std::vector<UINTN>{4096, 4096, 1808}));
  // Starts at 5 so that the 0 must have been written by the call: the end of the file is a success
  // with no bytes.
  UINTN at_end = 5;
  EXPECT_EQ(file->Read(file, &at_end, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(at_end, 0u);
  // The root and the one file opened from it.
  EXPECT_EQ(fs.open_files(), 2u);
  file->Close(file);
  root->Close(root);
  EXPECT_EQ(fs.open_files(), 0u);
  // Three reads for the data and one at the end of the file.
  EXPECT_EQ(fw.count(Service::FileRead), 4u);
}

TEST(FakeLoadFile2, SizeProbeThenLoad) {
  FakeFirmware fw;
  FakeLoadFile2 lf({1, 2, 3, 4, 5});
  UINTN size = 0;
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, nullptr, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u);
  u8 buffer[5] = {};
  // `size` still holds the 5 from the probe and now serves as the buffer's room.
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, nullptr, 0, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[4], 5);
}

TEST(FakeRng, RawAndDefaultAlgorithms) {
  FakeFirmware fw;
  FakeRng rng;
  rng.raw_supported = false;
  u8 bytes[4] = {};
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &EFI_RNG_ALGORITHM_RAW, 4, bytes), EFI_UNSUPPORTED);
  // The refused raw request used up no counter values, so these bytes still start at 1.
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, nullptr, 4, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 4);
  // Compares addresses, not GUID values, and includes the refused request.
  EXPECT_EQ(rng.algorithms, (std::vector<const EFI_GUID*>{&EFI_RNG_ALGORITHM_RAW, nullptr}));
}

TEST(FakePciIo, ConfigSpaceAndLocation) {
  FakeFirmware fw;
  FakePciIo bridge(1, 0x0604, 0x0007);
  u16 value = 0;
  EXPECT_EQ(bridge.protocol.Pci.Read(&bridge.protocol, EfiPciIoWidthUint16, 0x0a, 1, &value), EFI_SUCCESS);
  // The bytes 0x04 and 0x06 at 0x0a and 0x0b read back as one little-endian value.
  EXPECT_EQ(value, 0x0604);
  u16 command = 0x0003;
  EXPECT_EQ(bridge.protocol.Pci.Write(&bridge.protocol, EfiPciIoWidthUint16, 0x04, 1, &command),
            EFI_SUCCESS);
  EXPECT_EQ(bridge.config16(0x04), 0x0003);
  UINTN segment = 9, bus = 9, device = 9, function = 9;
  EXPECT_EQ(bridge.protocol.GetLocation(&bridge.protocol, &segment, &bus, &device, &function),
            EFI_SUCCESS);
  EXPECT_EQ(bus, 1u);
  // Two bytes at 0xff would end at 0x101, past the 0x100 bytes of the space.
  EXPECT_EQ(bridge.protocol.Pci.Read(&bridge.protocol, EfiPciIoWidthUint16, 0xff, 1, &value),
            EFI_INVALID_PARAMETER);
}

TEST(FakeTcg2, AnswersPerFormat) {
  FakeFirmware fw;
  FakeTcg2 tcg;
  tcg.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {EFI_SUCCESS, 0x1000, 0x1040, 0};
  EFI_PHYSICAL_ADDRESS location = 7, last = 7;
  BOOLEAN truncated = 7;
  EXPECT_EQ(tcg.protocol.GetEventLog(&tcg.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last,
                                     &truncated),
            EFI_INVALID_PARAMETER);
  // Still the starting 7: a format without an entry writes no output.
  EXPECT_EQ(location, 7u);
  EXPECT_EQ(tcg.protocol.GetEventLog(&tcg.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location,
                                     &last, &truncated),
            EFI_SUCCESS);
  EXPECT_EQ(last, 0x1040u);
  // The refused call is counted as well, since recording comes before the lookup.
  EXPECT_EQ(fw.count(Service::GetEventLog), 2u);
}

TEST(FakeGop, UndescribedModesAndShortInformation) {
  FakeFirmware fw;
  FakeGop gop({gop_mode(800, 600, PixelBltOnly), gop_mode(640, 480, PixelBitMask)}, 0);
  gop.undescribed_modes = {1};
  // Only the reported size shrinks; the block handed out still holds the whole record.
  gop.info_size = 8;
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  EXPECT_EQ(gop.protocol.QueryMode(&gop.protocol, 1, &size, &info), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.pool().empty()) << "a refused query hands out nothing";
  ASSERT_EQ(gop.protocol.QueryMode(&gop.protocol, 0, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(size, 8u);
  fw.table()->BootServices->FreePool(info);
}

TEST(FakeFileSystem, MisbehavingReadsAndInfo) {
  FakeFirmware fw;
  FakeFileSystem fs;
  fs.files[u"a"] = std::vector<u8>(100, 1);
  // Above 32 bits with a low half of 5, so a size cut to 32 bits would show as 5. The real
  // contents are 100 bytes.
  fs.info_sizes[u"a"] = 0x100000005ull;
  EFI_FILE_PROTOCOL* root = nullptr;
  ASSERT_EQ(fs.protocol.OpenVolume(&fs.protocol, &root), EFI_SUCCESS);
  EFI_FILE_PROTOCOL* file = nullptr;
  ASSERT_EQ(root->Open(root, &file, u"a", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  struct {
    EFI_FILE_INFO fixed;
    CHAR16 name[256];
  } record;
  UINTN info_size = sizeof(record);
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &record), EFI_SUCCESS);
  EXPECT_EQ(record.fixed.FileSize, 0x100000005ull);

  std::vector<u8> buffer(100, 0);
  fs.read_overstates = 3;
  UINTN want = 10;
  ASSERT_EQ(file->Read(file, &want, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(want, 13u) << "reports 3 more";
  // The buffer starts as zeros and the file is all ones, so a zero here proves that the eleventh
  // byte was not copied.
  EXPECT_EQ(buffer[10], 0) << "but delivers only what was asked";
  fs.read_overstates = 0;
  fs.reads_nothing = true;
  want = 10;
  // Reads into the untouched part of the buffer, so a stray copy would show at index 10.
  ASSERT_EQ(file->Read(file, &want, buffer.data() + 10), EFI_SUCCESS);
  EXPECT_EQ(want, 0u);
  EXPECT_EQ(buffer[10], 0);
}

TEST(FakeLoadFile2, MisbehavingSizes) {
  FakeFirmware fw;
  FakeLoadFile2 lf({1, 2, 3, 4, 5});
  lf.probe_status = EFI_SUCCESS;
  lf.probe_size = 3;
  // Besides replacing the reported size, this lets a load into too small a buffer succeed.
  lf.loaded_size = 9;
  UINTN size = 0;
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, nullptr, 0, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  u8 buffer[5] = {};
  // `size` is 3 from the probe, so only 3 of the 5 bytes are copied, yet the call reports 9.
  EXPECT_EQ(lf.protocol.LoadFile(&lf.protocol, nullptr, 0, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buffer[2], 3);
  EXPECT_EQ(buffer[3], 0) << "copies no more than the buffer holds";
}

}  // namespace
