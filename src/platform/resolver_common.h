// Internal to the platform layer: what every system's resolver does alike.
#pragma once

#include <string>

#include "platform/resolver.h"
#include "util/result.h"

namespace pathgauge {

// "lookup "name": why". The name is the user's text or a hosts file's, so it is quoted: no
// control byte of it reaches a terminal raw.
Error LookupError(const std::string& name, const std::string& why);

// True for a text the system takes as an IP address as it stands, so no query is made; an IPv6
// address may carry a "%zone".
bool IsIpLiteral(const std::string& host);

// The system's resolver, made once by SystemResolver(); each system's folder defines it.
Resolver* NewSystemResolver();

}  // namespace pathgauge
