// A small reader of the flattened device tree, enough to report the memory
// nodes, the root's cell counts and every property of /chosen. It trusts
// nothing in the blob: every offset is checked against the header's sizes.
#include "tests/system/probe/boot_data.hpp"
#include "tests/system/probe/report.hpp"

#pragma GCC visibility push(hidden)

namespace {

constexpr u32 token_begin_node = 1;
constexpr u32 token_end_node = 2;
constexpr u32 token_prop = 3;
constexpr u32 token_nop = 4;
constexpr u32 token_end = 9;
constexpr u32 largest_tree = 0x01000000;  // 16 MiB: anything bigger is not a tree here
constexpr u32 deepest_node = 32;

struct Header {
  u32 total_size;
  u32 struct_offset;
  u32 strings_offset;
  u32 rsvmap_offset;
  u32 version;
  u32 strings_size;
  u32 struct_size;
};

bool read_header(const u8* tree, Header& h) {
  h.total_size = load_be32(tree + 4);
  h.struct_offset = load_be32(tree + 8);
  h.strings_offset = load_be32(tree + 12);
  h.rsvmap_offset = load_be32(tree + 16);
  h.version = load_be32(tree + 20);
  h.strings_size = load_be32(tree + 32);
  h.struct_size = load_be32(tree + 36);
  if (h.total_size < 40 || h.total_size > largest_tree) return false;
  if (h.version < 17) return false;  // struct size field from version 17 on
  auto inside = [&](u32 offset, u32 size) {
    return offset <= h.total_size && size <= h.total_size - offset;
  };
  return inside(h.struct_offset, h.struct_size) && inside(h.strings_offset, h.strings_size) &&
         inside(h.rsvmap_offset, 16) && (h.struct_offset & 3) == 0;
}

u32 bounded_length(const char* text, u32 limit) {
  u32 n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

bool printable_string(const u8* value, u32 length) {
  if (length < 2 || value[length - 1] != 0) return false;
  for (u32 i = 0; i + 1 < length; ++i) {
    if (value[i] < 0x20 || value[i] > 0x7e) return false;
  }
  return true;
}

bool starts_with(const char* text, const char* prefix) {
  while (*prefix != 0) {
    if (*text++ != *prefix++) return false;
  }
  return true;
}

// A /chosen property as one fact: text for a plain string, a number for one
// or two cells, otherwise its length. Properties named "tavik,..." are this
// system's numbers even when their bytes happen to read as text.
void report_chosen_property(const char* name, const u8* value, u32 length) {
  Key key("chosen.");
  key.add(name);
  bool ours = starts_with(name, "tavik,");
  if (!ours && printable_string(value, length)) {
    fact_text(key, reinterpret_cast<const char*>(value), length - 1);
  } else if (length == 4) {
    fact_hex(key, load_be32(value));
  } else if (length == 8) {
    fact_hex(key, load_be64(value));
  } else {
    key.add(".length");
    fact_decimal(key, length);
  }
}

u64 read_cells(const u8* p, u32 cells) {
  return cells == 2 ? load_be64(p) : load_be32(p);
}

struct WalkState {
  u32 address_cells = 2;  // the defaults of the device-tree format
  u32 size_cells = 1;
  u32 memory_ranges = 0;
  u32 nodes = 0;
  // The depth-1 node being read.
  bool in_chosen = false;
  bool is_memory = false;
  bool named_memory = false;
  const u8* reg = nullptr;
  u32 reg_length = 0;
};

void finish_top_node(WalkState& s) {
  if (!(s.is_memory || s.named_memory) || s.reg == nullptr) return;
  u32 entry = 4 * (s.address_cells + s.size_cells);
  bool cells_usable = s.address_cells >= 1 && s.address_cells <= 2 && s.size_cells >= 1 &&
                      s.size_cells <= 2;
  if (!cells_usable) return;
  for (u32 at = 0; at + entry <= s.reg_length; at += entry) {
    Key base = Key("mem").add(s.memory_ranges).add(".base");
    Key size = Key("mem").add(s.memory_ranges).add(".size");
    fact_hex(base, read_cells(s.reg + at, s.address_cells));
    fact_hex(size, read_cells(s.reg + at + 4 * s.address_cells, s.size_cells));
    ++s.memory_ranges;
  }
}

void report_reservations(const u8* tree, const Header& h) {
  u32 count = 0;
  for (u32 at = h.rsvmap_offset; at + 16 <= h.total_size; at += 16) {
    if (load_be64(tree + at) == 0 && load_be64(tree + at + 8) == 0) break;
    ++count;
  }
  fact_decimal("fdt.reservations", count);
}

void capture_chosen(const char* name, const u8* value, u32 length, BootPointers& found) {
  if (same_text(name, "tavik,initrd-start") && length == 8) {
    found.initrd_start = load_be64(value);
  } else if (same_text(name, "tavik,initrd-end") && length == 8) {
    found.initrd_end = load_be64(value);
    found.have_initrd = true;
  } else if (same_text(name, "tavik,uefi-system-table") && length == 8) {
    found.system_table = load_be64(value);
    found.have_system_table = true;
  } else if (same_text(name, "tavik,uefi-mmap-start") && length == 8) {
    found.mmap_start = load_be64(value);
  } else if (same_text(name, "tavik,uefi-mmap-size") && length == 4) {
    found.mmap_size = load_be32(value);
  } else if (same_text(name, "tavik,uefi-mmap-desc-size") && length == 4) {
    found.mmap_desc_size = load_be32(value);
  }
}

}  // namespace

bool walk_device_tree(const u8* tree, BootPointers& found) {
  Header h;
  if (!read_header(tree, h)) {
    fact_text("fdt.header", "bad");
    return false;
  }
  fact_text("fdt.header", "ok");
  fact_hex("fdt.totalsize", h.total_size);
  fact_decimal("fdt.version", h.version);
  report_reservations(tree, h);

  const u8* structure = tree + h.struct_offset;
  const char* strings = reinterpret_cast<const char*>(tree + h.strings_offset);
  WalkState s;
  u32 depth = 0;
  u32 at = 0;
  bool ended = false;
  while (!ended && at + 4 <= h.struct_size) {
    u32 token = load_be32(structure + at);
    at += 4;
    switch (token) {
      case token_begin_node: {
        const char* name = reinterpret_cast<const char*>(structure + at);
        u32 name_length = bounded_length(name, h.struct_size - at);
        at = (at + name_length + 1 + 3) & ~3u;
        ++depth;
        ++s.nodes;
        if (depth > deepest_node) ended = true;
        if (depth == 2) {
          s.in_chosen = name_length == 6 && starts_with(name, "chosen");
          s.named_memory = name_length >= 6 && starts_with(name, "memory") &&
                           (name_length == 6 || name[6] == '@');
          s.is_memory = false;
          s.reg = nullptr;
        }
        break;
      }
      case token_end_node:
        if (depth == 0) {
          ended = true;
          break;
        }
        if (depth == 2) {
          finish_top_node(s);
          s.in_chosen = s.named_memory = s.is_memory = false;
        }
        --depth;
        break;
      case token_prop: {
        if (at + 8 > h.struct_size) {
          ended = true;
          break;
        }
        u32 length = load_be32(structure + at);
        u32 name_offset = load_be32(structure + at + 4);
        at += 8;
        if (length > h.struct_size - at || name_offset >= h.strings_size) {
          ended = true;
          break;
        }
        const char* name = strings + name_offset;
        if (bounded_length(name, h.strings_size - name_offset) == h.strings_size - name_offset) {
          ended = true;  // name runs off the strings block
          break;
        }
        const u8* value = structure + at;
        at = (at + length + 3) & ~3u;
        if (depth == 1) {
          if (same_text(name, "#address-cells") && length == 4) s.address_cells = load_be32(value);
          if (same_text(name, "#size-cells") && length == 4) s.size_cells = load_be32(value);
          if (same_text(name, "model") && printable_string(value, length))
            fact_text("fdt.model", reinterpret_cast<const char*>(value), length - 1);
        } else if (depth == 2) {
          if (same_text(name, "device_type"))
            s.is_memory = length == 7 && starts_with(reinterpret_cast<const char*>(value), "memory");
          if (same_text(name, "reg")) {
            s.reg = value;
            s.reg_length = length;
          }
          if (s.in_chosen) {
            report_chosen_property(name, value, length);
            capture_chosen(name, value, length, found);
          }
        }
        break;
      }
      case token_nop:
        break;
      case token_end:
      default:
        ended = true;
        break;
    }
  }
  found.have_initrd = found.have_initrd && found.initrd_end >= found.initrd_start;
  found.have_mmap = found.mmap_start != 0 && found.mmap_size != 0 && found.mmap_desc_size != 0;
  fact_decimal("fdt.address-cells", s.address_cells);
  fact_decimal("fdt.size-cells", s.size_cells);
  fact_decimal("fdt.nodes", s.nodes);
  fact_decimal("mem.count", s.memory_ranges);
  return true;
}

#pragma GCC visibility pop
