// Wiping containers for keys, typed secrets and verifier strings.
// Move-only values: their bytes are overwritten with zeros on destruction, on reassignment
// and on every reallocation, and they have no stream or format operators. Not synchronised:
// one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace talvorin::core::secret {

// Overwrites a plain string's bytes before it is released; used when a secret arrives as one.
void wipe(std::string& text);
void wipe(std::span<std::uint8_t> bytes);

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {bytes_.get(), size_}; }

  SecretBytes clone() const { return copy_of(span()); }
  // Constant time in the length of the shorter operand; sizes are not secret.
  bool equals(std::span<const std::uint8_t> other) const;
  void clear();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

class SecretString {
 public:
  SecretString() = default;
  // Takes the text over and wipes the source string.
  explicit SecretString(std::string&& text);
  static SecretString copy_of(std::string_view text);
  static SecretString with_capacity(std::size_t capacity);

  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  std::string_view view() const { return {chars_.get(), size_}; }
  const char* data() const { return chars_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Growing past the capacity moves the text to a new buffer and wipes the old one.
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  SecretString clone() const { return copy_of(view()); }
  bool equals(std::string_view other) const;
  void clear();

 private:
  void reserve(std::size_t capacity);

  std::unique_ptr<char[]> chars_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace talvorin::core::secret
