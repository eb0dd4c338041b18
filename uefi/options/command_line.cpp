// Command-line splitting. White space is what `ctype_table` calls white
// space; double quotes keep it inside a parameter and are removed only at a
// parameter's or a value's two ends.
#include "uefi/options/command_line.hpp"

#include "support/string_routines.hpp"

#include "uefi/text/ctype_table.hpp"

namespace stub {

char* skip_whitespace(char* text) {
  while (is_space(*text)) ++text;
  return text;
}

char* split_next_param(char* text, char** name_out, char** value_out) {
  bool began_quoted = *text == '"';
  char* start = began_quoted ? text + 1 : text;
  bool quoted = began_quoted;

  u32 i = 0;
  u32 separator = 0;  // 0: none, since position 0 never separates
  for (;; ++i) {
    char c = start[i];
    if (c == 0 || (!quoted && is_space(c))) break;
    if (separator == 0 && c == '=' && i != 0) separator = i;
    if (c == '"') quoted = !quoted;
  }
  bool stopped_at_space = start[i] != 0;
  // The parameter's last character; for a lone quote at the very end this is
  // the opening quote itself, which still lies inside text.
  char* last = start + i - 1;

  *name_out = start;
  if (separator != 0) {
    start[separator] = 0;
    char* value = start + separator + 1;
    if (*value == '"') {
      ++value;
      if (*last == '"') *last = 0;
    }
    *value_out = value;
  } else {
    *value_out = nullptr;
  }
  if (began_quoted && *last == '"') *last = 0;

  char* next = start + i;
  if (stopped_at_space) *next++ = 0;
  return skip_whitespace(next);
}

u8 option_list_has(const char* list, const char* item) {
  u32 length = static_cast<u32>(strlen(item));
  const char* p = list;
  while (*p != 0) {
    if (strncmp(p, item, length) == 0 && (p[length] == ',' || p[length] == 0)) return 1;
    while (*p != 0 && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

}  // namespace stub
