/*
 * Passes mono audio from one writing thread to one reading thread through fixed slots, without
 * locks. The writer mixes a buffer down into the slot at `write_index` and then publishes it by
 * advancing the index; the reader copies the slot at `read_index` out and then gives it back the
 * same way. Overflow stops further writes, but slots already stored can still be read.
 */
#include "capture/capture_ring.hpp"

#include <atomic>
#include <cstring>
#include <new>

namespace speech::capture {

struct capture_ring {
  std::uint32_t slot_count;
  std::uint32_t slot_frames;
  float* samples;
  std::uint32_t* lengths;
  // Both indices only grow and are reduced modulo `slot_count` to find a slot. Equal indices mean
  // empty, a difference of `slot_count` means full, so every slot is usable.
  std::atomic<std::uint64_t> write_index{0};
  std::atomic<std::uint64_t> read_index{0};
  std::atomic<bool> overflowed{false};
};

capture_ring* capture_ring_create(std::uint32_t slot_count, std::uint32_t slot_frames) {
  if (slot_count == 0 || slot_count > 512 || slot_frames == 0 || slot_frames > 48000) return nullptr;
  auto* ring = new (std::nothrow) capture_ring{slot_count, slot_frames, nullptr, nullptr};
  if (!ring) return nullptr;
  ring->samples = new (std::nothrow) float[std::size_t{slot_count} * slot_frames]();
  ring->lengths = new (std::nothrow) std::uint32_t[slot_count]();
  // `capture_ring_destroy` copes with a half-built ring, as deleting a null array does nothing.
  if (!ring->samples || !ring->lengths) {
    capture_ring_destroy(ring);
    return nullptr;
  }
  return ring;
}

// Neither thread may still be using the ring.
void capture_ring_destroy(capture_ring* ring) {
  if (!ring) return;
  delete[] ring->samples;
  delete[] ring->lengths;
  delete ring;
}

bool capture_ring_write(capture_ring* ring, const float* const* channels, std::uint32_t channel_count,
                        std::uint32_t frame_count, bool interleaved) {
  if (ring->overflowed.load(std::memory_order_acquire)) return false;
  const std::uint64_t write = ring->write_index.load(std::memory_order_relaxed);
  // Pairs with the release in `capture_ring_read`: a slot is reused only after its samples were
  // copied out.
  const std::uint64_t read = ring->read_index.load(std::memory_order_acquire);
  // An empty buffer is refused too, because a stored length of 0 would read as an empty ring.
  if (channel_count == 0 || frame_count == 0 || frame_count > ring->slot_frames || channels == nullptr ||
      write - read == ring->slot_count) {
    ring->overflowed.store(true, std::memory_order_release);
    return false;
  }
  const std::uint64_t slot = write % ring->slot_count;
  float* out = ring->samples + slot * ring->slot_frames;
  for (std::uint32_t i = 0; i < frame_count; ++i) {
    float sum = 0;
    for (std::uint32_t c = 0; c < channel_count; ++c)
      sum += interleaved ? channels[0][std::size_t{i} * channel_count + c] : channels[c][i];
    // The mean of the channels: 0.5 left and 0.1 right give 0.3.
    out[i] = sum / static_cast<float>(channel_count);
  }
  ring->lengths[slot] = frame_count;
  ring->write_index.store(write + 1, std::memory_order_release);
  return true;
}

// `destination` must have room for `slot_frames` floats.
std::uint32_t capture_ring_read(capture_ring* ring, float* destination) {
  const std::uint64_t read = ring->read_index.load(std::memory_order_relaxed);
  const std::uint64_t write = ring->write_index.load(std::memory_order_acquire);
  if (read == write) return 0;
  const std::uint64_t slot = read % ring->slot_count;
  const std::uint32_t n = ring->lengths[slot];
  std::memcpy(destination, ring->samples + slot * ring->slot_frames, std::size_t{n} * sizeof(float));
  ring->read_index.store(read + 1, std::memory_order_release);
  return n;
}

bool capture_ring_overflowed(const capture_ring* ring) { return ring->overflowed.load(std::memory_order_acquire); }

}  // namespace speech::capture
