// Property checks for the fuzz targets. A broken property aborts, which
// libFuzzer records as a crash together with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vornik::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
  std::abort();
}

}  // namespace vornik::fuzz

// FUZZ_CHECK(cond) or FUZZ_CHECK(cond, detail): detail is any expression
// convertible to std::string, evaluated only when cond is false.
#define FUZZ_CHECK(cond, ...)                                                               \
  do {                                                                                      \
    if (!(cond)) ::vornik::fuzz::Fail(__FILE__, __LINE__, #cond, std::string(__VA_ARGS__)); \
  } while (false)
