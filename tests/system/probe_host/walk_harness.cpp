// Runs the probe's device-tree and ATAG readers on the host, under the
// address sanitizer, over blobs given as files: each blob sits in a buffer
// of exactly its size, so a read past its end is caught. Output is the
// probe's own report lines, each blob's preceded by "blob=<path>".
//
//   walk_harness fdt|atags FILE...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/system/probe/boot_data.hpp"
#include "tests/system/probe/probe_layout.hpp"

// What probe_entry.S and the linker give the probe on the target.
extern "C" {
const ProbeHeader probe_header{};
const Expectation probe_expectations[expect_capacity]{};

u32 semihost_call(u32 operation, const void* argument) {
  if (operation == 0x04) std::fputs(static_cast<const char*>(argument), stdout);
  return 0;
}
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bool tree = std::strcmp(argv[1], "fdt") == 0;
  for (int i = 2; i < argc; ++i) {
    std::FILE* f = std::fopen(argv[i], "rb");
    if (!f) return 2;
    std::vector<u8> bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<u8>(c));
    std::fclose(f);
    // A heap block of exactly the blob's size: the sanitizer guards its end.
    u8* blob = static_cast<u8*>(std::malloc(bytes.size()));
    std::memcpy(blob, bytes.data(), bytes.size());
    std::printf("blob=%s\n", argv[i]);
    BootPointers found{};
    if (tree)
      walk_device_tree(blob, found);
    else
      walk_atags(blob, found);
    std::free(blob);
  }
  return 0;
}
