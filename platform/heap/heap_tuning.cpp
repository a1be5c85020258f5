#include "platform/heap/heap_tuning.hpp"

#include <malloc.h>

namespace talvorin::platform::heap {

namespace {

// Threads beyond this share arenas: the program's threads mostly wait, so contention stays low,
// while each arena's free pages would otherwise stay resident.
constexpr int kArenaLimit = 4;
// Blocks from here up (document replies, pages, audio buffers) are mapped on their own and unmapped
// when freed; a fixed threshold keeps glibc from raising it after the first large frees.
constexpr int kMmapThreshold = 256 * 1024;
// Free memory at the top of an arena beyond this goes back to the system at once.
constexpr int kTrimThreshold = 1024 * 1024;

}  // namespace

void tune_heap() {
  mallopt(M_ARENA_MAX, kArenaLimit);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void release_free_heap() { malloc_trim(0); }

}  // namespace talvorin::platform::heap
