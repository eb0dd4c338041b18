// select_ram_start and root_cell_count against trees compiled by dtc, and
// damaged variants of them made here. Every tree is placed twice, once ending
// right at an inaccessible page and once starting right after one, so that a
// read outside the tree faults; the fault handler names the case.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boot/select_ram_start.hpp"
#include "tests/unit/support/guarded_buffer.hpp"

namespace {

using Tree = std::vector<uint8_t>;
using Edit = std::function<void(Tree&)>;

constexpr size_t fdt_alignment = 8;
constexpr size_t header_words = 10;
constexpr size_t version_word = 5;

std::string current_case = "none";

void report_fault(int) {
  const std::string text = "read outside the tree in case: " + current_case + "\n";
  (void)!write(2, text.data(), text.size());
  _exit(1);
}

Tree load_tree(const char* name) {
  const std::string path = std::string(TREE_DIR) + "/" + name + ".dtb";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing tree " + path);
  return Tree(std::istreambuf_iterator<char>(in), {});
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Rewrites one property (any length) through libfdt and packs the tree back
// to a size that is a multiple of 8.
void set_property(Tree& tree, const char* path, const char* name, const std::vector<uint32_t>& cells) {
  Tree work(tree.size() + 256);
  ASSERT_EQ(fdt_open_into(tree.data(), work.data(), static_cast<int>(work.size())), 0);
  const int node = fdt_path_offset(work.data(), path);
  ASSERT_GE(node, 0) << path;
  std::vector<uint8_t> value(cells.size() * 4);
  for (size_t i = 0; i < cells.size(); ++i) put_be32(&value[i * 4], cells[i]);
  ASSERT_EQ(fdt_setprop(work.data(), node, name, value.data(), static_cast<int>(value.size())), 0);
  ASSERT_EQ(fdt_pack(work.data()), 0);
  const size_t size = (fdt_totalsize(work.data()) + fdt_alignment - 1) & ~(fdt_alignment - 1);
  tree.assign(size, 0);
  ASSERT_EQ(fdt_open_into(work.data(), tree.data(), static_cast<int>(size)), 0);
}

Edit root_cells(uint32_t address_cells, uint32_t size_cells) {
  return [=](Tree& t) {
    set_property(t, "/", "#address-cells", {address_cells});
    set_property(t, "/", "#size-cells", {size_cells});
  };
}

Edit base_reg(std::vector<uint32_t> cells) {
  return [=](Tree& t) { set_property(t, "/memory@40000000", "reg", cells); };
}

// Replaces the structure tag in front of the node named `name` with a value
// that is no tag, so that the walk ends there.
Edit break_node(const char* name) {
  return [=](Tree& t) {
    const std::string needle(name);
    auto at = std::search(t.begin(), t.end(), needle.begin(), needle.end());
    ASSERT_NE(at, t.end()) << name;
    put_be32(&*(at - 4), 0xdeadbeef);
  };
}

// Sets the length word of the base tree's "reg". libfdt hands out some
// damaged lengths with the property's pointer, negative ones among them.
Edit reg_length(uint32_t length) {
  return [=](Tree& t) {
    const uint8_t value[] = {0x40, 0, 0, 0, 0x10, 0, 0, 0};
    auto at = std::search(t.begin(), t.end(), std::begin(value), std::end(value));
    ASSERT_NE(at, t.end());
    put_be32(&*(at - 8), length);
  };
}

// Keeps the first `length` bytes and says so in the header's totalsize.
Edit cut_to(size_t length) {
  return [=](Tree& t) {
    t.resize(length);
    put_be32(&t[4], static_cast<uint32_t>(length));
  };
}

Edit replace_with(Tree bytes) {
  return [=](Tree& t) { t = bytes; };
}

uint32_t select_in_guarded_copies(const Tree& tree, uint32_t default_start, const std::string& name) {
  uint32_t results[2];
  int i = 0;
  for (GuardedBuffer::Edge edge : {GuardedBuffer::Edge::back, GuardedBuffer::Edge::front}) {
    current_case = name + (edge == GuardedBuffer::Edge::back ? " (at the end of a page)" : " (at the start of a page)");
    GuardedBuffer buffer(tree, edge, fdt_alignment);
    results[i++] = select_ram_start(default_start, buffer.data());
  }
  current_case = "none";
  EXPECT_EQ(results[0], results[1]) << name;
  return results[0];
}

class RamStart : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGSEGV, report_fault); }
  void TearDown() override { signal(SIGSEGV, SIG_DFL); }
};

