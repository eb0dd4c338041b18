#include "tests/system/probe/expectations.hpp"

#include "tests/system/probe/probe_layout.hpp"
#include "tests/system/probe/report.hpp"

#pragma GCC visibility push(hidden)

namespace {

const char* op_symbol(ExpectOp op) {
  switch (op) {
    case ExpectOp::equal: return "==";
    case ExpectOp::not_equal: return "!=";
    case ExpectOp::below: return "<";
    case ExpectOp::at_least: return ">=";
    case ExpectOp::exists: return "exists";
    case ExpectOp::absent: return "absent";
    case ExpectOp::text_equal: return "==";
    case ExpectOp::text_has: return "~";
    default: return "?";
  }
}

bool text_is(const Fact& f, const char* wanted) {
  return f.text_length == c_string_length(wanted) && text_contains(f.text, f.text_length, wanted);
}

// Why a record fails, or null when it holds.
const char* verdict(const Expectation& e, const Fact* f) {
  switch (e.op) {
    case ExpectOp::exists: return f ? nullptr : "missing";
    case ExpectOp::absent: return f ? "present" : nullptr;
    default: break;
  }
  if (f == nullptr) return "missing";
  switch (e.op) {
    case ExpectOp::text_equal:
      if (!f->is_text) return "not text";
      return text_is(*f, e.text) ? nullptr : "differs";
    case ExpectOp::text_has:
      if (!f->is_text) return "not text";
      return text_contains(f->text, f->text_length, e.text) ? nullptr : "differs";
    default: break;
  }
  if (f->is_text) return "not a number";
  u64 v = f->number;
  switch (e.op) {
    case ExpectOp::equal: return (v & e.mask) == e.value ? nullptr : "differs";
    case ExpectOp::not_equal: return (v & e.mask) != e.value ? nullptr : "differs";
    case ExpectOp::below: return v < e.value ? nullptr : "differs";
    case ExpectOp::at_least: return v >= e.value ? nullptr : "differs";
    default: return "unknown operation";
  }
}

void report_failure(const Expectation& e, const Fact* f, const char* why) {
  Line line;
  line.add("expect.fail=").add(e.key);
  bool masked = (e.op == ExpectOp::equal || e.op == ExpectOp::not_equal) && e.mask != ~0ull;
  if (masked) line.add(" & ").add_hex(e.mask);
  line.add(" ").add(op_symbol(e.op));
  if (e.op == ExpectOp::text_equal || e.op == ExpectOp::text_has) {
    line.add(" ").add(e.text);
  } else if (e.op != ExpectOp::exists && e.op != ExpectOp::absent) {
    line.add(" ").add_hex(e.value);
  }
  line.add(": ").add(why);
  if (f != nullptr) {
    line.add(" (got ");
    if (f->is_text)
      line.add(f->text, f->text_length);
    else
      line.add_hex(f->number);
    line.add(")");
  }
  line.write();
}

}  // namespace

u32 judge_expectations() {
  u32 count = probe_header.expect_count;
  if (count > probe_header.expect_capacity || count > expect_capacity) {
    fact_text("expect.records", "bad count");
    return 1;
  }
  fact_decimal("expect.count", count);
  u32 failed = 0;
  for (u32 i = 0; i < count; ++i) {
    const Expectation& e = probe_expectations[i];
    const Fact* f = find_fact(e.key);
    if (const char* why = verdict(e, f)) {
      report_failure(e, f, why);
      ++failed;
    }
  }
  fact_decimal("expect.failed", failed);
  return failed;
}

#pragma GCC visibility pop
