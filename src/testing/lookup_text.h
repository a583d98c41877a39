// A resolver's answer as one text, to compare in a table or carry out of a child process.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace pathgauge {

// "a,b,c" for a list, "error: <message>" for a failure.
inline std::string Show(const Result<std::vector<std::string>>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  std::string out;
  for (const std::string& a : r.value()) out += (out.empty() ? "" : ",") + a;
  return out;
}

}  // namespace pathgauge
