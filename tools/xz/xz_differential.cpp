// Differential test against liblzma: streams that liblzma makes from random
// data with random settings (presets, lc/lp/pb, dictionaries, check None or
// CRC32, the ARM filter, blocks cut by full flushes) must decode here to the
// same bytes that liblzma's own decoder gives, one-shot and multi-call.
//
//   xz_differential SECONDS [SEED]
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "include/global_offset_table.hpp"
#include "tools/xz/fuzz_support.hpp"
#include "xz/xz_decompress.hpp"

using namespace xz;

namespace {

using Bytes = std::vector<uint8_t>;
// Holds the text last passed to remember, which the one-shot decoder gets as its callback; main
// clears it before each case so that an old message is not reported.
std::string message;
void remember(const char* m) { message = m; }

// Picks a length up to 200,000 bytes, cut below 64 in about one case of eight so that empty and
// tiny inputs turn up often. The buffer starts zeroed, which is all the default kind needs.
Bytes generated_data(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 4);
  size_t n = std::uniform_int_distribution<size_t>(0, 200'000)(rng);
  if (rng() % 8 == 0) n %= 64;
  Bytes d(n);
  switch (kind(rng)) {
    case 0:  // noise
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      break;
    case 1:  // few symbols
      for (auto& b : d) b = "abcde\n"[rng() % 6];
      break;
    // Copies reach back 1 to 300 bytes. The i > 300 test keeps the source index at 1 or more: at i
    // = 301 the farthest source is d[1].
    case 2:  // runs and repeats
      for (size_t i = 0; i < n; ++i)
        d[i] = (i > 300 && rng() % 4) ? d[i - 1 - rng() % 300] : static_cast<uint8_t>(rng() % 7);
      break;
    case 3:  // A32-like words with BL instructions
      // Only whole words are written; one to three bytes left at the end stay zero.
      for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t w = rng() % 3 == 0 ? 0xeb000000u | (rng() & 0xffffff) : 0xe5900000u | (rng() & 0xfff);
        memcpy(&d[i], &w, 4);
      }
      break;
    default:  // zeros
      break;
  }
  return d;
}

