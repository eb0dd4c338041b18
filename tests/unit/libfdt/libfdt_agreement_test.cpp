// libfdt as the image links it against Debian's armel library, which the
// image linked before: every libfdt call that the RAM-start selection and the
// stub's device-tree hand-off make, on the same trees, must give the same
// results, the same pointers into the tree and the same bytes written. The
// trees: the RAM-start selection's dtc-made trees and damaged copies of them
// (header fields, structure words, lengths), each at an 8-byte boundary and 4
// bytes off it.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
int reference_fdt_check_header(const void* fdt);
uint32_t reference_fdt_next_tag(const void* fdt, int offset, int* next);
int reference_fdt_path_offset(const void* fdt, const char* path);
const void* reference_fdt_getprop(const void* fdt, int node, const char* name, int* length);
int reference_fdt_subnode_offset(const void* fdt, int parent, const char* name);
int reference_fdt_next_node(const void* fdt, int offset, int* depth);
int reference_fdt_num_mem_rsv(const void* fdt);
int reference_fdt_open_into(const void* fdt, void* buffer, int size);
int reference_fdt_del_mem_rsv(void* fdt, int n);
int reference_fdt_add_subnode(void* fdt, int parent, const char* name);
int reference_fdt_setprop(void* fdt, int node, const char* name, const void* value, int length);
int reference_fdt_setprop_inplace(void* fdt, int node, const char* name, const void* value, int length);
int reference_fdt_pack(void* fdt);
int reference_fdt_create_empty_tree(void* buffer, int size);
int reference_fdt_first_property_offset(const void* fdt, int node);
int reference_fdt_next_property_offset(const void* fdt, int offset);
const void* reference_fdt_getprop_by_offset(const void* fdt, int offset, const char** name, int* length);
}

