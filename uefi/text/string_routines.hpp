// The standard string routines the stub calls. In the image they are the
// image's own (support/); the test and fuzz builds use the C library's.
#pragma once

#if defined(TAVIK_IMAGE)
#include "support/string_routines.hpp"
#else
#include <string.h>
#endif
