// RAM-start selection from the device tree that a legacy boot loader passes.
#pragma once
#include "boot/boot_tree.hpp"
#include "include/types.hpp"

// The caller's first choice (its running address rounded down to 128 MiB)
// when it lies in a usable memory region of the tree or the tree cannot be
// used; otherwise the lowest region start below 4 GiB rounded up to 2 MiB.
// Reads the tree and nothing else; preserves r4-r11 (AAPCS). A C name: the
// boot entry calls it.
extern "C" u32 select_ram_start(u32 default_start, const void* tree);
