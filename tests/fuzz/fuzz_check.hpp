// A property that every input must keep; a broken one aborts, so libFuzzer
// keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, what)                                                          \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "fuzz check failed: %s\n", std::string(what).c_str()); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)