namespace {

using Bytes = std::vector<uint8_t>;

// The calls the system makes, one table per library.
struct Library {
  int (*check_header)(const void*);
  uint32_t (*next_tag)(const void*, int, int*);
  int (*path_offset)(const void*, const char*);
  const void* (*getprop)(const void*, int, const char*, int*);
  int (*subnode_offset)(const void*, int, const char*);
  int (*next_node)(const void*, int, int*);
  int (*num_mem_rsv)(const void*);
  int (*open_into)(const void*, void*, int);
  int (*del_mem_rsv)(void*, int);
  int (*add_subnode)(void*, int, const char*);
  int (*setprop)(void*, int, const char*, const void*, int);
  int (*setprop_inplace)(void*, int, const char*, const void*, int);
  int (*pack)(void*);
  int (*create_empty_tree)(void*, int);
  int (*first_property_offset)(const void*, int);
  int (*next_property_offset)(const void*, int);
  const void* (*getprop_by_offset)(const void*, int, const char**, int*);
};

constexpr Library shipped = {fdt_check_header, fdt_next_tag,   fdt_path_offset,     fdt_getprop,
                             fdt_subnode_offset, fdt_next_node, fdt_num_mem_rsv,    fdt_open_into,
                             fdt_del_mem_rsv,  fdt_add_subnode, fdt_setprop,        fdt_setprop_inplace,
                             fdt_pack,         fdt_create_empty_tree, fdt_first_property_offset,
                             fdt_next_property_offset, fdt_getprop_by_offset};
constexpr Library reference = {
    reference_fdt_check_header, reference_fdt_next_tag,   reference_fdt_path_offset,
    reference_fdt_getprop,      reference_fdt_subnode_offset, reference_fdt_next_node,
    reference_fdt_num_mem_rsv,  reference_fdt_open_into,  reference_fdt_del_mem_rsv,
    reference_fdt_add_subnode,  reference_fdt_setprop,    reference_fdt_setprop_inplace,
    reference_fdt_pack,         reference_fdt_create_empty_tree, reference_fdt_first_property_offset,
    reference_fdt_next_property_offset, reference_fdt_getprop_by_offset};

constexpr int step_limit = 4096;  // a walk that goes on longer spins
constexpr size_t room = 1024;     // what a rewrite may add
const char* const properties[] = {"device_type", "reg", "tavik,usable-memory", "#address-cells",
                                  "#size-cells", "bootargs"};
const char* const paths[] = {"/", "/memory", "/memory@0", "/chosen", "/nowhere", "", "chosen"};

// Everything a library answers on one tree, in call order: return values,
// pointers as offsets from the tree, and the bytes it wrote.
struct Answers {
  std::vector<int64_t> values;
  Bytes written;
  bool operator==(const Answers&) const = default;
};

int64_t offset_in(const void* pointer, const uint8_t* tree) {
  return pointer == nullptr ? -1 : static_cast<const uint8_t*>(pointer) - tree;
}

// The reads of the RAM-start selection and the self-copy, on any tree: header check, one pass
// over the tags, then the nodes and their properties, as long as the tags
// move forward.
void read_tree(const Library& lib, const uint8_t* tree, size_t size, Answers& out) {
  const int check = lib.check_header(tree);
  out.values.push_back(check);
  // A header that claims more bytes than the tree has sends both libraries'
  // readers outside it: only its check is compared.
  if (check != 0 || fdt_totalsize(tree) > size) return;
  int offset = 0;
  bool forward = false;
  for (int step = 0; step < step_limit; ++step) {
    int next = 0;
    const uint32_t tag = lib.next_tag(tree, offset, &next);
    out.values.push_back(tag);
    out.values.push_back(next);
    if (tag == FDT_END) {
      forward = true;
      break;
    }
    if (next <= offset) break;
    offset = next;
  }
  if (!forward) return;
  for (const char* path : paths) out.values.push_back(lib.path_offset(tree, path));
  out.values.push_back(lib.subnode_offset(tree, 0, "chosen"));
  int depth = 0;
  int node = lib.next_node(tree, -1, &depth);
  for (int step = 0; node >= 0 && step < step_limit; ++step) {
    out.values.push_back(node);
    out.values.push_back(depth);
    for (const char* name : properties) {
      int length = -1;
      out.values.push_back(offset_in(lib.getprop(tree, node, name, &length), tree));
      out.values.push_back(length);
    }
    node = lib.next_node(tree, node, &depth);
  }
  out.values.push_back(node);
  // The self-copy's walk over /chosen's properties, each name and value.
  const int chosen = lib.path_offset(tree, "/chosen");
  int property = chosen < 0 ? chosen : lib.first_property_offset(tree, chosen);
  for (int step = 0; property >= 0 && step < step_limit; ++step) {
    const char* name = nullptr;
    int length = -1;
    out.values.push_back(property);
    out.values.push_back(offset_in(lib.getprop_by_offset(tree, property, &name, &length), tree));
    out.values.push_back(offset_in(name, tree));
    out.values.push_back(length);
    property = lib.next_property_offset(tree, property);
  }
  out.values.push_back(property);
}

// The writes of the stub's hand-off: the tree opened into a larger buffer,
// reservations dropped, /chosen found or made, properties set and rewritten,
// the tree packed.
void rewrite_tree(const Library& lib, const uint8_t* tree, size_t size, uint8_t* buffer, Answers& out) {
  const int buffer_size = static_cast<int>(size + room);
  const int opened = lib.open_into(tree, buffer, buffer_size);
  out.values.push_back(opened);
  if (opened == 0) {
    out.values.push_back(lib.num_mem_rsv(buffer));
    for (int n = lib.num_mem_rsv(buffer); n > 0; --n) out.values.push_back(lib.del_mem_rsv(buffer, n - 1));
    int chosen = lib.subnode_offset(buffer, 0, "chosen");
    if (chosen < 0) chosen = lib.add_subnode(buffer, 0, "chosen");
    out.values.push_back(chosen);
    const char bootargs[] = "console=ttyAMA0 root=/dev/vda";
    const uint32_t start = 0x48000000;
    out.values.push_back(lib.setprop(buffer, chosen, "bootargs", bootargs, sizeof bootargs));
    out.values.push_back(lib.setprop(buffer, chosen, "tavik,initrd-start", &start, sizeof start));
    out.values.push_back(lib.setprop_inplace(buffer, chosen, "tavik,initrd-start", &start, sizeof start));
    out.values.push_back(lib.setprop_inplace(buffer, chosen, "bootargs", &start, sizeof start));
    out.values.push_back(lib.add_subnode(buffer, 0, "tavik"));
    out.values.push_back(lib.pack(buffer));
  }
  out.written.assign(buffer, buffer + buffer_size);
}

// The reads on every tree; the rewrite, like the stub's, only on intact ones.
Answers answers(const Library& lib, const Bytes& tree, size_t misalignment, bool rewrite) {
  // 8-byte aligned storage; the tree starts misalignment bytes into it.
  std::vector<uint64_t> storage((tree.size() + room) / 8 + 2);
  std::vector<uint64_t> output((tree.size() + room) / 8 + 2);
  uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + misalignment;
  std::memcpy(at, tree.data(), tree.size());
  Answers out;
  read_tree(lib, at, tree.size(), out);
  if (rewrite && out.values[0] == 0)
    rewrite_tree(lib, at, tree.size(), reinterpret_cast<uint8_t*>(output.data()) + misalignment, out);
  return out;
}

Bytes load_tree(const std::string& name) {
  const std::string path = std::string(TREE_DIR) + "/" + name + ".dtb";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing tree " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The damaged copies of one tree: every header word and each of the first
// structure words set to values that hit the libraries' bounds tests.
std::vector<std::pair<std::string, Bytes>> variants(const std::string& name, const Bytes& tree) {
  std::vector<std::pair<std::string, Bytes>> out = {{name, tree}};
  const uint32_t total = static_cast<uint32_t>(tree.size());
  const uint32_t values[] = {0,          1,          2,          3,          4,          8,
                             9,          16,         17,         0x28,       0x38,       total - 4,
                             total,      total + 4,  0x7fffffff, 0x80000000, 0xfffffff4, 0xfffffff7,
                             0xfffffff8, 0xffffffff};
  const uint32_t struct_start = get_be32(&tree[8]);
  std::vector<uint32_t> words;
  for (uint32_t w = 1; w < 10; ++w) words.push_back(w * 4);  // the header but the magic
  for (uint32_t w = 0; w < 48 && struct_start + 4 * w + 4 <= total; ++w) words.push_back(struct_start + 4 * w);
  for (uint32_t at : words)
    for (uint32_t value : values) {
      Bytes copy = tree;
      put_be32(&copy[at], value);
      out.emplace_back(name + " word@" + std::to_string(at) + "=" + std::to_string(value), copy);
    }
  return out;
}

const char* const tree_names[] = {"base", "device_types", "nested", "no_cell_counts", "no_memory",
                                  "regions", "two_nodes", "usable_memory", "wide_cells"};

TEST(LibfdtAgreement, ReadsAndRewritesGiveTheSameAnswers) {
  int compared = 0, accepted = 0, rewritten = 0;
  for (const char* name : tree_names) {
    for (const auto& [label, tree] : variants(name, load_tree(name))) {
      for (size_t misalignment : {size_t{0}, size_t{4}}) {
        const bool intact = label == name;
        const Answers expected = answers(reference, tree, misalignment, intact);
        const Answers got = answers(shipped, tree, misalignment, intact);
        ASSERT_EQ(got.values, expected.values) << label << " at +" << misalignment;
        ASSERT_TRUE(got.written == expected.written) << label << " at +" << misalignment;
        ++compared;
        accepted += expected.values[0] == 0;
        rewritten += !expected.written.empty();
      }
    }
  }
  // The sweep reaches both sides of the header check, and every intact tree
  // is rewritten (4 bytes off the boundary, both refuse it).
  EXPECT_EQ(rewritten, static_cast<int>(std::size(tree_names)));
  EXPECT_GT(accepted, 100);
  EXPECT_GT(compared - accepted, 1000);
}

TEST(LibfdtAgreement, EmptyTreesAreTheSame) {
  for (int size : {0, 8, 0x38, 0x48, 0x100, 0x1000}) {
    std::vector<uint64_t> a(size / 8 + 1, 0x5a5a5a5a5a5a5a5a), b = a;
    EXPECT_EQ(shipped.create_empty_tree(a.data(), size), reference.create_empty_tree(b.data(), size)) << size;
    EXPECT_EQ(a, b) << size;
  }
}

}  // namespace