// Fills `what` with the chosen settings before encoding starts, so that main can name them in
// either kind of report. A false return means liblzma failed to encode, which main treats as
// trouble of the test and not as a disagreement.
bool encode(std::mt19937& rng, const Bytes& in, Bytes& out, std::string& what) {
  lzma_options_lzma opt;
  uint32_t preset = rng() % 10 | (rng() % 4 == 0 ? LZMA_PRESET_EXTREME : 0);
  if (lzma_lzma_preset(&opt, preset)) return false;
  if (rng() % 2) {
    opt.lc = rng() % 5;
    // LZMA2 requires lc + lp to be at most 4: with lc = 3, lp can be only 0 or 1.
    opt.lp = rng() % (5 - opt.lc);
    opt.pb = rng() % 5;
  }
  // Powers of two from 4 KiB (shift 0) to 8 MiB (shift 11); otherwise the preset's size stays.
  if (rng() % 2) opt.dict_size = 4096u << (rng() % 12);
  bool arm = rng() % 2;
  lzma_check check = rng() % 3 == 0 ? LZMA_CHECK_NONE : LZMA_CHECK_CRC32;
  // Room for the longest chain: the ARM filter, LZMA2 and the terminator. LZMA2 has to come last
  // among the filters.
  lzma_filter filters[3];
  int f = 0;
  if (arm) filters[f++] = {LZMA_FILTER_ARM, nullptr};
  filters[f++] = {LZMA_FILTER_LZMA2, &opt};
  filters[f] = {LZMA_VLI_UNKNOWN, nullptr};
  char buf[160];
  snprintf(buf, sizeof buf, "size %zu preset %u lc %u lp %u pb %u dict %u arm %d check %d", in.size(),
           preset & 0xff, opt.lc, opt.lp, opt.pb, opt.dict_size, arm, check);
  what = buf;

  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_encoder(&s, filters, check) != LZMA_OK) return false;
  out.assign(in.size() + in.size() / 2 + 65536, 0);
  s.next_out = out.data();
  s.avail_out = out.size();
  size_t at = 0;
  while (at < in.size()) {
    // Full flushes at random points end a block; the next one starts anew.
    size_t piece = rng() % 3 == 0 ? 1 + rng() % 70'000 : in.size() - at;
    piece = std::min(piece, in.size() - at);
    s.next_in = in.data() + at;
    s.avail_in = piece;
    lzma_ret r;
    do r = lzma_code(&s, LZMA_FULL_FLUSH);
    while (r == LZMA_OK && (s.avail_in > 0 || r != LZMA_STREAM_END));
    // After a full flush LZMA_STREAM_END means that the flush is complete; the encoder then
    // accepts more input.
    if (r != LZMA_STREAM_END) return false;
    at += piece;
  }
  // Finishing writes the Index and footer. Empty input skips the loop above and comes straight
  // here.
  lzma_ret r;
  do r = lzma_code(&s, LZMA_FINISH);
  while (r == LZMA_OK);
  out.resize(s.total_out);
  lzma_end(&s);
  return r == LZMA_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 20;
  // A fixed default seed repeats the same sequence of cases; the time limit decides how far a run
  // gets into it.
  unsigned seed = argc > 2 ? static_cast<unsigned>(atoi(argv[2])) : 20260101;
  std::mt19937 rng(seed);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int cases = 0, failures = 0;
  while (std::chrono::steady_clock::now() < until) {
    Bytes plain = generated_data(rng), packed;
    std::string what;
    if (!encode(rng, plain, packed, what)) {
      fprintf(stderr, "liblzma could not encode: %s\n", what.c_str());
      return 2;
    }
    ++cases;
    // The spare byte lets a result one byte too long show up as a mismatch, and keeps the buffer
    // non-empty for empty input.
    Bytes theirs(plain.size() + 1);
    size_t in_pos = 0, out_pos = 0;
    uint64_t limit = UINT64_MAX;
    lzma_ret lr = lzma_stream_buffer_decode(&limit, 0, nullptr, packed.data(), &in_pos, packed.size(),
                                            theirs.data(), &out_pos, theirs.size());
    theirs.resize(out_pos);

    // The one-shot entry's input as the image carries it: the stream, then
    // the unpacked-size word.
    Bytes payload = packed;
    // Little-endian: 200,000 (0x00030d40) is appended as 40 0d 03 00.
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(plain.size() >> (8 * i)));
    fuzz_reset_heap();
    Bytes ours(plain.size() ? plain.size() : 1);
    message.clear();
    int rc = xz_decompress_buffer(payload.data(), static_cast<uint32_t>(payload.size()), ours.data(), remember);
    ours.resize(plain.size());

    std::vector<uint32_t> splits;
    for (int i = 0; i < 13; ++i) splits.push_back(1 + rng() % 64);
    fuzz_reset_heap();
    // About one case in four uses the small pieces, the rest whole buffers. A correct decode never
    // passes the cap of plain.size() + 64; one that does stops in status_progress and counts as a
    // disagreement.
    MultiCallOutcome multi = fuzz_multi_call(packed.data(), packed.size(), rng() % 4 ? std::vector<uint32_t>{} : splits,
                                             plain.size() + 64);

    bool agree = lr == LZMA_OK && rc == 0 && theirs == plain && ours == plain && multi.status == status_end &&
                 multi.out == plain;
    if (!agree) {
      ++failures;
      fprintf(stderr, "case %d (%s): liblzma %d, one-shot %d %s, multi-call %u\n", cases, what.c_str(), lr, rc,
              message.c_str(), static_cast<unsigned>(multi.status));
      // Stops at the sixth failure.
      if (failures > 5) break;
    }
  }
  printf("xz_differential: %d cases, %d disagreements (seed %u)\n", cases, failures, seed);
  // A run without a single case, such as one with SECONDS 0, also fails.
  return failures == 0 && cases > 0 ? 0 : 1;
}
