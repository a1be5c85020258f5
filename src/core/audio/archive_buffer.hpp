// The in-memory tail of a stream being archived as fixed-size chunks. Bytes are hashed and
// indexed as they arrive; a chunk leaves the buffer only once its callback accepted it, so a
// failed store keeps it (and every later byte) for the next attempt at the same index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/seek_index.hpp"
#include "core/ipc/workspace_error.hpp"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace talvorin::core::audio::archive {

inline constexpr std::size_t kChunkSize = 65536;
inline constexpr std::uint64_t kMaxStreamBytes = 104857600;

struct ArchiveMetadata {
  std::string sha256;  // 64 lower-case hex digits of all bytes
  std::vector<std::uint8_t> seek_index;
  std::uint64_t byte_count = 0;
  std::uint64_t frame_count = 0;  // PCM frames carried by the ADTS frames
};

// (index of the first chunk, bytes of one or more whole chunks, or the unfinished last one).
using ChunkCallback = std::function<Status(std::uint64_t, std::span<const std::uint8_t>)>;

class ArchiveBuffer {
 public:
  ArchiveBuffer();
  ArchiveBuffer(ArchiveBuffer&&) noexcept;
  ArchiveBuffer& operator=(ArchiveBuffer&&) noexcept;
  ~ArchiveBuffer();

  // Whether at least one chunk was completed and accepted during this call.
  Result<bool> append(std::span<const std::uint8_t> bytes, const ChunkCallback& store);
  // Delivers every complete chunk, then the unfinished one, which stays pending.
  Status flush(const ChunkCallback& store);
  Result<ArchiveMetadata> metadata() const;

  std::uint64_t chunk_index() const { return chunk_index_; }
  std::uint64_t byte_count() const { return byte_count_; }
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  Status deliver_full_chunks(const ChunkCallback& store, bool& delivered);

  struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::vector<std::uint8_t> pending_;
  std::uint64_t chunk_index_ = 0;
  std::uint64_t byte_count_ = 0;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
  std::optional<index::SeekIndexBuilder> index_;
};

}  // namespace talvorin::core::audio::archive
