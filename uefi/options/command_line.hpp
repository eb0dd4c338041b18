// Splitting a command line into name=value parameters, quote-aware, and the
// test for an item of a comma-separated option value. Nothing here allocates
// or prints; split_next_param writes NULs into the text it is given.
#pragma once
#include "include/types.hpp"

namespace stub {

// The first character of text that is not white space (the NUL ends it).
char* skip_whitespace(char* text);

// text points at a parameter (neither NUL nor white space). Stores its name
// and value (null without '='), both pointing into text, and returns the
// start of the next parameter.
char* split_next_param(char* text, char** name_out, char** value_out);

// 1 when one of the comma-separated items of list equals item, else 0.
u8 option_list_has(const char* list, const char* item);

}  // namespace stub
