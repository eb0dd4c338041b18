// The probe's check of its own bytes: two 32-bit sums over the covered
// words (see ProbeHeader). tests/system/probe_image.py computes the same.
#pragma once
#include "include/types.hpp"

#pragma GCC visibility push(hidden)

struct CheckSums {
  u32 sum;   // sum of the words
  u32 fold;  // sum of the running sums, so that moved words show too
};

// Continues `sums` over the words [first, first + words).
void add_words(CheckSums& sums, const u32* first, u32 words);

#pragma GCC visibility pop
