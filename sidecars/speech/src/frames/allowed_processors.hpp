// The processors this process may run on: its affinity mask (a container, taskset or cgroup can
// hold it to fewer than the system has online), else the online count, at least one. Compute
// threads that wait for each other by spinning are sized with this, never with the online count:
// more of them than this time-slice and every barrier waits for a descheduled thread.
// Thread-safe.
#pragma once

#include <sched.h>
#include <unistd.h>

namespace speech::frames {

inline int allowed_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace speech::frames
