#include "domain/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace talvorin::domain {
namespace {

using nlohmann::ordered_json;

// The library's own serializer, with the settings of the desktop's reply: compact, UTF-8 kept,
// invalid UTF-8 replaced.
void dump_with_library(std::string& out, const ordered_json& value) {
  nlohmann::detail::serializer<ordered_json> serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                        nlohmann::json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

// Length of the well-formed UTF-8 sequence at `at` (lead byte 0x80 or above), or 0 when it is
// not one. Well-formed as the Unicode table of byte sequences has it: no overlong forms, no
// surrogates, nothing above U+10FFFF; exactly the sequences the library's decoder accepts.
std::size_t utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto in = [](unsigned char b, unsigned char low, unsigned char high) { return b >= low && b <= high; };
  const unsigned char lead = byte(at);
  const std::size_t left = text.size() - at;
  if (in(lead, 0xC2, 0xDF)) return left >= 2 && in(byte(at + 1), 0x80, 0xBF) ? 2 : 0;
  if (in(lead, 0xE0, 0xEF)) {
    if (left < 3) return 0;
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return in(byte(at + 1), low, high) && in(byte(at + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(lead, 0xF0, 0xF4)) {
    if (left < 4) return 0;
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return in(byte(at + 1), low, high) && in(byte(at + 2), 0x80, 0xBF) && in(byte(at + 3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The escape of a byte below 0x20, a quote or a backslash, as the library writes it.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default: {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

}  // namespace

void JsonWriter::write_string(std::string_view text) {
  const std::size_t start = out_.size();
  out_.push_back('"');
  std::size_t run = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text, i);
      if (length == 0) {
        // Invalid UTF-8 is rare; the library's replacement rules decide it.
        out_.resize(start);
        dump_with_library(out_, ordered_json(std::string(text)));
        return;
      }
      i += length;
      continue;
    }
    out_.append(text.data() + run, i - run);
    append_escape(out_, c);
    run = ++i;
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
}

void JsonWriter::integer(std::int64_t value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  scalar(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  scalar(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) return null();
  // The library's shortest round-trip form, with its ".0" and exponent rules.
  std::array<char, 64> digits;
  char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  scalar(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void JsonWriter::tree(const ordered_json& value) {
  separate();
  dump_with_library(out_, value);
  after_value_ = true;
}

ordered_json& JsonBuilder::place(ordered_json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return root_;
  }
  ordered_json& container = *open_.back();
  if (container.is_array()) {
    auto& items = container.get_ref<ordered_json::array_t&>();
    items.push_back(std::move(value));
    return items.back();
  }
  auto& fields = container.get_ref<ordered_json::object_t&>();
  fields.emplace_back(std::move(key_), std::move(value));
  key_.clear();
  return fields.back().second;
}

}  // namespace talvorin::domain
