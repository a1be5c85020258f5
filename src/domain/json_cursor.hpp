// A strict pull reader of one JSON text, for records read straight into their fields without a
// document tree: it accepts exactly the texts `parse_text` accepts (RFC 8259, UTF-8, no repeated
// key in an object) and each value must have the JSON type its reader asks for. Failures are the
// strict readers' reason texts. One cursor per text; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/try.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text);

  // After the last value: nothing but white space may follow.
  Decoded<void> finish();
  // Consumes a `null` when it is the next value.
  bool null();
  bool at_object();

  Decoded<std::string> string();
  Decoded<bool> boolean();
  Decoded<std::int64_t> int64();
  Decoded<std::uint64_t> uint64();
  Decoded<double> number();

  // Calls `element()` for each element of an array; `element` reads one value.
  template <class F>
  Decoded<void> array(F&& element) {
    TRY_VOID(open('[', "invalid type: expected an array"));
    if (close(']')) return {};
    do {
      TRY_VOID(element());
    } while (TRY(next(']')));
    return {};
  }

  // An object holding only `keys`, each at most once and every required one present (at most 64
  // keys); `value(i)` reads the value of `keys[i]`, null included for an optional key.
  template <class F>
  Decoded<void> object(std::initializer_list<Key> keys, F&& value) {
    TRY_VOID(open('{', "invalid type: expected an object"));
    std::uint64_t seen = 0;
    std::size_t expected = 0;
    if (!close('}')) {
      do {
        const std::size_t index = TRY(key(keys, seen, expected));
        TRY_VOID(value(index));
      } while (TRY(next('}')));
    }
    return missing(keys, seen);
  }

 private:
  Decoded<void> open(char bracket, const char* wrong_type);
  bool close(char bracket);
  Decoded<bool> next(char bracket);
  // The index of the next key; `expected` (the one after the last, as written texts keep the
  // keys' order) is tried first.
  Decoded<std::size_t> key(std::initializer_list<Key> keys, std::uint64_t& seen, std::size_t& expected);
  static Decoded<void> missing(std::initializer_list<Key> keys, std::uint64_t seen);
  Decoded<void> string_into(std::string& out);
  Decoded<void> escape_into(std::string& out);
  Decoded<void> utf8_into(std::string& out);
  Decoded<std::string_view> number_token(bool& integral);
  // The bytes from `at_` that need no decoding: printable ASCII but the quote and the backslash.
  std::size_t plain_run() const;
  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }
  char peek() {
    skip_space();
    return at_ < text_.size() ? text_[at_] : '\0';
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace talvorin::domain
