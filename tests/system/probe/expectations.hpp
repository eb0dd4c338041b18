// Judging the expectations that the host tool wrote into the probe against
// the facts it reported.
#pragma once
#include "include/types.hpp"

#pragma GCC visibility push(hidden)

// Reports expect.count, one expect.fail line per failed record and
// expect.failed; returns the number of failures.
u32 judge_expectations();

#pragma GCC visibility pop