struct Case {
  const char* name;
  const char* tree;  // a file of TREE_DIR, or nullptr: no tree at all
  Edit edit;
  uint32_t default_start;
  uint32_t expected;
};

// An ATAG list (ATAG_CORE, then ATAG_NONE) as an older loader passes it.
const Tree atag_list = {0x05, 0, 0, 0, 0x01, 0x00, 0x41, 0x54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0x00, 0, 0, 0, 0x00, 0x00, 0x00, 0x00};

const Case cases[] = {
    // Trees that cannot be used.
    {"no tree", nullptr, nullptr, 0x40000000, 0x40000000},
    {"an ATAG list", "base", replace_with(atag_list), 0x08000000, 0x08000000},
    {"wrong magic", "base", [](Tree& t) { t[3] ^= 0x01; }, 0, 0},
    {"truncated in the strings", "base", cut_to(240), 0x08000000, 0x08000000},
    {"truncated in the structure", "base", cut_to(120), 0x08000000, 0x08000000},
    {"#address-cells 3", "base", root_cells(3, 1), 0, 0},
    {"#size-cells 3", "base", root_cells(1, 3), 0, 0},
    {"#address-cells 0", "base", root_cells(0, 1), 0x08000000, 0x08000000},
    {"#size-cells 0", "base", root_cells(1, 0), 0x08000000, 0x08000000},
    {"both cell counts 0", "base", root_cells(0, 0), 0x08000000, 0x08000000},
    {"no memory node", "no_memory", nullptr, 0x08000000, 0x08000000},
    // The first choice inside a region stays.
    {"inside the region", "base", nullptr, 0x48000000, 0x48000000},
    {"at the region start", "base", nullptr, 0x40000000, 0x40000000},
    {"last byte of the region", "base", nullptr, 0x4fffffff, 0x4fffffff},
    {"region ending at the first choice", "base", nullptr, 0x50000000, 0x40000000},
    {"below the region", "base", nullptr, 0, 0x40000000},
    {"both cell counts absent", "no_cell_counts", nullptr, 0, 0x60000000},
    {"absent counts, inside", "no_cell_counts", nullptr, 0x60800000, 0x60800000},
    // Several regions: the lowest start wins unless one holds the first choice.
    {"lowest of three", "regions", nullptr, 0, 0x40000000},
    {"inside the last node's region", "regions", nullptr, 0x48000000, 0x48000000},
    {"inside a large region", "regions", nullptr, 0x80000000, 0x80000000},
    {"end of the large region", "regions", nullptr, 0xc0000000, 0x40000000},
    {"between regions", "regions", nullptr, 0x70000000, 0x40000000},
    {"other order and depth, lowest", "nested", nullptr, 0, 0x40000000},
    {"other order and depth, inside", "nested", nullptr, 0xa0000000, 0xa0000000},
    // "tavik,usable-memory" stands alone once present.
    {"usable memory rules over reg", "usable_memory", nullptr, 0x58000000, 0x70000000},
    {"short usable memory skips the node", "usable_memory", nullptr, 0x48000000, 0x70000000},
    {"inside usable memory", "usable_memory", nullptr, 0x70000000, 0x70000000},
    // Two address and size cells.
    {"high address cell set is ignored", "wide_cells", nullptr, 0x40000000, 0x60000000},
    {"region reaching past 4 GiB holds it", "wide_cells", nullptr, 0xf0000000, 0xf0000000},
    {"wide region, first byte", "wide_cells", nullptr, 0x80000000, 0x80000000},
    // Rounding and odd entries.
    {"start rounded up to 2 MiB", "base", base_reg({0x40100000, 0x100000}), 0, 0x40200000},
    {"start on a 2 MiB boundary", "base", base_reg({0x40200000, 0x100000}), 0, 0x40200000},
    {"region at 0", "base", base_reg({0, 0x1000000}), 0x48000000, 0},
    {"region at 0xffffffff changes nothing", "base", base_reg({0xffffffff, 1}), 0x48000000, 0x48000000},
    {"no 2 MiB boundary left below 4 GiB", "base", base_reg({0xfff00000, 0x1000}), 0x48000000, 0x48000000},
    {"last 2 MiB boundary", "base", base_reg({0xffe00000, 0x1000}), 0x48000000, 0xffe00000},
    {"size 0 is ignored", "base", base_reg({0x40000000, 0, 0x60000000, 0x1000}), 0x40000000, 0x60000000},
    {"12 bytes hold one entry", "base", base_reg({0x60000000, 0x100000, 0x40000000}), 0, 0x60000000},
    {"shorter than one entry", "base", base_reg({0x40000000}), 0x08000000, 0x08000000},
    {"second of two entries holds it", "base", base_reg({0x60000000, 0x1000, 0x40000000, 0x1000}), 0x40000800,
     0x40000800},
    // device_type compared within its length.
    {"device types", "device_types", nullptr, 0, 0x60000000},
    {"string list starting with memory", "device_types", nullptr, 0x70000000, 0x70000000},
    {"memory without NUL is not memory", "device_types", nullptr, 0x48000000, 0x60000000},
    // A walk that ends on a damaged structure keeps what it has read.
    {"both nodes", "two_nodes", nullptr, 0x80000000, 0x20000000},
    {"walk broken before the second node", "two_nodes", break_node("memory@20000000"), 0x80000000, 0x40000000},
    {"walk broken before the first node", "two_nodes", break_node("memory@40000000"), 0x80000000, 0x80000000},
    {"reg length -9", "base", reg_length(0xfffffff7), 0, 0},
    {"reg length -4", "base", reg_length(0xfffffffc), 0, 0},
};

