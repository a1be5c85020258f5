// The C library heap's settings for a long-lived program with many threads, and the hand-back of
// free heap pages to the system once a burst of work is over. glibc's defaults give each thread that
// allocates an arena of its own (up to eight per core) and raise the size served by mmap as large
// blocks are freed, so the pages a start-up burst touched stay resident while the program idles.
// `tune_heap` is called first thing in `main`, before any thread starts; `release_free_heap` from any
// thread, at any time (it takes each arena's lock in turn).
#pragma once

namespace talvorin::platform::heap {

void tune_heap();

// Returns the free pages of every arena to the system.
void release_free_heap();

}  // namespace talvorin::platform::heap
