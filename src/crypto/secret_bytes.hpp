// Key material of the post-quantum layer: a move-only byte buffer that is overwritten with
// zeros when released or reassigned. Not synchronised: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/crypto.h>

namespace talvorin::crypto {

// Owns one heap array and its length, which change together. Destruction and move assignment both
// go through `clear`, which trusts the length to know how much to wipe. A cleared or moved-from
// buffer is empty and can be assigned again.
class SecretBytes {
 public:
  SecretBytes() = default;
  // The trailing `()` zero-fills the array, so size 32 starts as 32 zero bytes.
  explicit SecretBytes(std::size_t size) : bytes_(new std::uint8_t[size]()), size_(size) {}
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes) {
    SecretBytes out(bytes.size());
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), out.bytes_.get());
    return out;
  }

  // Moving nulls the source's pointer but not its size, hence the reset.
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) { other.size_ = 0; }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      // Wipes the old bytes first; the pointer assignment alone would free them unwiped.
      clear();
      bytes_ = std::move(other.bytes_);
      size_ = other.size_;
      other.size_ = 0;
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The view dangles once the buffer is cleared, reassigned or destroyed.
  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }

  void clear() {
    // Runs while `size_` is still set; a plain memset before a free may be optimised away.
    if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
    bytes_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace talvorin::crypto
