// How many compute threads to start now: the cores of this process's affinity less those other
// programs keep busy. A core that another program holds costs a spinning thread pool far more
// than its share (every step waits for the thread that shares it), so a pool is sized from the
// cores free at the moment, scaled from what the caller would take on an idle machine.
//
// What is busy comes from the kernel's per-core time (/proc/stat) over the time since the last
// look, less this process's own CPU time over it: only other programs' work counts. The first look
// in a process, or one after a long quiet spell, watches for a short moment.
//
// Thread safety: threads_for_free_cores may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace speech::compute {

// `wanted` (the threads for an idle machine of the whole affinity mask), lowered in proportion to
// the cores that other programs keep busy; at least 1.
int threads_for_free_cores(int wanted);

// The cores of this process's affinity mask, in order; none if the mask cannot be read.
std::vector<int> allowed_cores();

// The parts, apart so they can be checked on fixed figures.
namespace free_cores_detail {

// Busy clock ticks (all but idle and I/O wait) of the cores listed, in the order listed, from the
// text of /proc/stat; a core missing from it counts none.
std::vector<std::uint64_t> busy_ticks(std::string_view proc_stat, std::span<const int> cores);

// Cores' worth of other programs' work over `wall_seconds`: the cores' busy ticks between two
// looks less this process's own CPU seconds, never below zero.
double others_busy_cores(std::span<const std::uint64_t> before, std::span<const std::uint64_t> after,
                         double ticks_per_second, double own_cpu_seconds, double wall_seconds);

// `wanted` scaled by the free share of `cores`, rounded up: a core counts as taken once another
// program keeps it more than 40 % busy (a program on a core our threads also use gets only part of
// it), and the taken cores cost the wanted threads their share of them, the fraction of a thread
// left over kept.
int scaled_threads(int wanted, int cores, double others_busy);

}  // namespace free_cores_detail
}  // namespace speech::compute
