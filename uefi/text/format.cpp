// Formatted printing for the stub's messages and the command-line conversion.
//
// Every byte of the output advances the position, stored or not, so the
// result is always the length the whole output needs; bytes land only below
// `size` and the NUL goes to min(pos, size - 1). Decimal conversion of 64-bit
// values uses four 16-bit limbs and base-10,000 groups with reciprocal
// multiplications: the image links no 64-bit division routine.
#include "uefi/text/format.hpp"

#include "support/string_routines.hpp"
#include "uefi/text/utf.hpp"

namespace stub {
namespace {

constexpr char digit_table[] = "0123456789ABCDEF";
constexpr char lower_case_bit = 0x20;
constexpr u32 unlimited = 0x7fffffff;  // UTF-16 measuring limit without a precision
constexpr u32 digit_buffer_size = 22;  // octal form of a 64-bit value
constexpr u32 decimal_group_digits = 20;

struct Output {
  char* buffer;
  u32 size;
  u32 pos;

  void put(char c) {
    if (pos < size) buffer[pos] = c;
    ++pos;
  }
  // As `count` calls of put(c), but in time bounded by the buffer, so that a
  // huge width costs nothing.
  void repeat(char c, u32 count) {
    if (pos < size) {
      u32 room = size - pos;
      u32 stored = count < room ? count : room;
      for (u32 i = 0; i < stored; ++i) buffer[pos + i] = c;
    }
    pos += count;
  }
};

enum class Qualifier { none, hh, h, l, ll };

struct FieldFormat {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  s32 width = 0;
  bool has_precision = false;
  s32 precision = 0;
  Qualifier qualifier = Qualifier::none;
};

// UTF-8 length of a UTF-16 string, stopping at its NUL or before the first
// character that would take the length past `limit`. A high surrogate whose
// three bytes would end exactly at the limit is left out without reading the
// unit behind it, so a caller may bound an unterminated string by the limit.
u32 measure_utf16(const char16_t* text, u32 limit) {
  u32 length = 0;
  const char16_t* p = text;
  while (length < limit) {
    u32 unit = *p;
    if (unit == 0) break;
    u32 need = utf8_length(unit);
    if (length + need > limit) break;
    if (is_high_surrogate(unit)) {
      if (length + need == limit) break;
      if (is_low_surrogate(p[1])) {
        length += surrogate_pair_utf8_length;
        p += 2;
        continue;
      }
    }
    length += need;
    ++p;
  }
  return length;
}

// Writes exactly `length` bytes (a length from measure_utf16) of the string.
// A character of two or more bytes is stored only when it ends before the
// buffer's last byte; otherwise a 0 marks where it would have begun.
void write_utf16(Output& out, const char16_t* text, u32 length) {
  const char16_t* p = text;
  u32 done = 0;
  while (done < length) {
    u32 unit = *p++;
    u32 code_point = unit;
    if (is_high_surrogate(unit) && is_low_surrogate(*p)) {
      code_point = code_point_of_pair(unit, *p);
      ++p;
    } else if (is_surrogate(unit)) {
      code_point = replacement_character;
    }
    if (code_point <= 0x7f) {
      out.put(static_cast<char>(code_point));
      done += 1;
      continue;
    }
    char bytes[4];
    const u32 count = encode_utf8(code_point, bytes);
    if (out.pos < out.size) {
      out.buffer[out.pos] = 0;
      if (out.size - out.pos > count)
        for (u32 i = 0; i < count; ++i) out.buffer[out.pos + i] = bytes[i];
    }
    out.pos += count;
    done += count;
  }
}

// The digits of a non-zero value end at `end`; returns how many there are.
u32 put_decimal(char* end, u64 value) {
  u32 q0 = static_cast<u32>(value) & 0xffff;
  u32 q1 = static_cast<u32>(value >> 16) & 0xffff;
  u32 q2 = static_cast<u32>(value >> 32) & 0xffff;
  u32 q3 = static_cast<u32>(value >> 48);
  // Limb weights in base 10,000: 2^16 = 6|5536, 2^32 = 42|9496|7296,
  // 2^48 = 281|4749|7671|0656.
  u32 carry = put_low_4_digits(end, q0 + 5536 * q1 + 7296 * q2 + 656 * q3);
  carry = put_low_4_digits(end - 4, carry + 6 * q1 + 9496 * q2 + 7671 * q3);
  carry = put_low_4_digits(end - 8, carry + 42 * q2 + 4749 * q3);
  carry = put_low_4_digits(end - 12, carry + 281 * q3);
  put_4_digits(end - 16, carry);
  const char* first = end - decimal_group_digits;
  while (*first == '0') ++first;
  return static_cast<u32>(end - first);
}

u32 put_octal(char* end, u64 value) {
  char* p = end;
  for (; value != 0; value >>= 3) *--p = static_cast<char>('0' + (value & 7));
  return static_cast<u32>(end - p);
}

u32 put_hexadecimal(char* end, u64 value, char case_bit) {
  char* p = end;
  for (; value != 0; value >>= 4) *--p = digit_table[value & 15] | case_bit;
  return static_cast<u32>(end - p);
}

void format_number(Output& out, FieldFormat field, char conversion, va_list* args) {
  bool is_signed = conversion == 'd' || conversion == 'i';
  if (is_signed || conversion == 'u') field.alternate = false;

  u64 value;
  if (conversion == 'p') {
    value = va_arg(*args, u32);
  } else if (is_signed) {
    s64 v;
    switch (field.qualifier) {
      case Qualifier::hh: v = static_cast<int8_t>(va_arg(*args, int)); break;
      case Qualifier::h: v = static_cast<int16_t>(va_arg(*args, int)); break;
      case Qualifier::ll: v = va_arg(*args, long long); break;
      default: v = va_arg(*args, int); break;
    }
    value = static_cast<u64>(v);
  } else {
    switch (field.qualifier) {
      case Qualifier::hh: value = static_cast<u8>(va_arg(*args, unsigned)); break;
      case Qualifier::h: value = static_cast<u16>(va_arg(*args, unsigned)); break;
      case Qualifier::ll: value = va_arg(*args, unsigned long long); break;
      default: value = va_arg(*args, unsigned); break;
    }
  }

  char sign = 0;
  if (is_signed) {
    if (static_cast<s64>(value) < 0) {
      value = 0 - value;  // the most negative value gives 2^63
      sign = '-';
    } else if (field.plus) {
      sign = '+';
    } else if (field.space) {
      sign = ' ';
    }
    if (sign) --field.width;
  }

  char digits[digit_buffer_size];
  char* end = digits + digit_buffer_size;
  u32 count = 0;
  if (value != 0) {
    switch (conversion) {
      case 'o': count = put_octal(end, value); break;
      case 'x':
      case 'p': count = put_hexadecimal(end, value, lower_case_bit); break;
      case 'X': count = put_hexadecimal(end, value, 0); break;
      default: count = put_decimal(end, value); break;
    }
  }

  s32 precision = field.has_precision ? field.precision : conversion == 'p' ? 8 : 1;
  if (precision < static_cast<s32>(count)) precision = static_cast<s32>(count);

  char prefix = 0;
  if (field.alternate) {
    if (conversion == 'o') {
      if (static_cast<s32>(count) == precision) ++precision;
    } else if (precision > 0) {
      prefix = conversion == 'X' ? 'X' : 'x';
      field.width -= 2;
    }
  }
  if (field.zero && precision < field.width) precision = field.width;

  u32 fill = field.width > precision ? static_cast<u32>(field.width - precision) : 0;
  if (!field.left) out.repeat(' ', fill);
  if (sign) out.put(sign);
  if (prefix) {
    out.put('0');
    out.put(prefix);
  }
  out.repeat('0', static_cast<u32>(precision) - count);
  for (const char* p = end - count; p < end; ++p) out.put(*p);
  if (field.left) out.repeat(' ', fill);
}

void format_text(Output& out, const FieldFormat& field, char conversion, va_list* args) {
  const char* bytes = nullptr;
  const char16_t* units = nullptr;
  char16_t one_unit[2] = {0, 0};
  char one_byte = 0;
  u32 length;

  if (conversion == 'c') {
    if (field.qualifier == Qualifier::l) {
      one_unit[0] = static_cast<char16_t>(va_arg(*args, unsigned) & 0xffff);
      units = one_unit;
      length = measure_utf16(units, unlimited);
    } else {
      one_byte = static_cast<char>(va_arg(*args, int));
      bytes = &one_byte;
      length = 1;
    }
  } else if (field.qualifier == Qualifier::l) {
    units = va_arg(*args, const char16_t*);
    if (units) length = measure_utf16(units, field.has_precision ? static_cast<u32>(field.precision)
                                                                : unlimited);
  } else {
    bytes = va_arg(*args, const char*);
    if (bytes) length = field.has_precision ? strnlen(bytes, static_cast<u32>(field.precision))
                                           : strlen(bytes);
  }
  if (!bytes && !units) {
    bytes = "(null)";
    length = (!field.has_precision || field.precision > 5) ? 6 : 0;
  }

  u32 width = static_cast<u32>(field.width);
  u32 fill = width > length ? width - length : 0;
  if (!field.left) out.repeat(' ', fill);
  if (units) {
    write_utf16(out, units, length);
  } else {
    for (u32 i = 0; i < length; ++i) out.put(bytes[i]);
  }
  if (field.left) out.repeat(' ', fill);
}

}  // namespace

s32 read_format_int(const char** cursor, va_list* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int);
  }
  u32 value = 0;  // wraps silently: no format of the stub comes near 2^31
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<u32>(*p - '0');
  *cursor = p;
  return static_cast<s32>(value);
}