TEST_F(RamStart, TableOfCases) {
  for (const Case& c : cases) {
    if (c.tree == nullptr) {
      EXPECT_EQ(select_ram_start(c.default_start, nullptr), c.expected) << c.name;
      continue;
    }
    Tree tree = load_tree(c.tree);
    if (c.edit) c.edit(tree);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
    EXPECT_EQ(select_in_guarded_copies(tree, c.default_start, c.name), c.expected) << c.name;
  }
}

TEST_F(RamStart, RootCellCount) {
  struct CellCase {
    const char* name;
    const char* tree;
    Edit edit;
    const char* property;
    uint32_t expected;
  };
  const CellCase cell_cases[] = {
      {"one cell", "base", nullptr, "#address-cells", 1},
      {"two cells", "wide_cells", nullptr, "#size-cells", 2},
      {"absent", "no_cell_counts", nullptr, "#address-cells", 1},
      {"value shorter than a cell", "base",
       [](Tree& t) {
         Tree work(t.size() + 64);
         fdt_open_into(t.data(), work.data(), static_cast<int>(work.size()));
         fdt_setprop(work.data(), 0, "#size-cells", "\0\0", 2);
         t = work;
       },
       "#size-cells", 1},
      {"longer value: first cell only", "base", [](Tree& t) { set_property(t, "/", "#address-cells", {3, 4}); },
       "#address-cells", 3},
      {"no upper bound", "base", root_cells(0x12345678, 1), "#address-cells", 0x12345678},
      {"unreadable tree", "base", [](Tree& t) { t[0] = 0; }, "#address-cells", 1},
  };
  for (const CellCase& c : cell_cases) {
    Tree tree = load_tree(c.tree);
    if (c.edit) c.edit(tree);
    current_case = c.name;
    GuardedBuffer buffer(tree, GuardedBuffer::Edge::back, fdt_alignment);
    EXPECT_EQ(root_cell_count(buffer.data(), c.property), c.expected) << c.name;
  }
}

