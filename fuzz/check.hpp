/*
 * Reports a false condition on stderr and aborts, in release builds too, since unlike assert it
 * ignores NDEBUG.
 */
#pragma once
// A broken property stops the fuzzer with the failing input saved.
#include <cstdio>
#include <cstdlib>

// The do-while makes the macro one statement, usable unbraced under an if or for.
#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond);     \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
