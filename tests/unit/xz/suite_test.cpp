// Every file of the peer suite, with what this decoder's rules make of it:
// only check types None and CRC32, only LZMA2 or ARM branch + LZMA2, the
// first stream only and nothing read behind its footer. A file that decodes
// must give the xz tool's output of its first stream.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

// One row drives one test: file is looked up under suite_dir(), the first character of message
// picks the branch the test takes, and why is just printed when an expectation fails.
struct SuiteCase {
  const char* file;
  const char* message;  // empty: decodes
  const char* why;
};

// The test looks at the first character and not at this pointer, so the name is there to make the
// rows that decode easy to tell apart.
const char* const ok = "";

// The order of the rows does not matter, since the coverage test compares sets. The names must
// stay distinct after test_name(), though: "a-b.xz" and "a_b.xz" would both become a_b_xz, and
// GoogleTest refuses two parameters with one name.
const SuiteCase suite_cases[] = {
    {"bad-0-backward_size.xz", corrupt_text, "Backward Size does not match the Index"},
    {"bad-0-empty-truncated.xz", corrupt_text, "ends inside the footer"},
    {"bad-0-footer_magic.xz", corrupt_text, "Footer Magic Bytes"},
    {"bad-0-header_magic.xz", bad_magic_text, "Header Magic Bytes"},
    {"bad-0-index-1.xz", corrupt_text, "Index of an empty stream is wrong"},
    {"bad-0-nonempty_index.xz", corrupt_text, "Index lists a block the stream does not have"},
    {"bad-0cat-alone.xz", ok, "the fault follows the first stream"},
    {"bad-0cat-header_magic.xz", ok, "the fault is in the second stream"},
    {"bad-0catpad-empty.xz", ok, "the odd padding follows the first stream"},
    {"bad-0pad-empty.xz", ok, "the odd padding follows the first stream"},
    {"bad-1-block_header-1.xz", corrupt_text, "header ends inside the Filter Flags"},
    {"bad-1-block_header-2.xz", corrupt_text, "sizes but no Filter Flags"},
    {"bad-1-block_header-3.xz", corrupt_text, "Block Header CRC32"},
    {"bad-1-block_header-4.xz", corrupt_text, "Compressed Size differs from the data"},
    {"bad-1-block_header-5.xz", corrupt_text, "Compressed Size 0"},
    {"bad-1-block_header-6.xz", corrupt_text, "damaged Block Header"},
    {"bad-1-check-crc32-2.xz", corrupt_text, "Check field"},
    {"bad-1-check-crc32.xz", corrupt_text, "Check field"},
    {"bad-1-check-crc64.xz", unsupported_text, "CRC64 is refused before its check"},
    {"bad-1-check-sha256.xz", unsupported_text, "SHA-256 is refused before its check"},
    {"bad-1-index-huge-uncomp.xz", corrupt_text, "Index sizes differ from the block"},
    {"bad-1-lzma2-1.xz", corrupt_text, "first chunk without dictionary reset"},
    {"bad-1-lzma2-10.xz", corrupt_text, "LZMA2 data run past the block"},
    {"bad-1-lzma2-11.xz", corrupt_text, "no end marker"},
    {"bad-1-lzma2-2.xz", corrupt_text, "LZMA2 fault"},
    {"bad-1-lzma2-3.xz", corrupt_text, "LZMA2 fault"},
    {"bad-1-lzma2-4.xz", corrupt_text, "LZMA2 fault"},
    {"bad-1-lzma2-5.xz", corrupt_text, "LZMA2 fault"},
    {"bad-1-lzma2-6.xz", corrupt_text, "LZMA2 fault"},
    {"bad-1-lzma2-7.xz", unsupported_text, "CRC64 stream (its fault lies further on)"},
    {"bad-1-lzma2-8.xz", unsupported_text, "CRC64 stream (its fault lies further on)"},
    {"bad-1-lzma2-9.xz", corrupt_text, "output beyond the Uncompressed Size"},
    {"bad-1-stream_flags-1.xz", corrupt_text, "footer flags differ from the header's"},
    {"bad-1-stream_flags-2.xz", corrupt_text, "Stream Header CRC32"},
    {"bad-1-stream_flags-3.xz", corrupt_text, "Stream Footer CRC32"},
    {"bad-1-vli-1.xz", corrupt_text, "multibyte integer with a zero last byte"},
    {"bad-1-vli-2.xz", corrupt_text, "multibyte integer of ten bytes"},
    {"bad-2-compressed_data_padding.xz", corrupt_text, "Block Padding not zero"},
    {"bad-2-index-1.xz", corrupt_text, "Unpadded Sizes in the Index"},
    {"bad-2-index-2.xz", corrupt_text, "Uncompressed Sizes in the Index"},
    {"bad-2-index-3.xz", corrupt_text, "Index Padding"},
    {"bad-2-index-4.xz", corrupt_text, "Index CRC32"},
    {"bad-2-index-5.xz", corrupt_text, "Index records"},
    {"bad-3-index-uncomp-overflow.xz", corrupt_text, "Index sums differ from the blocks"},
    {"good-0-empty.xz", ok, "no blocks"},
    {"good-0cat-empty.xz", ok, "first of two empty streams"},
    {"good-0catpad-empty.xz", ok, "first of two empty streams"},
    {"good-0pad-empty.xz", ok, "padding behind the stream"},
    {"good-1-3delta-lzma2.xz", unsupported_text, "CRC64 and delta filters"},
    {"good-1-arm64-lzma2-1.xz", unsupported_text, "ARM64 filter"},
    {"good-1-arm64-lzma2-2.xz", unsupported_text, "ARM64 filter"},
    {"good-1-block_header-1.xz", ok, "both sizes and extra Header Padding"},
    {"good-1-block_header-2.xz", ok, "Compressed Size"},
    {"good-1-block_header-3.xz", ok, "Uncompressed Size"},
    {"good-1-check-crc32.xz", ok, "CRC32"},
    {"good-1-check-crc64.xz", unsupported_text, "CRC64"},
    {"good-1-check-none.xz", ok, "no check"},
    {"good-1-check-sha256.xz", unsupported_text, "SHA-256"},
    {"good-1-delta-lzma2.tiff.xz", unsupported_text, "delta filter"},
    {"good-1-empty-bcj-lzma2.xz", unsupported_text, "PowerPC branch filter"},
    {"good-1-lzma2-1.xz", ok, "LZMA2 chunks"},
    {"good-1-lzma2-2.xz", ok, "LZMA2 chunks"},
    {"good-1-lzma2-3.xz", ok, "LZMA2 chunks"},
    {"good-1-lzma2-4.xz", unsupported_text, "CRC64"},
    {"good-1-lzma2-5.xz", ok, "only the end marker"},
    {"good-2-lzma2.xz", ok, "two blocks"},
    {"unsupported-block_header.xz", unsupported_text, "Header Padding not zero"},
    {"unsupported-check.xz", unsupported_text, "Check ID 2"},
    {"unsupported-filter_flags-1.xz", unsupported_text, "Filter ID 0x7F"},
    {"unsupported-filter_flags-2.xz", unsupported_text, "delta as the only filter"},
    {"unsupported-filter_flags-3.xz", unsupported_text, "two LZMA2 filters"},
};

