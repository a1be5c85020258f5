// A single-producer single-consumer ring of mono audio slots between the audio thread (which
// writes one whole buffer per slot, mixed down to mono) and the capture worker's queue. Writes
// and reads take no lock and allocate nothing. A write that cannot be stored latches the
// overflow flag, after which the ring accepts nothing more.
#pragma once

#include <cstdint>

namespace speech::capture {

struct capture_ring;

capture_ring* capture_ring_create(std::uint32_t slot_count, std::uint32_t slot_frames);
void capture_ring_destroy(capture_ring*);
bool capture_ring_write(capture_ring*, const float* const* channels, std::uint32_t channel_count,
                        std::uint32_t frame_count, bool interleaved);
std::uint32_t capture_ring_read(capture_ring*, float* destination);
bool capture_ring_overflowed(const capture_ring*);

}  // namespace speech::capture
