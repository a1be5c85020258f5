/*
 * Reads JSON from front to back through one position, at_, decoding straight into typed values
 * without building a tree. An object is read with open, close for the empty case, then key, a
 * value and next until next gives false, and finally missing with the same seen mask; finish ends
 * the whole text. Broken syntax gives one fixed error, while a wrong type or field gives its own
 * reason. A failed read can leave at_ part way through a value, so reading should stop at the
 * first error.
 */
#include "domain/json_cursor.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "domain/unicode_case.hpp"

namespace talvorin::domain {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

DecodeError invalid_json() { return "expected valid JSON"; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit, which no digit's value can equal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A number the exact parse cannot hold: one too small still reads as the C library reads it
// (zero or the nearest tiny value); one too large is refused.
Decoded<double> out_of_range_number(std::string_view token) {
  // strtod needs a terminated string, which a view into the middle of the text is not.
  std::string copy(token);
  // strtod expects the current locale's decimal point, while JSON always writes a dot.
  const char point = *std::localeconv()->decimal_point;
  for (char& c : copy) {
    if (c == '.') c = point;
  }
  const double value = std::strtod(copy.c_str(), nullptr);
  // Overflow comes back as infinity: 1e400 is refused here, while 1e-400 passes as zero or a tiny
  // value.
  if (!std::isfinite(value)) return std::unexpected(invalid_json());
  return value;
}

}  // namespace

JsonCursor::JsonCursor(std::string_view text) : text_(text) {
  // The strict parser also skips a byte order mark at the very start.
  if (text_.starts_with(kBom)) at_ = kBom.size();
}

// Counts the bytes from at_ that can be copied as they are, without moving at_; the caller
// advances.
std::size_t JsonCursor::plain_run() const {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();
  // Eight bytes at a time while none of them is a control byte, a quote, a backslash or
  // non-ASCII; then byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t end = at_;
  while (end + 8 <= text_.size()) {
    std::uint64_t word = 0;
    // memcpy reads the word at any alignment.
    std::memcpy(&word, text_.data() + end, 8);
    // Each term leaves a high bit set if some byte is special: non-ASCII, below 0x20, or zero
    // after the XOR, meaning equal to the quote or backslash. A borrow may also mark a
    // neighbouring byte, which does no harm because only zero or non-zero is used and the byte
    // loop finds the exact stop.
    const std::uint64_t special = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                                  zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'));
    if (special != 0) break;
    end += 8;
  }
  while (end < text_.size() && kPlain[static_cast<unsigned char>(text_[end])]) ++end;
  return end - at_;
}

// Call after the last value. White space may follow it, anything else is an error.
Decoded<void> JsonCursor::finish() {
  skip_space();
  if (at_ != text_.size()) return std::unexpected(invalid_json());
  return {};
}

// Moves only when null is there, so on false the caller can go on to read the value as its real
// type.
bool JsonCursor::null() {
  if (peek() != 'n') return false;
  if (text_.substr(at_, 4) != "null") return false;
  at_ += 4;
  return true;
}

bool JsonCursor::at_object() { return peek() == '{'; }

Decoded<void> JsonCursor::open(char bracket, const char* wrong_type) {
  const char c = peek();
  if (c == bracket) {
    ++at_;
    return {};
  }
  // A value of another type must still be valid JSON for the type error to be the reason.
  if (c == '\0') return std::unexpected(invalid_json());
  return std::unexpected(DecodeError(wrong_type));
}

// Leaves the position alone when the bracket is absent, so it can test for an empty container
// before the first element.
bool JsonCursor::close(char bracket) {
  if (peek() != bracket) return false;
  ++at_;
  return true;
}

// True means a comma was taken and another element must follow; false means the container is
// closed. After a trailing comma, as in {"a":1,}, key then finds no quote and refuses.
Decoded<bool> JsonCursor::next(char bracket) {
  const char c = peek();
  if (c == ',') {
    ++at_;
    return true;
  }
  if (c == bracket) {
    ++at_;
    return false;
  }
  return std::unexpected(invalid_json());
}

// Reads a name and its colon and returns the name's index in keys. The caller keeps seen and
// expected for the whole object, both starting at 0, and must pass the same list each time.
Decoded<std::size_t> JsonCursor::key(std::initializer_list<Key> keys, std::uint64_t& seen, std::size_t& expected) {
  if (peek() != '"') return std::unexpected(invalid_json());
  // Keys are plain words but for the rare escaped or non-ASCII one, which is decoded.
  const std::size_t quote = at_++;
  // Declared outside the branch because name may point into it until the end of the function.
  std::string decoded;
  std::string_view name = text_.substr(at_, plain_run());
  at_ += name.size();
  if (at_ < text_.size() && text_[at_] == '"') {
    ++at_;
  } else {
    // Goes back to the opening quote, since string_into consumes it itself and decodes the name
    // from the start.
    at_ = quote;
    TRY_VOID(string_into(decoded));
    name = decoded;
  }
  if (peek() != ':') return std::unexpected(invalid_json());
  ++at_;
  // Tries the key after the last one found, so fields in list order match at the first comparison;
  // others cost a search of the list.
  std::size_t index = expected;
  if (index >= keys.size() || keys.begin()[index].name != name) {
    index = 0;
    for (const Key& k : keys) {
      if (k.name == name) break;
      ++index;
    }
  }
  if (index == keys.size()) return std::unexpected("unknown field `" + std::string(name) + "`");
  // One bit per key limits a list to 64 keys, as a shift by 64 or more is undefined.
  const std::uint64_t bit = std::uint64_t{1} << index;
  if (seen & bit) return std::unexpected("duplicate field `" + std::string(name) + "`");
  seen |= bit;
  expected = index + 1;
  return index;
}

// Call once the object is closed. It names the first absent required key in list order: with keys
// a, b and c all required and seen 0b101, that is b.
Decoded<void> JsonCursor::missing(std::initializer_list<Key> keys, std::uint64_t seen) {
  std::size_t index = 0;
  for (const Key& k : keys) {
    if (!k.optional && !(seen & (std::uint64_t{1} << index)))
      return std::unexpected("missing field `" + std::string(k.name) + "`");
    ++index;
  }
  return {};
}

Decoded<std::string> JsonCursor::string() {
  const char c = peek();
  if (c != '"') {
    if (c == '\0') return std::unexpected(invalid_json());
    return std::unexpected(DecodeError("invalid type: expected a string"));
  }
  std::string out;
  TRY_VOID(string_into(out));
  return out;
}

// Expects at_ on the opening quote and appends to out without clearing it. On failure out keeps
// what was decoded so far.
Decoded<void> JsonCursor::string_into(std::string& out) {
  ++at_;  // the opening quote
  while (true) {
    const std::size_t run = plain_run();
    out.append(text_.substr(at_, run));
    at_ += run;
    // The text ended before the closing quote.
    if (at_ >= text_.size()) return std::unexpected(invalid_json());
    const auto c = static_cast<unsigned char>(text_[at_]);
    if (c == '"') {
      ++at_;
      return {};
    }
    // JSON requires control characters inside a string to be escaped.
    if (c < 0x20) return std::unexpected(invalid_json());
    if (c == '\\') {
      TRY_VOID(escape_into(out));
    } else {
      TRY_VOID(utf8_into(out));
    }
  }
}

Decoded<void> JsonCursor::escape_into(std::string& out) {
  ++at_;  // the backslash
  if (at_ >= text_.size()) return std::unexpected(invalid_json());
  const char e = text_[at_++];
  switch (e) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return std::unexpected(invalid_json());
  }
  // Reads four hex digits as one UTF-16 unit. It gives -1 without moving when they are cut short
  // or malformed, which no unit from 0 to 0xFFFF can equal.
  auto unit = [&]() -> int {
    if (at_ + 4 > text_.size()) return -1;
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(text_[at_ + static_cast<std::size_t>(i)]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    at_ += 4;
    return value;
  };
  const int first = unit();
  // A low surrogate cannot come first, so it is refused along with a malformed unit.
  if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return std::unexpected(invalid_json());
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, static_cast<char32_t>(first));
    return {};
  }
  // A high surrogate must be followed at once by an escaped low one.
  if (text_.substr(at_, 2) != "\\u") return std::unexpected(invalid_json());
  at_ += 2;
  const int second = unit();
  // The lower bound also catches the -1 of a malformed unit.
  if (second < 0xDC00 || second > 0xDFFF) return std::unexpected(invalid_json());
  append_utf8(out,
              0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00));
  return {};
}

