// The compact JSON text of note records, written into any sink with `append(const char*, n)`
// and `push_back(char)`: a std::string, or `ByteCounter`, which keeps only the length so a
// document's size is known without building its text. Strings are escaped minimally: the
// quotation mark, the backslash and U+0000..U+001F; every other byte is copied. Pure.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace talvorin::domain::notes {

class ByteCounter {
 public:
  void append(const char*, std::size_t n) { total_ += n; }
  void push_back(char) { ++total_; }
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

template <class Sink>
void write_raw(Sink& out, std::string_view text) {
  out.append(text.data(), text.size());
}

template <class Sink>
void write_string(Sink& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default: {
        const char escape[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 5);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

template <class Sink, class Integer>
void write_integer(Sink& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// `"name":`, for a member after the opening brace or a comma the caller wrote.
template <class Sink>
void write_key(Sink& out, std::string_view name) {
  write_string(out, name);
  out.push_back(':');
}

}  // namespace talvorin::domain::notes
