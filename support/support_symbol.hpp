// The one switch between the image's names for its run-time routines and the
// names under which the test builds compile the same sources.
//
// The image is its own C library: memcpy, strlen, __aeabi_uidiv and the rest
// are defined here under their standard names. Unit and host builds link a
// real C library (and libgcc) whose routines of the same names the test
// programs themselves rely on, so there every routine of this folder carries
// the prefix "tavik_" and tests compare it against the C library's.
//
// Plain preprocessor text on purpose: assembly sources include it too.
#pragma once

#if defined(TAVIK_IMAGE)
#define SUPPORT_SYMBOL(name) name
#else
#define SUPPORT_SYMBOL(name) tavik_##name
#endif