// Damaged headers and cut-off trees: whatever libfdt makes of them, the
// selection reads only inside the tree and answers either the first choice or
// what the whole tree gives. A tree is the totalsize bytes that its header
// claims, so cuts lower totalsize with them. A changed version word makes
// libfdt read the blocks by that version's rules, which may find other
// regions; for it only the bounds are checked.
TEST_F(RamStart, DamagedTreesStayInside) {
  const uint32_t default_start = 0x08000000;
  for (const char* name : {"base", "regions", "wide_cells", "device_types"}) {
    const Tree whole = load_tree(name);
    const uint32_t whole_result = select_in_guarded_copies(whole, default_start, name);
    struct Damaged {
      std::string what;
      Tree tree;
      bool same_reading;
    };
    std::vector<Damaged> damaged;
    for (size_t cut = header_words * 4; cut < whole.size(); cut += fdt_alignment) {
      Tree t = whole;
      cut_to(cut)(t);
      damaged.push_back({"cut to " + std::to_string(cut), t, true});
    }
    // Every header word but the magic and totalsize, set to values that point
    // outside, wrap, or make blocks overlap.
    const uint32_t values[] = {0, 3, 0x28, static_cast<uint32_t>(whole.size()), static_cast<uint32_t>(whole.size() + 8),
                               0x7fffffff, 0xfffffff8, 0xffffffff};
    for (size_t word = 2; word < header_words; ++word) {
      for (uint32_t v : values) {
        Tree t = whole;
        put_be32(&t[word * 4], v);
        damaged.push_back({"header word " + std::to_string(word) + " = " + std::to_string(v), t, word != version_word});
      }
    }
    // The length word of the first "reg", pointing past the tree or wrapping.
    if (std::string(name) == "base") {
      // 0xfffffff4 to 0xfffffff7 step back onto the property itself: libfdt
      // alone would walk such a tree for ever.
      for (uint32_t length : {0x0u, 0x4u, 0xcu, 0x100u, 0x10000u, 0x7ffffff0u, 0x7ffffffcu, 0x80000000u, 0xbffffff0u,
                              0xfffffff0u, 0xfffffff4u, 0xfffffff5u, 0xfffffff7u, 0xfffffff8u, 0xffffffffu}) {
        Tree t = whole;
        reg_length(length)(t);
        damaged.push_back({"reg length " + std::to_string(length), t, true});
      }
    }
    for (const Damaged& d : damaged) {
      const uint32_t r = select_in_guarded_copies(d.tree, default_start, std::string(name) + ", " + d.what);
      if (d.same_reading)
        EXPECT_TRUE(r == default_start || r == whole_result) << name << ", " << d.what << ": " << std::hex << r;
    }
  }
}

// Headers whose blocks do not fit the tree, damaged in several words at once
// (so that libfdt's own light probe lets them through): the selection must
// not read a byte outside the totalsize that the header claims. The first is
// an input that the fuzz target found: version 1, the strings block past the
// end, a property whose name lies beyond the tree.
TEST_F(RamStart, HeadersWhoseBlocksDoNotFitAreNotRead) {
  const uint32_t default_start = 0x08000000;
  const Tree found_by_fuzzing = {
      0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x01, 0x44,
      0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xb8, 0x10, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x01, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x03, 0xff, 0xff, 0xff, 0xf4};
  struct Case {
    const char* what;
    Tree tree;
  };
  std::vector<Case> cases = {{"found by fuzzing", found_by_fuzzing}};
  // The same damage on a sound tree: every block offset past the end, with
  // the version lowered so that libfdt checks less for itself.
  for (uint32_t version : {1u, 2u, 16u, 17u}) {
    Tree t = load_tree("base");
    put_be32(&t[version_word * 4], version);
    put_be32(&t[3 * 4], static_cast<uint32_t>(t.size() + 0x100));  // strings block
    cases.push_back({"strings block past the end", t});
  }
  for (const Case& c : cases)
    EXPECT_EQ(select_in_guarded_copies(c.tree, default_start, c.what), default_start) << c.what;
}

}  // namespace
