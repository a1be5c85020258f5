// Hands the allocator's free pages back to the system. A reply of tens of megabytes is built on a
// worker thread and freed on another; the C library keeps those pages in its arenas for reuse, so
// the process would stay that much larger after every large caseload read. It walks every arena,
// so call it after a large free, not on every one; callable from any thread.
#pragma once

namespace talvorin::platform::process {

void return_free_memory();

}  // namespace talvorin::platform::process
