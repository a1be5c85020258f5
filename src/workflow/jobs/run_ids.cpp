#include "workflow/jobs/run_ids.hpp"

#include <atomic>
#include <cstdint>

#include <openssl/rand.h>

#include "domain/uuid.hpp"

namespace talvorin::workflow::jobs {

std::string new_run_uuid() {
  domain::Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    // Run keys only need to be unique within this process; a counter is enough then.
    static std::atomic<std::uint64_t> fallback{0};
    const std::uint64_t n = ++fallback;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id.to_string();
}

}  // namespace talvorin::workflow::jobs
