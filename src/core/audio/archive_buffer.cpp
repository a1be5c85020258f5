/*
 * Takes in a byte stream, adding accepted bytes to a running SHA-256 and a seek index before
 * queueing them, and cuts chunks off the front of the queue for the caller's callback. Hash and
 * index therefore run ahead of what has been stored. metadata() leaves them running by finalising
 * a copy of the digest.
 */
#include "core/audio/archive_buffer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "core/base/hex.hpp"
#include "core/base/try.hpp"

namespace talvorin::core::audio::archive {

void ArchiveBuffer::DigestFree::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

ArchiveBuffer::ArchiveBuffer() : digest_(EVP_MD_CTX_new()), index_(std::in_place) {
  pending_.reserve(kChunkSize);
  if (digest_) EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr);
}

ArchiveBuffer::ArchiveBuffer(ArchiveBuffer&&) noexcept = default;
ArchiveBuffer& ArchiveBuffer::operator=(ArchiveBuffer&&) noexcept = default;
ArchiveBuffer::~ArchiveBuffer() = default;

Status ArchiveBuffer::deliver_full_chunks(const ChunkCallback& store, bool& delivered) {
  std::size_t start = 0;
  Status outcome;
  // With 150,000 bytes pending, two chunks go out and 18,928 bytes stay. If the second is refused,
  // the first is still erased below, so it is not sent twice.
  while (pending_.size() - start >= kChunkSize) {
    outcome = store(chunk_index_, std::span<const std::uint8_t>(pending_).subspan(start, kChunkSize));
    if (!outcome) break;
    start += kChunkSize;
    ++chunk_index_;
    delivered = true;
  }
  if (start > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(start));
  return outcome;
}

Result<bool> ArchiveBuffer::append(std::span<const std::uint8_t> bytes, const ChunkCallback& store) {
  if (bytes.size() > kMaxStreamBytes || byte_count_ > kMaxStreamBytes - bytes.size()) {
    return std::unexpected(WorkspaceError::audio_too_long());
  }
  byte_count_ += bytes.size();
  // A refused push drops the index for good: storing goes on, but metadata() then fails.
  if (index_ && !index_->push(bytes)) index_.reset();
  if (digest_) EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size());
  // By now the bytes are counted and hashed, so after a failed store the caller must not append
  // them again; the next append() or flush() retries.
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  bool delivered = false;
  TRY_VOID(deliver_full_chunks(store, delivered));
  return delivered;
}

Status ArchiveBuffer::flush(const ChunkCallback& store) {
  bool delivered = false;
  TRY_VOID(deliver_full_chunks(store, delivered));
  if (pending_.empty()) return {};
  // The index does not advance, so later bytes can complete this chunk and store it again under
  // the same index.
  return store(chunk_index_, pending_);
}

Result<ArchiveMetadata> ArchiveBuffer::metadata() const {
  if (!index_ || !digest_) return std::unexpected(WorkspaceError::audio_unreadable());
  ArchiveMetadata out;
  out.seek_index = TRY(index_->finish());
  TRY(index::validated_offsets(out.seek_index, byte_count_));
  std::unique_ptr<EVP_MD_CTX, DigestFree> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), digest_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
    return std::unexpected(WorkspaceError::internal("The audio digest could not be computed."));
  }
  out.sha256 = core::base::lower_hex(std::span(digest, length));
  out.byte_count = byte_count_;
  out.frame_count = index_->frames() * index::kPcmFramesPerAdtsFrame;
  return out;
}

}  // namespace talvorin::core::audio::archive
