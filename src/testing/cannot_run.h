// What a test that cannot run does: outside CI it is skipped with its reason; under CI=true it
// fails with it, so a suite run without the rights it needs cannot pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace pathgauge {

// CI=true: every test must run.
inline bool MustRunEverything() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// In a test body (or a void helper): ends it as skipped outside CI and as failed under CI=true.
#define PG_CANNOT_RUN(why)                                                    \
  do {                                                                        \
    const std::string pg_why_ = (why);                                        \
    if (::pathgauge::MustRunEverything()) {                                   \
      GTEST_FAIL() << "cannot run, and CI=true allows no skips: " << pg_why_; \
    } else {                                                                  \
      GTEST_SKIP() << pg_why_;                                                \
    }                                                                         \
  } while (0)

}  // namespace pathgauge
