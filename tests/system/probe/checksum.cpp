#include "tests/system/probe/checksum.hpp"

#pragma GCC visibility push(hidden)

void add_words(CheckSums& sums, const u32* first, u32 words) {
  // A 21 MB padded probe passes through here on an emulated core: four
  // words per turn keeps the loop to loads and adds.
  u32 sum = sums.sum;
  u32 fold = sums.fold;
  const u32* p = first;
  for (u32 n = words / 4; n != 0; --n, p += 4) {
    u32 w0 = p[0], w1 = p[1], w2 = p[2], w3 = p[3];
    sum += w0;
    fold += sum;
    sum += w1;
    fold += sum;
    sum += w2;
    fold += sum;
    sum += w3;
    fold += sum;
  }
  for (u32 n = words % 4; n != 0; --n) {
    sum += *p++;
    fold += sum;
  }
  sums.sum = sum;
  sums.fold = fold;
}

#pragma GCC visibility pop
