// The "dtb=" loader against a fake volume: the search in the raw load
// options, the names it opens, one block that grows by claim, copy and
// release, the limits, and every failure with what it leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/uefi/fake/fake_firmware.hpp"
#include "tests/unit/uefi/fake/fake_protocols.hpp"
#include "uefi/firmware/efi_guids.hpp"
#include "uefi/loaders/option_files.hpp"

using namespace stub;

namespace {

using fake::FakeFileSystem;
using fake::FakeFirmware;
using fake::Service;

// The highest 32-bit address. Given as both soft and hard limit it leaves the claim unrestricted
// within 32 bits.
constexpr u32 no_limit = 0xffffffff;
// Put into the out-places before a call, so that a written 0 can be told from a place the loader
// never wrote.
constexpr u32 untouched = 0xdeadbeef;
constexpr u32 mib = 1024 * 1024;

// Content that gives away misplaced bytes. The factor 7 is odd, so 256 neighbouring bytes all
// differ, and the i >> 8 term shifts each following run of 256: with seed 1, byte 0 is 1, byte 1
// is 8 and byte 256 is 2. The sequence starts over after 65536 bytes.
std::vector<u8> pattern(u32 size, u8 seed) {
  std::vector<u8> bytes(size);
  for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Rounds up to whole 4 KiB pages: 0 gives 0, 4096 gives 1, 4097 gives 2. The sum wraps for sizes
// above 0xfffff000, far beyond what the tests here pass.
u32 pages_for(u32 bytes) { return (bytes + 4095) / 4096; }

// The console text ends its lines with CR LF; dropping the CRs lets expectations be written with a
// plain line feed.
std::string without_cr(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

// A fake firmware whose loaded image comes from a volume holding `fs`.
struct DtbLoad : ::testing::Test {
  FakeFirmware fw;
  FakeFileSystem fs;
  EFI_HANDLE device = nullptr;
  // Both out-places keep their values from one load to the next, so a test that runs several loads
  // and wants to see a fresh write has to reset them itself.
  u32 address = untouched;
  u32 size = untouched;
  std::vector<std::u16string> opened;  // every name handed to Open, in order
  std::vector<u64> claim_limits;       // the limit of every AllocatePages

  // Builds the path the loader follows: loaded image, its device handle, the file system protocol
  // on that handle, then the volume. The two hooks record arguments that are reached through
  // pointers, which the call log alone would keep only as addresses.
  DtbLoad() {
    fw.add_ram(16 * mib);
    device = fw.add_handle();
    fw.install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    fw.loaded_image().DeviceHandle = device;
    // The call is already in the log when the hook runs, so back() is the Open in progress. Its
    // name is copied at once and no longer depends on the loader's buffer.
    fw.before(Service::FileOpen, [this] {
      opened.emplace_back(reinterpret_cast<const char16_t*>(
          static_cast<uintptr_t>(fw.calls().back().args[2])));
    });
    // The fourth argument of AllocatePages is both input and output: it holds the limit going in
    // and the claimed address coming out. The limit must therefore be read before the service
    // answers.
    fw.before(Service::AllocatePages, [this] {
      claim_limits.push_back(
          *reinterpret_cast<const u64*>(static_cast<uintptr_t>(fw.calls().back().args[3])));
    });
  }

  EFI_STATUS load(std::u16string_view options, u32 soft = no_limit, u32 hard = no_limit) {
    fw.set_load_options(options);
    return stub::load_option_files(&fw.loaded_image(), u"dtb=", 8, soft, hard, &address, &size);
  }

  // Reads the loaded bytes straight from the 32-bit address, so it is valid only after a
  // successful load and before the pages are freed. The result is a copy.
  std::vector<u8> block() const {
    const u8* p = reinterpret_cast<const u8*>(static_cast<uintptr_t>(address));
    return std::vector<u8>(p, p + size);
  }

  // Nothing left open or allocated but the block the caller now owns.
  void expect_only_block_left(u32 total) {
    EXPECT_EQ(fs.open_files(), 0u) << "a file or the root left open";
    EXPECT_TRUE(fw.pool().empty());
    // With no bytes loaded there must be no block at all, not an empty one.
    if (total == 0) {
      EXPECT_TRUE(fw.pages().empty());
      return;
    }
    // Stops before the index below can run past an empty list. A fatal assertion here leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(fw.pages().size(), 1u);
    EXPECT_EQ(fw.pages()[0].address, address);
    // The block has to be exactly as large as the total needs; a superseded smaller block still
    // allocated would already have failed the count above.
    EXPECT_EQ(fw.pages()[0].pages, pages_for(total));
    EXPECT_EQ(fw.pages()[0].type, EfiLoaderData);
  }
};

TEST_F(DtbLoad, NothingToLoad) {
  struct Row {
    const char* label;
    std::u16string options;
    // Overrides the byte size reported for the options, so it can disagree with the text.
    std::optional<u32> size_bytes;
  };
  // The sizes are in bytes, two to a unit. 9 bytes hold the four units of "dtb=" and half of the
  // "a", and 20 bytes hold the ten units of "quiet dtb=". In both rows the option ends up at the
  // very end with no name behind it, which counts as nothing to load.
  const std::vector<Row> rows = {
      {"no options", u"", std::nullopt},
      {"other options", u"console=ttyAMA0 root=/dev/vda", std::nullopt},
      {"option at the very end", u"quiet dtb=", std::nullopt},
      {"odd size cuts the unit behind the option", u"dtb=a", 9},
      {"size counts fewer units than the text has", u"quiet dtb=a", 20},
      {"upper case is another option", u"DTB=a", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    fw.set_load_options(r.options, r.size_bytes);
    // Reset for each row, so the zeros expected below must have been written by this very call.
    address = size = untouched;
    ASSERT_EQ(stub::load_option_files(&fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, &address,
                                      &size),
              EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
  }
  // A null LoadOptions with a size is read as no options at all.
  fw.loaded_image().LoadOptions = nullptr;
  fw.loaded_image().LoadOptionsSize = 64;
  EXPECT_EQ(stub::load_option_files(&fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, &address,
                                    &size),
            EFI_SUCCESS);
  // These counts span all the rows and the null case: the volume is not even looked up until an
  // option with something behind it is found.
  EXPECT_EQ(fw.count(Service::HandleProtocol), 0u);
  EXPECT_EQ(fw.count(Service::OpenVolume), 0u);
  EXPECT_EQ(fw.console_utf8(), "");
}

// The options and the file are valid, so the null out-place is the sole reason for the refusal.
// The place that was given must stay unwritten too.
TEST_F(DtbLoad, MissingOutPlaceIsRefusedWithoutFirmwareCalls) {
  fw.set_load_options(u"dtb=a");
  fs.files[u"a"] = pattern(10, 1);
  size_t before = fw.calls().size();
  EXPECT_EQ(stub::load_option_files(&fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, nullptr,
                                    &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(stub::load_option_files(&fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, &address,
                                    nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.calls().size(), before);
  EXPECT_EQ(size, untouched);
  EXPECT_EQ(address, untouched);
}

// The names opened for a line of load options; every file exists, holding
// one byte.
TEST(DtbNames, NamesAsOpened) {
  struct Row {
    const char* label;
    std::u16string options;
    // Serves twice: these files are created for the row, and this is the exact order of Open calls
    // expected.
    std::vector<std::u16string> names;
  };
  // 45 units longer than the longest name that is opened, so the remainder has to be passed over
  // before the next option is found.
  const std::u16string long_name(300, u'n');
  // A name ends at a blank, a line feed, a NUL, the end of the units or after 255 units. In the
  // last row the 255th "n" is followed directly by "dtb=b"; consuming one unit more would leave
  // "tb=b", and the second file would be missed. The NUL row gives its length, 7, because a string
  // built from the bare literal would stop at the NUL.
  const std::vector<Row> rows = {
      {"leading slash skipped, inner one turned", u"dtb=/boot/x.dtb", {u"boot\\x.dtb"}},
      {"leading separators of both kinds", u"dtb=\\/\\a", {u"a"}},
      {"doubled inner separators kept", u"dtb=a//b\\\\c", {u"a\\\\b\\\\c"}},
      {"inside a word", u"xdtb=a", {u"a"}},
      {"blank ends the name", u"dtb=a b", {u"a"}},
      {"line feed ends the name", u"dtb=a\nb", {u"a"}},
      {"NUL ends the name", std::u16string(u"dtb=a\0b", 7), {u"a"}},
      {"units running out end the name", u"x dtb=abc", {u"abc"}},
      {"a blank right behind the option: empty name", u"dtb= a", {u""}},
      {"two in order", u"dtb=a dtb=b", {u"a", u"b"}},
      {"back to back without a blank", u"dtb=adtb=b", {u"adtb=b"}},
      {"cut at 255 units, the rest searched on", u"dtb=" + long_name + u" dtb=b",
       {std::u16string(255, u'n'), u"b"}},
      {"the unit after 255 is not consumed", u"dtb=" + std::u16string(255, u'n') + u"dtb=b",
       {std::u16string(255, u'n'), u"b"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // A new firmware for each row keeps the call counts and the open files of one row out of the
    // next.
    FakeFirmware fw;
    fw.add_ram(mib);
    FakeFileSystem fs;
    for (const std::u16string& name : r.names) fs.files[name] = {0x42};
    EFI_HANDLE device = fw.add_handle();
    fw.install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    fw.loaded_image().DeviceHandle = device;
    std::vector<std::u16string> opened;
    fw.before(Service::FileOpen, [&] {
      opened.emplace_back(reinterpret_cast<const char16_t*>(
          static_cast<uintptr_t>(fw.calls().back().args[2])));
    });
    fw.set_load_options(r.options);
    u32 address = untouched, size = untouched;
    ASSERT_EQ(stub::load_option_files(&fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, &address,
                                      &size),
              EFI_SUCCESS);
    EXPECT_EQ(opened, r.names);
    // Each file holds one byte, so the total size equals the number of names.
    EXPECT_EQ(size, r.names.size());
    EXPECT_EQ(fw.count(Service::OpenVolume), 1u) << "the volume is opened once";
    EXPECT_EQ(fs.open_files(), 0u);
    // Every Open asks for reading only, with no attributes.
    for (const fake::Call& c : fw.calls_to(Service::FileOpen)) {
      EXPECT_EQ(c.args[3], EFI_FILE_MODE_READ);
      EXPECT_EQ(c.args[4], 0u);
    }
  }
}

TEST_F(DtbLoad, OneFileOfEachSize) {
  struct Row {
    u32 size;
    u32 read_limit;  // 0: the file system delivers all at once
  };
  // The sizes sit on both sides of a page boundary. The rows with a read limit force short reads:
  // 4097 bytes in steps of 1000 take five reads, asking for 4097, 3097, 2097, 1097 and 97 bytes.
  for (Row r : {Row{0, 0}, Row{1, 0}, Row{4095, 0}, Row{4096, 0}, Row{4097, 0},
                Row{3 * mib + 5, 0}, Row{4097, 1000}, Row{3 * mib + 5, 1 * mib}}) {
    SCOPED_TRACE(testing::Message() << r.size << " bytes, reads of " << r.read_limit);
    FakeFirmware& f = fw;
    fs.files[u"f.dtb"] = pattern(r.size, static_cast<u8>(r.size));
    fs.read_limit = r.read_limit;
    // The fixture lives through all rows, so calls are counted as differences from here.
    size_t claims_before = f.count(Service::AllocatePages);
    size_t reads_before = f.count(Service::FileRead);
    ASSERT_EQ(load(u"dtb=f.dtb"), EFI_SUCCESS);
    EXPECT_EQ(size, r.size);
    expect_only_block_left(r.size);
    if (r.size == 0) {
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(f.count(Service::AllocatePages), claims_before) << "an empty file claims nothing";
      EXPECT_EQ(f.count(Service::FileRead), reads_before) << "an empty file is not read";
    } else {
      EXPECT_EQ(block(), fs.files[u"f.dtb"]);
      EXPECT_EQ(f.count(Service::AllocatePages), claims_before + 1);
      // Each Read asks for all the bytes still left, at the position reached.
      std::vector<fake::Call> reads = f.calls_to(Service::FileRead);
      reads.erase(reads.begin(), reads.begin() + reads_before);
      u32 per_read = r.read_limit ? r.read_limit : r.size;
      // Rounded up, so a partial last read counts: 3 MiB + 5 bytes in steps of 1 MiB make four
      // reads, the last one for 5 bytes. It is fatal because the loop below relies on the count.
      ASSERT_EQ(reads.size(), (r.size + per_read - 1) / per_read);
      for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].args[2], r.size - i * per_read);
        // Checks the destination itself. The test pattern repeats every 64 KiB, so a chunk
        // misplaced by a whole MiB would not show in the contents.
        EXPECT_EQ(reads[i].args[3], address + i * per_read);
      }
      // The next row expects to find its own block as the only one.
      f.table()->BootServices->FreePages(address, pages_for(r.size));
    }
  }
}

TEST_F(DtbLoad, TwoFilesBackToBackInOneBlock) {
  struct Row {
    u32 first, second;
    u32 claims;  // the block grows only across a 4 KiB boundary
  };
  // 4000 + 96 fills the first page exactly and needs no new claim, while 4000 + 97 is 4097 bytes
  // and needs a second page. An empty first file claims nothing, so with 0 + 10 the first claim
  // comes with the second file.
  for (Row r : {Row{100, 200, 1}, Row{4000, 96, 1}, Row{4000, 97, 2}, Row{4096, 0, 1},
                Row{0, 10, 1}, Row{0, 0, 0}, Row{4096, 1, 2}, Row{1, 2 * mib, 2}}) {
    SCOPED_TRACE(testing::Message() << r.first << " + " << r.second);
    fs.files[u"a"] = pattern(r.first, 1);
    fs.files[u"b"] = pattern(r.second, 2);
    size_t claims_before = fw.count(Service::AllocatePages);
    // Taken after the previous row's own FreePages below, which therefore does not count as a
    // release by the loader.
    size_t frees_before = fw.count(Service::FreePages);
    ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
    u32 total = r.first + r.second;
    EXPECT_EQ(size, total);
    EXPECT_EQ(fw.count(Service::AllocatePages) - claims_before, r.claims);
    EXPECT_EQ(fw.count(Service::FreePages) - frees_before, r.claims > 1 ? 1u : 0u)
        << "the old block is released after the copy";
    expect_only_block_left(total);
    if (total != 0) {
      // The second file starts right at byte r.first, with no padding up to a page or any other
      // boundary.
      std::vector<u8> expected = fs.files[u"a"];
      expected.insert(expected.end(), fs.files[u"b"].begin(), fs.files[u"b"].end());
      EXPECT_EQ(block(), expected);
      fw.table()->BootServices->FreePages(address, pages_for(total));
    } else {
      EXPECT_EQ(address, 0u);
    }
  }
}

// The running totals of 3000, 6000 and 11000 bytes need 1, 2 and 3 pages, so each file brings a
// claim and the last two also a copy and a release. The bytes of the first file are moved twice
// and must survive both moves.
TEST_F(DtbLoad, ThreeFilesGrowTwice) {
  fs.files[u"a"] = pattern(3000, 1);
  fs.files[u"b"] = pattern(3000, 2);
  fs.files[u"c"] = pattern(5000, 3);
  ASSERT_EQ(load(u"dtb=a dtb=b dtb=c"), EFI_SUCCESS);
  EXPECT_EQ(fw.count(Service::AllocatePages), 3u);
  EXPECT_EQ(fw.count(Service::FreePages), 2u);
  std::vector<u8> expected = fs.files[u"a"];
  for (const char16_t* n : {u"b", u"c"})
    expected.insert(expected.end(), fs.files[n].begin(), fs.files[n].end());
  EXPECT_EQ(block(), expected);
  expect_only_block_left(11000);
}

TEST_F(DtbLoad, FailingClosesChangeNothing) {
  fs.files[u"a"] = pattern(5000, 1);
  fs.files[u"b"] = pattern(7, 2);
  // One failure for each Close expected: two files and the root.
  fw.answer(Service::FileClose, {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR});
  ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
  EXPECT_EQ(size, 5007u);
  EXPECT_EQ(fw.count(Service::FileClose), 3u) << "both files and the root";
  EXPECT_EQ(fw.console_utf8(), "");
}

TEST_F(DtbLoad, ClaimLimits) {
  struct Row {
    const char* label;
    u32 soft, hard;
    std::vector<EFI_STATUS> answers;  // of AllocatePages
    EFI_STATUS result;
    std::vector<u64> limits;
  };
  // Only EFI_OUT_OF_RESOURCES leads from the soft to the hard limit; another error ends the load
  // at once. A soft limit above the hard one is never tried: with 0xffffffff over 0xbfffffff the
  // single claim uses 0xbfffffff.
  const std::vector<Row> rows = {
      {"same limit: one claim", no_limit, no_limit, {}, EFI_SUCCESS, {0xffffffff}},
      {"soft below hard: soft first", 0xbfffffff, no_limit, {}, EFI_SUCCESS, {0xbfffffff}},
      {"soft exhausted: hard next", 0xbfffffff, no_limit, {EFI_OUT_OF_RESOURCES}, EFI_SUCCESS,
       {0xbfffffff, 0xffffffff}},
      {"soft not found: no second try", 0xbfffffff, no_limit, {EFI_NOT_FOUND}, EFI_NOT_FOUND,
       {0xbfffffff}},
      {"both exhausted", 0xbfffffff, no_limit, {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
       EFI_OUT_OF_RESOURCES, {0xbfffffff, 0xffffffff}},
      {"soft above hard: hard only", no_limit, 0xbfffffff, {EFI_OUT_OF_RESOURCES},
       EFI_OUT_OF_RESOURCES, {0xbfffffff}},
  };
  fs.files[u"a"] = pattern(100, 1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The hook keeps appending across rows, so the list starts empty for each comparison.
    claim_limits.clear();
    fw.answer(Service::AllocatePages, r.answers);
    EXPECT_EQ(load(u"dtb=a", r.soft, r.hard), r.result);
    EXPECT_EQ(claim_limits, r.limits);
    for (const fake::Call& c : fw.calls_to(Service::AllocatePages)) {
      // With this allocation type the address passed in is an upper bound, which is what makes the
      // recorded limits meaningful.
      EXPECT_EQ(c.args[0], AllocateMaxAddress);
      EXPECT_EQ(c.args[1], EfiLoaderData);
    }
    if (r.result == EFI_SUCCESS) {
      EXPECT_EQ(block(), fs.files[u"a"]);
      fw.table()->BootServices->FreePages(address, 1);
    }
    EXPECT_TRUE(fw.pages().empty());
  }
}

// Every failure: its status, its one message, and nothing left behind (no
// pages, no pool, every file and the root closed, the out-places untouched).
TEST(DtbFailures, UnwindCompletely) {
  struct Row {
    const char* label;
    std::u16string options;
    // Runs after the standard setup and before the load, so it can replace parts of that setup as
    // well as script failing calls.
    std::function<void(FakeFirmware&, FakeFileSystem&)> script;
    EFI_STATUS status;
    const char* message;
  };
  using F = FakeFirmware&;
  using S = FakeFileSystem&;
  // The size rows aim at 32-bit arithmetic. 0x100000000 + 10 cut to 32 bits would be a harmless
  // looking 10. In the last row 3000 bytes plus the second size make 0xfffff001, and rounding that
  // up to pages reaches 0x100000000. A read that delivers nothing is an error, since repeating it
  // would make no progress; the file with 3000 bytes and a stated 5000 ends the same way.
  const std::vector<Row> rows = {
      {"no file system on the device", u"dtb=a",
       [](F fw, S) { fw.loaded_image().DeviceHandle = fw.add_handle(); }, EFI_UNSUPPORTED,
       "ERROR: Failed to handle fs_proto"},
      {"volume does not open", u"dtb=a",
       [](F fw, S) { fw.answer(Service::OpenVolume, {EFI_DEVICE_ERROR}); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to open volume"},
      {"first file missing", u"dtb=missing", [](F, S) {}, EFI_NOT_FOUND,
       "ERROR: Failed to open file: missing"},
      {"second file missing", u"dtb=a dtb=missing", [](F, S) {}, EFI_NOT_FOUND,
       "ERROR: Failed to open file: missing"},
      {"info of the first file", u"dtb=a",
       [](F fw, S) { fw.answer(Service::FileGetInfo, {EFI_DEVICE_ERROR}); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to get file info"},
      {"info of the second file", u"dtb=a dtb=b",
       [](F fw, S) { fw.fail_call(Service::FileGetInfo, 2, EFI_BUFFER_TOO_SMALL); },
       EFI_BUFFER_TOO_SMALL, "ERROR: Failed to get file info"},
      {"first claim", u"dtb=a",
       [](F fw, S) { fw.answer(Service::AllocatePages, {EFI_OUT_OF_RESOURCES}); },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
      {"claim to grow", u"dtb=a dtb=big",
       [](F fw, S) { fw.fail_call(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
      {"first read", u"dtb=a",
       [](F fw, S) { fw.answer(Service::FileRead, {EFI_DEVICE_ERROR}); }, EFI_DEVICE_ERROR,
       "ERROR: Failed to read file"},
      {"a later read of a grown block", u"dtb=a dtb=big",
       [](F fw, S fs) {
         // File "a" takes one read and "big", 12288 bytes, takes three. The third read overall is
         // thus the second of "big", after the block has grown and is partly filled.
         fs.read_limit = 4096;
         fw.fail_call(Service::FileRead, 3, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file"},
      {"a read that delivers nothing", u"dtb=a", [](F, S fs) { fs.reads_nothing = true; },
       EFI_LOAD_ERROR, "ERROR: Failed to read file"},
      {"a file shorter than its info says", u"dtb=a",
       [](F, S fs) { fs.info_sizes[u"a"] = 5000; }, EFI_LOAD_ERROR,
       "ERROR: Failed to read file"},
      {"a read that reports more than it was asked", u"dtb=a",
       [](F, S fs) { fs.read_overstates = 1; }, EFI_LOAD_ERROR, "ERROR: Failed to read file"},
      {"a file of 4 GiB and more", u"dtb=a",
       [](F, S fs) { fs.info_sizes[u"a"] = 0x100000000ull + 10; }, EFI_OUT_OF_RESOURCES,
       "ERROR: Failed to allocate memory for files"},
      {"a total that no 32-bit block holds", u"dtb=a dtb=b",
       [](F, S fs) { fs.info_sizes[u"b"] = 0xfffff000u - 3000 + 1; }, EFI_OUT_OF_RESOURCES,
       "ERROR: Failed to allocate memory for files"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    FakeFirmware fw;
    fw.add_ram(4 * mib);
    FakeFileSystem fs;
    fs.files[u"a"] = pattern(3000, 1);
    fs.files[u"b"] = pattern(10, 2);
    fs.files[u"big"] = pattern(3 * 4096, 3);
    EFI_HANDLE device = fw.add_handle();
    fw.install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs);
    fw.loaded_image().DeviceHandle = device;
    r.script(fw, fs);
    fw.set_load_options(r.options);
    u32 address = untouched, size = untouched;
    EXPECT_EQ(stub::load_option_files(&fw.loaded_image(), u"dtb=", 8, no_limit, no_limit, &address,
                                      &size),
              r.status);
    // Holds even for rows in which the first file was loaded in full: the result is handed out
    // only when the whole load succeeds.
    EXPECT_EQ(address, untouched);
    EXPECT_EQ(size, untouched);
    // Compares the whole console, so a second message on the way out would fail the row as well.
    EXPECT_EQ(without_cr(fw.console_utf8()), std::string("EFI stub: ") + r.message + "\n");
    EXPECT_TRUE(fw.pages().empty()) << "pages left behind";
    EXPECT_TRUE(fw.pool().empty());
    EXPECT_EQ(fs.open_files(), 0u) << "a file or the root left open";
    EXPECT_EQ(fw.config_table_count(), 0u);
  }
}

}  // namespace
