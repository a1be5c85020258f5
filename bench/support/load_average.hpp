// The machine's one-minute load average, printed beside a figure measured on a shared machine;
// -1 when the system does not say.
#pragma once

#include <cstdlib>

namespace talvorin::bench {

inline double load_average() {
  double one_minute = -1;
  return ::getloadavg(&one_minute, 1) == 1 ? one_minute : -1;
}

}  // namespace talvorin::bench