Decoded<void> JsonCursor::utf8_into(std::string& out) {
  // Well-formed sequences only (RFC 3629): no overlong form, no surrogate, nothing past U+10FFFF.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[at_ + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // These bounds apply to the second byte only. After E0 it starts at A0 and after F0 at 90, which
  // rules out overlong forms; after ED it ends at 9F, before the surrogates, and after F4 at 8F,
  // the end of Unicode.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall to the refusal below, as do stray
  // continuation bytes and F5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::unexpected(invalid_json());
  }
  // Must precede the reads of the later bytes, which would otherwise run past the text.
  if (at_ + length > text_.size()) return std::unexpected(invalid_json());
  if (byte(1) < low || byte(1) > high) return std::unexpected(invalid_json());
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return std::unexpected(invalid_json());
  }
  out.append(text_.substr(at_, length));
  at_ += length;
  return {};
}

Decoded<bool> JsonCursor::boolean() {
  const char c = peek();
  if (c == 't' && text_.substr(at_, 4) == "true") {
    at_ += 4;
    return true;
  }
  if (c == 'f' && text_.substr(at_, 5) == "false") {
    at_ += 5;
    return false;
  }
  if (c == '\0') return std::unexpected(invalid_json());
  return std::unexpected(DecodeError("invalid type: expected a boolean"));
}

