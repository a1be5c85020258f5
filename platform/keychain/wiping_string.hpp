// A text that holds a secret (a key in hex, a password read from the keyring). Its bytes are
// overwritten with zeros on destruction and before every reassignment; it is never printed.
// Move-only; not synchronised (one owner at a time).
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace talvorin::platform::keychain {

class WipingString {
 public:
  WipingString() = default;
  explicit WipingString(std::size_t capacity) { text_.reserve(capacity); }
  explicit WipingString(std::string_view text) {
    text_.reserve(text.size());
    text_.append(text);
  }
  WipingString(const WipingString&) = delete;
  WipingString& operator=(const WipingString&) = delete;
  WipingString(WipingString&& other) noexcept { swap(other); }
  WipingString& operator=(WipingString&& other) noexcept {
    if (this != &other) {
      wipe();
      swap(other);
    }
    return *this;
  }
  ~WipingString() { wipe(); }

  // Appends without reallocating when the capacity given at construction suffices.
  void push_back(char c) { text_.push_back(c); }
  void append(std::string_view text) { text_.append(text); }

  std::string_view view() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  std::size_t size() const { return text_.size(); }
  std::size_t capacity() const { return text_.capacity(); }
  bool empty() const { return text_.empty(); }

  void wipe() {
    if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
    text_.clear();
  }

 private:
  void swap(WipingString& other) noexcept { text_.swap(other.text_); }
  std::string text_;
};

}  // namespace talvorin::platform::keychain
