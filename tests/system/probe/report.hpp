// The probe's report: one "key=value" line per fact, written through ARM
// semihosting, and kept in a small store so that the expectations can be
// judged against what was reported.
#pragma once
#include "include/types.hpp"

#pragma GCC visibility push(hidden)

inline constexpr u32 fact_key_bytes = 48;

struct Fact {
  char key[fact_key_bytes];
  bool is_text;
  u64 number;
  const char* text;  // not NUL-terminated: text_length bytes
  u32 text_length;
};

// A fact name built from pieces: Key("mem").add(2).add(".base").
struct Key {
  char text[fact_key_bytes];
  u32 length;
  Key() : text{}, length(0) {}
  explicit Key(const char* first) : text{}, length(0) { add(first); }
  Key& add(const char* piece);
  Key& add(const char* piece, u32 piece_length);
  Key& add(u32 decimal);
};

void fact_hex(const char* key, u64 value);
void fact_decimal(const char* key, u64 value);
void fact_text(const char* key, const char* text, u32 length);
void fact_text(const char* key, const char* text);  // NUL-terminated
inline void fact_hex(const Key& key, u64 value) { fact_hex(key.text, value); }
inline void fact_decimal(const Key& key, u64 value) { fact_decimal(key.text, value); }
inline void fact_text(const Key& key, const char* text, u32 length) {
  fact_text(key.text, text, length);
}
inline void fact_text(const Key& key, const char* text) { fact_text(key.text, text); }

// The first fact reported under this name, or null.
const Fact* find_fact(const char* key);

// Raw output: a NUL-terminated text, and the line writer the facts use.
void write_text(const char* text);

struct Line {
  char text[320];
  u32 length;
  Line() : text{}, length(0) {}
  Line& add(const char* piece);
  Line& add(const char* piece, u32 piece_length);
  Line& add_hex(u64 value);
  Line& add_decimal(u64 value);
  void write();  // appends the line feed
};

// Ends the QEMU run with this exit status (SYS_EXIT_EXTENDED).
[[noreturn]] void exit_run(u32 status);

u32 c_string_length(const char* text);
bool same_text(const char* a, const char* b);
// True when `needle` occurs in the `length` bytes of `text`.
bool text_contains(const char* text, u32 length, const char* needle);

#pragma GCC visibility pop