// Takes the longest JSON number at at_ and returns its text unconverted. integral is false once
// there is a fraction or exponent, even for 1.0 or 1e2.
Decoded<std::string_view> JsonCursor::number_token(bool& integral) {
  const std::size_t start = at_;
  auto digits = [&] {
    const std::size_t from = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ > from;
  };
  if (at_ < text_.size() && text_[at_] == '-') ++at_;
  // Nothing may follow a leading zero as a digit: for 01 the token is 0, and the 1 left behind
  // fails at the next read.
  if (at_ < text_.size() && text_[at_] == '0') {
    ++at_;
  } else if (!digits()) {
    return std::unexpected(invalid_json());
  }
  integral = true;
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    integral = false;
    if (!digits()) return std::unexpected(invalid_json());
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    integral = false;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (!digits()) return std::unexpected(invalid_json());
  }
  return text_.substr(start, at_ - start);
}

Decoded<std::int64_t> JsonCursor::int64() {
  const char c = peek();
  if (c != '-' && !is_digit(c)) {
    if (c == '\0') return std::unexpected(invalid_json());
    return std::unexpected(DecodeError("invalid type: expected a signed 64-bit integer"));
  }
  bool integral = false;
  const std::string_view token = TRY(number_token(integral));
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // from_chars stops at a dot or exponent and reports overflow, so 1.5 and 9223372036854775808
  // both come here.
  if (!integral || error != std::errc() || end != token.data() + token.size()) {
    // Decides which error fits: a number that a double can hold has the wrong type, one too large
    // even for that is invalid JSON.
    TRY(out_of_range_number(token));
    return std::unexpected(DecodeError("invalid type: expected a signed 64-bit integer"));
  }
  return value;
}

Decoded<std::uint64_t> JsonCursor::uint64() {
  const char c = peek();
  if (c != '-' && !is_digit(c)) {
    if (c == '\0') return std::unexpected(invalid_json());
    return std::unexpected(DecodeError("invalid type: expected an unsigned 64-bit integer"));
  }
  bool integral = false;
  const std::string_view token = TRY(number_token(integral));
  // from_chars takes no minus sign for an unsigned type, so the sign is removed and judged
  // separately.
  const bool negative = token.front() == '-';
  const std::string_view digits = negative ? token.substr(1) : token;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "-0" is the integer zero; any other negative value is refused.
  if (!integral || error != std::errc() || end != digits.data() + digits.size() || (negative && value != 0)) {
    TRY(out_of_range_number(token));
    return std::unexpected(DecodeError("invalid type: expected an unsigned 64-bit integer"));
  }
  return value;
}

Decoded<double> JsonCursor::number() {
  const char c = peek();
  if (c != '-' && !is_digit(c)) {
    if (c == '\0') return std::unexpected(invalid_json());
    return std::unexpected(DecodeError("invalid type: expected a number"));
  }
  bool integral = false;
  const std::string_view token = TRY(number_token(integral));
  double value = 0;
  // Unlike strtod, from_chars ignores the locale, so the token needs no copy here.
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Overflow and underflow share this error code; the helper tells them apart.
  if (error == std::errc::result_out_of_range) return out_of_range_number(token);
  if (error != std::errc() || end != token.data() + token.size()) return std::unexpected(invalid_json());
  return value;
}

}  // namespace talvorin::domain
