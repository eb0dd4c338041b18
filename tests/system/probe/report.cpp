/*
 * Turns each reported fact into one "key=value" line sent through semihosting, and keeps it in a
 * fixed table that find_fact searches later. The fact functions store first and print second, so a
 * full table costs only the lookup, not the output. Key and Line build their text in fixed buffers
 * and cut what does not fit. exit_run hands the final status to the emulator.
 */
#include "tests/system/probe/report.hpp"

#include "tests/system/probe/cpu.hpp"

#pragma GCC visibility push(hidden)

namespace {

constexpr u32 sys_write0 = 0x04;
constexpr u32 sys_exit_extended = 0x20;
constexpr u32 application_exit = 0x20026;  // ADP_Stopped_ApplicationExit
constexpr u32 fact_capacity = 384;

constinit Fact facts[fact_capacity];
constinit u32 fact_count;

void copy_key(char* to, const char* from) {
  u32 i = 0;
  // A stored key holds at most 47 characters plus the NUL. The printed line gets the uncut key,
  // but looking up a longer name finds nothing.
  for (; i + 1 < fact_key_bytes && from[i] != 0; ++i) to[i] = from[i];
  to[i] = 0;
}

Fact* new_fact(const char* key) {
  if (fact_count == fact_capacity) return nullptr;  // still printed, not kept
  Fact* fact = &facts[fact_count++];
  copy_key(fact->key, key);
  return fact;
}

}  // namespace

u32 c_string_length(const char* text) {
  u32 n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool same_text(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  // The loop stops at the first difference or at a's NUL, so equality here means that both texts
  // ended together.
  return *a == *b;
}

bool text_contains(const char* text, u32 length, const char* needle) {
  u32 n = c_string_length(needle);
  // Keeps the scan inside `length`, as the text need not end in a NUL. An empty needle matches.
  if (n > length) return false;
  for (u32 at = 0; at + n <= length; ++at) {
    u32 i = 0;
    while (i < n && text[at + i] == needle[i]) ++i;
    if (i == n) return true;
  }
  return false;
}

Key& Key::add(const char* piece) { return add(piece, c_string_length(piece)); }

Key& Key::add(const char* piece, u32 piece_length) {
  for (u32 i = 0; i < piece_length && length + 1 < fact_key_bytes; ++i) text[length++] = piece[i];
  text[length] = 0;
  return *this;
}

Key& Key::add(u32 decimal) {
  char digits[10];
  u32 n = 0;
  // Digits come out lowest first and are added in reverse: 305 is stored as 5, 0, 3. Testing at
  // the end makes 0 yield one digit.
  do {
    digits[n++] = static_cast<char>('0' + decimal % 10);
    decimal /= 10;
  } while (decimal != 0);
  while (n != 0) add(&digits[--n], 1);
  return *this;
}

Line& Line::add(const char* piece) { return add(piece, c_string_length(piece)); }

Line& Line::add(const char* piece, u32 piece_length) {
  // One byte stays free for the line feed, one for the NUL.
  for (u32 i = 0; i < piece_length && length + 2 < sizeof(text); ++i) {
    char c = piece[i];
    text[length++] = (c == '\n' || c == '\r' || c == 0) ? ' ' : c;
  }
  return *this;
}

Line& Line::add_hex(u64 value) {
  char digits[18] = {'0', 'x'};
  u32 n = 2;
  bool started = false;
  for (int shift = 60; shift >= 0; shift -= 4) {
    u32 nibble = static_cast<u32>(value >> shift) & 0xf;
    // Leading zeros are skipped, but the last nibble is always written: 0x1a0 gives "0x1a0" and 0
    // gives "0x0".
    if (nibble != 0 || started || shift == 0) {
      digits[n++] = "0123456789abcdef"[nibble];
      started = true;
    }
  }
  return add(digits, n);
}

Line& Line::add_decimal(u64 value) {
  if (value >> 32) return add_hex(value);  // no 64-bit division in the probe
  Key digits;
  digits.add(static_cast<u32>(value));
  return add(digits.text, digits.length);
}

void Line::write() {
  // add() stops at length 318, so the line feed and NUL fit even in a full line.
  text[length++] = '\n';
  text[length] = 0;
  write_text(text);
  length = 0;
}

void write_text(const char* text) { semihost_call(sys_write0, text); }

void fact_hex(const char* key, u64 value) {
  if (Fact* fact = new_fact(key)) fact->number = value;
  Line().add(key).add("=").add_hex(value).write();
}

void fact_decimal(const char* key, u64 value) {
  if (Fact* fact = new_fact(key)) fact->number = value;
  Line().add(key).add("=").add_decimal(value).write();
}

void fact_text(const char* key, const char* text, u32 length) {
  if (Fact* fact = new_fact(key)) {
    fact->is_text = true;
    // Only the pointer is kept, so the bytes must stay in place and unchanged for as long as
    // find_fact's callers read them.
    fact->text = text;
    fact->text_length = length;
  }
  Line().add(key).add("=").add(text, length).write();
}

void fact_text(const char* key, const char* text) { fact_text(key, text, c_string_length(text)); }

const Fact* find_fact(const char* key) {
  // With duplicate keys the earliest entry wins.
  for (u32 i = 0; i < fact_count; ++i) {
    if (same_text(facts[i].key, key)) return &facts[i];
  }
  return nullptr;
}

void exit_run(u32 status) {
  const u32 block[2] = {application_exit, status};
  semihost_call(sys_exit_extended, block);
  for (;;) {
  }
}

#pragma GCC visibility pop