// The suite lies in the shared test data beside the repository; a clone
// without it skips these cases (CI always has it).
bool suite_absent() {
  struct stat st;
  // The mode is read only after stat() has succeeded, since st is not filled in otherwise. A plain
  // file at that path counts as absent too.
  return stat(suite_dir().c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

class SuiteTest : public BootHeapTest, public ::testing::WithParamInterface<SuiteCase> {
 protected:
  // A skip returns from SetUp at once, so the heap is left alone and GoogleTest does not run the
  // test body.
  void SetUp() override {
    if (suite_absent()) GTEST_SKIP() << "the peer suite " << suite_dir() << " is absent";
    // Sets heap_live back to 0, which the last expectation of the test relies on.
    BootHeapTest::SetUp();
  }
};

TEST_P(SuiteTest, GivesItsRulesResult) {
  const SuiteCase& c = GetParam();
  Bytes in = read_file(suite_dir() + "/" + c.file);
  // read_file() gives empty bytes for a file it cannot open. Stopping here keeps a row that
  // expects a refusal from passing on input that was never read.
  ASSERT_FALSE(in.empty());
  if (*c.message == '\0') {
    // The expected output comes from the streams directory, not from the suite. It may rightly be
    // empty, as for good-0-empty.xz, so its size is not asserted.
    Bytes want = read_file(streams_dir() + "/suite/" + c.file + ".out");
    // The room is exactly the expected size, so the size word and the guard behind the buffer both
    // sit at the last byte the stream may write.
    OneShotResult r = decode_one_shot(in, want.size());
    EXPECT_EQ(r.rc, 0) << c.why << ": " << r.message;
    EXPECT_EQ(r.out, want) << c.why;
  } else {
    // A size word below the stream's output also ends in corrupt_text. The 1 MiB of room keeps a
    // tight bound from being taken for the fault that the row names.
    OneShotResult r = decode_one_shot(in, 1 << 20);
    EXPECT_EQ(r.rc, -1) << c.why;
    // Corrupt and unsupported files both return -1, so the message is what tells the two apart.
    EXPECT_EQ(r.message, c.message) << c.why;
  }
  // Holds for both branches: a refused file must have given back its blocks just as a decoded one
  // has.
  EXPECT_EQ(heap_live, 0u);
}

// GoogleTest takes letters, digits and underscores in these names, so bad-0-index-1.xz runs as
// bad_0_index_1_xz.
INSTANTIATE_TEST_SUITE_P(PeerSuite, SuiteTest, ::testing::ValuesIn(suite_cases),
                         [](const auto& info) { return test_name(info.param.file); });

// The table covers the suite: a file added to it must be added here too.
TEST(SuiteTable, NamesEveryFile) {
  // This is a plain TEST without the fixture, so the skip in SuiteTest::SetUp does not cover it.
  if (suite_absent()) GTEST_SKIP() << "the peer suite " << suite_dir() << " is absent";
  std::set<std::string> listed;
  for (const SuiteCase& c : suite_cases) listed.insert(c.file);
  // Listed by the build, as the emulated 32-bit readdir may not read a
  // 64-bit host's directories.
  std::set<std::string> present;
  std::ifstream list(streams_dir() + "/suite/files.txt");
  for (std::string n; std::getline(list, n);) present.insert(n);
  // A missing or empty list stops here, with one short failure in place of a difference that names
  // the whole table.
  ASSERT_FALSE(present.empty());
  // Equality checks both ways: a file without a row fails, and so does a row without a file.
  EXPECT_EQ(listed, present);
}

}  // namespace
}  // namespace xz
