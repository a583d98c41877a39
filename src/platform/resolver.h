#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace pathgauge {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Forward lookup: address texts in the resolver's order. An IP literal yields itself and no
  // query is made. An empty name fails. No deadline of our own.
  virtual Result<std::vector<std::string>> LookupHost(const std::string& host) = 0;
  // Reverse lookup of an address text: names, as the resolver gives them.
  virtual Result<std::vector<std::string>> LookupAddr(const std::string& addr) = 0;
};

// The system's resolver (getaddrinfo/getnameinfo). Never destroyed, so lookups still running at
// exit may use it.
Resolver& SystemResolver();

}  // namespace pathgauge
