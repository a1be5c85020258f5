#include "core/secret/secret_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace talvorin::core::secret {

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size == 0 ? nullptr : new std::uint8_t[size]()), size_(size) {}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

bool SecretBytes::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(bytes_.get(), other.data(), size_) == 0;
}

void SecretBytes::clear() {
  if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

SecretString::SecretString(std::string&& text) {
  reserve(text.size());
  append(text);
  wipe(text);
}

SecretString SecretString::copy_of(std::string_view text) {
  SecretString out = with_capacity(text.size());
  out.append(text);
  return out;
}

SecretString SecretString::with_capacity(std::size_t capacity) {
  SecretString out;
  out.reserve(capacity);
  return out;
}

SecretString::SecretString(SecretString&& other) noexcept
    : chars_(std::move(other.chars_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    chars_ = std::move(other.chars_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretString::~SecretString() { clear(); }

void SecretString::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> bigger(new char[capacity]());
  if (size_ != 0) std::memcpy(bigger.get(), chars_.get(), size_);
  if (chars_) OPENSSL_cleanse(chars_.get(), capacity_);
  chars_ = std::move(bigger);
  capacity_ = capacity;
}

void SecretString::append(std::string_view text) {
  if (text.empty()) return;
  if (size_ + text.size() > capacity_) reserve(std::max(size_ + text.size(), capacity_ * 2));
  std::memcpy(chars_.get() + size_, text.data(), text.size());
  size_ += text.size();
}

bool SecretString::equals(std::string_view other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(chars_.get(), other.data(), size_) == 0;
}

void SecretString::clear() {
  if (chars_) OPENSSL_cleanse(chars_.get(), capacity_);
  chars_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace talvorin::core::secret
