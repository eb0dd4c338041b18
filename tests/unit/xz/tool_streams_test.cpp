// Streams made by the xz tool decode to the exact bytes (presets,
// dictionaries, lc/lp/pb corners, the ARM filter, check types, blocks,
// stored chunks, empty input, padding and second streams behind the first).
#include <fstream>

#include "tests/unit/xz/xz_test_support.hpp"

namespace xz {
namespace {

struct ToolCase {
  std::string name, stream, expect, message;
};

std::vector<ToolCase> load_cases() {
  std::vector<ToolCase> cases;
  std::ifstream f(streams_dir() + "/cases.txt");
  std::string line;
  while (std::getline(f, line)) {
    ToolCase c;
    size_t a = line.find('|'), b = line.find('|', a + 1), d = line.find('|', b + 1);
    c.name = line.substr(0, a);
    c.stream = line.substr(a + 1, b - a - 1);
    c.expect = line.substr(b + 1, d - b - 1);
    c.message = line.substr(d + 1);
    c.name = test_name(c.name);
    cases.push_back(c);
  }
  return cases;
}

class ToolStreamTest : public BootHeapTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolStreamTest, DecodesToTheExactBytes) {
  const ToolCase& c = GetParam();
  Bytes in = read_file(streams_dir() + "/" + c.stream);
  if (c.expect == "-") {
    OneShotResult r = decode_one_shot(in, 1 << 20);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.message, c.message);
  } else {
    Bytes want = read_file(streams_dir() + "/" + c.expect);
    // The output region ends where the stream's output does.
    OneShotResult r = decode_one_shot(in, want.size());
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_TRUE(r.out == want);
  }
  EXPECT_EQ(heap_live, 0u);
  EXPECT_EQ(heap_cursor, heap_start);
}

INSTANTIATE_TEST_SUITE_P(XzTool, ToolStreamTest, ::testing::ValuesIn(load_cases()),
                         [](const auto& info) { return info.param.name; });

class CarriedPayloadTest : public BootHeapTest {};

// A kernel-sized payload as the image carries it: the stream with its
// unpacked-size word behind it, decoded by one call.
TEST_F(CarriedPayloadTest, StopsAtTheFooterAndProducesTheWholeKernel) {
  Bytes in = read_file(streams_dir() + "/kernel.xz");
  Bytes want = read_file(streams_dir() + "/kernel.bin");
  ASSERT_EQ(want.size(), 21'578'468u);
  // The Block Header of the carried stream: two filters, no sizes, 32 MiB.
  const Bytes carried_header = {0x02, 0x01, 0x07, 0x00, 0x21, 0x01, 0x1a, 0x00};
  EXPECT_EQ(Bytes(in.begin() + 12, in.begin() + 20), carried_header);
  put_le32(in, static_cast<u32>(want.size()));

  Bytes out(want.size());
  XzStreamDecoder* s = xz_stream_open(mode_one_shot, 0);
  ASSERT_NE(s, nullptr);
  DecodeBuffers b{in.data(), 0, static_cast<u32>(in.size()), out.data(), 0, unbounded_output};
  EXPECT_EQ(xz_stream_decode(s, &b), status_end);
  xz_stream_close(s);
  EXPECT_EQ(b.src_pos, in.size() - 4);
  EXPECT_EQ(b.dst_pos, want.size());
  EXPECT_TRUE(out == want);
}

}  // namespace
}  // namespace xz