void put_4_digits(char* end, u32 value) {
  for (int i = 0; i < 3; ++i) {
    u32 quotient = (value * 0xccd) >> 15;  // value / 10, exact below 16,389
    *--end = static_cast<char>('0' + (value - 10 * quotient));
    value = quotient;
  }
  *--end = static_cast<char>('0' + value);
}

u32 put_low_4_digits(char* end, u32 value) {
  // value / 10,000, exact below 1,128,869,999, which covers every group sum.
  u32 quotient = static_cast<u32>((static_cast<u64>(value) * 0x346dc5d7) >> 32) >> 11;
  put_4_digits(end, value - quotient * 10000);
  return quotient;
}

u32 vsnprintf(char* buffer, u32 size, const char* format, va_list caller_args) {
  va_list args;
  va_copy(args, caller_args);
  Output out{buffer, size, 0};
  const char* f = format;
  for (;;) {
    char c = *f;
    if (c == 0) break;
    if (c != '%') {
      out.put(c);
      ++f;
      continue;
    }
    if (f[1] == '%') {
      out.put('%');
      f += 2;
      continue;
    }
    ++f;

    FieldFormat field;
    for (bool more = true; more;) {
      switch (*f) {
        case '-': field.left = true; break;
        case '0': field.zero = true; break;
        case '+': field.plus = true; break;
        case ' ': field.space = true; break;
        case '#': field.alternate = true; break;
        default: more = false; continue;
      }
      ++f;
    }
    field.width = read_format_int(&f, &args);
    if (field.width < 0) {
      field.left = true;
      // The magnitude; the one value without one is taken as the largest.
      field.width = field.width == INT32_MIN ? INT32_MAX : -field.width;
    }
    if (field.left) field.zero = false;
    if (*f == '.') {
      ++f;
      s32 precision = read_format_int(&f, &args);
      if (precision >= 0) {
        field.has_precision = true;
        field.precision = precision;
        field.zero = false;
      }
    }
    if (*f == 'h' || *f == 'l') {
      bool doubled = f[1] == *f;
      if (*f == 'h') field.qualifier = doubled ? Qualifier::hh : Qualifier::h;
      else field.qualifier = doubled ? Qualifier::ll : Qualifier::l;
      f += doubled ? 2 : 1;
    }

    char conversion = *f;
    bool known = true;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'p': format_number(out, field, conversion, &args); break;
      case 'c':
      case 's': format_text(out, field, conversion, &args); break;
      default: known = false; break;
    }
    if (!known) break;  // an unsupported or cut-off conversion ends the output
    ++f;
  }
  if (size != 0) buffer[out.pos < size - 1 ? out.pos : size - 1] = 0;
  va_end(args);
  return out.pos;
}

u32 snprintf(char* buffer, u32 size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  u32 length = vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

}  // namespace stub
