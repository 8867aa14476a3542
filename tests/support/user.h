// user.h: the effective user id a test's relayStore is made with, as the command line makes the
// relay's: -1 on Windows, where there is none.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vantoric::testing {

inline int effectiveUser() {
#ifdef _WIN32
  return -1;
#else
  return int(geteuid());
#endif
}

}  // namespace vantoric::testing
