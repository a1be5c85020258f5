/*
 * Asks glibc to trim its heap; does nothing elsewhere.
 */
#include "platform/process/free_memory.hpp"

#include <malloc.h>

namespace talvorin::platform::process {

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace talvorin::platform::process
