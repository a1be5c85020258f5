/*
 * Parses JSON text that may stop at any point, by recursive descent over a single forward-moving
 * position. parse_value picks a reader from the first character, and arrays and objects call back
 * into it one level deeper. Each reader reports a value, nothing yet, or an error; containers keep
 * what they have on the first two and pass an error straight up, so one syntax error discards the
 * whole document.
 */
#include "domain/assistant/grounding/partial_json.hpp"

#include "domain/unicode_case.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// Bounds the recursion, and so the stack, on deeply nested input. The outermost value is depth 0,
// so a value at depth 128 is still read and one at 129 is an error.
constexpr std::size_t kMaxPartialDepth = 128;

// A value either parsed, absent (the input ended before it began, or it was a settled view's
// open string) or a syntax error.
enum class Outcome { Value, Absent, Error };

class PartialParser {
 public:
  PartialParser(std::string_view text, PartialView view) : text_(text), view_(view) {}

  // Yields a value only if one began and nothing but white space follows it. Blank text, a lone
  // cut-off literal such as "tr" and trailing characters all give nullopt.
  std::optional<PartialValue> document() {
    PartialValue value;
    skip_space();
    if (at_end()) return std::nullopt;
    const Outcome outcome = parse_value(value, 0);
    if (outcome == Outcome::Error) return std::nullopt;
    if (outcome == Outcome::Absent) return std::nullopt;
    skip_space();
    if (!at_end()) return std::nullopt;
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_space() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  Outcome parse_value(PartialValue& out, std::size_t depth) {
    if (depth > kMaxPartialDepth) return Outcome::Error;
    skip_space();
    if (at_end()) return Outcome::Absent;
    const char c = text_[pos_];
    if (c == '{') return parse_object(out, depth);
    if (c == '[') return parse_array(out, depth);
    if (c == '"') return parse_string(out);
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
    return parse_literal(out);
  }

  // Also the catch-all for unknown first characters: a stray ']' or '}' matches no word and ends
  // as an error, which is how "[1,]" is refused.
  Outcome parse_literal(PartialValue& out) {
    for (auto [word, type, truth] : {std::tuple{std::string_view("true"), PartialValue::Type::Boolean, true},
                                     std::tuple{std::string_view("false"), PartialValue::Type::Boolean, false},
                                     std::tuple{std::string_view("null"), PartialValue::Type::Null, false}}) {
      const std::string_view rest = text_.substr(pos_);
      if (rest.starts_with(word)) {
        pos_ += word.size();
        out.type = type;
        out.text = type == PartialValue::Type::Boolean ? (truth ? "true" : "false") : "";
        return Outcome::Value;
      }
      // The input ends inside the word, so "fal" may still become "false". Moving to the end lets
      // the enclosing containers see that the input is over and close themselves.
      if (word.starts_with(rest)) {
        pos_ = text_.size();
        return Outcome::Absent;
      }
    }
    return Outcome::Error;
  }

  Outcome parse_number(PartialValue& out) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    // Running out of input where a digit is due means absent, while another character there is an
    // error: "-" and "1." at the end are dropped, but "-x" fails.
    if (!digits()) return at_end() ? Outcome::Absent : Outcome::Error;
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return at_end() ? Outcome::Absent : Outcome::Error;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return at_end() ? Outcome::Absent : Outcome::Error;
    }
    // The number stays as text, with no conversion or range check. Digits that touch the end of
    // the input count as a value in both views, so "12" may read as "123" once more text arrives.
    out.type = PartialValue::Type::Number;
    out.text = std::string(text_.substr(start, pos_ - start));
    return Outcome::Value;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // An open string ends the input: the raw view keeps what arrived, the settled view drops it.
  Outcome parse_string(PartialValue& out) {
    ++pos_;
    std::string value;
    char32_t pending_high = 0;
    while (!at_end()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        out.type = PartialValue::Type::String;
        out.text = std::move(value);
        out.complete = true;
        return Outcome::Value;
      }
      if (static_cast<unsigned char>(c) < 0x20) return Outcome::Error;
      if (c != '\\') {
        value.push_back(c);
        ++pos_;
        continue;
      }
      // A backslash as the last character has no meaning yet, so the loop stops and the text
      // before it is what the raw view keeps.
      if (pos_ + 1 >= text_.size()) break;
      const char e = text_[pos_ + 1];
      // The two strings are parallel: the index of the escape letter in the first selects the
      // character it stands for in the second, so they must keep the same order.
      static constexpr std::string_view kSimple = "\"\\/bfnrt";
      static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
      if (const auto k = kSimple.find(e); k != std::string_view::npos) {
        value.push_back(kMeaning[k]);
        pos_ += 2;
        continue;
      }
      if (e != 'u') return Outcome::Error;
      // The escape needs six characters counting the backslash. With fewer left it is treated as
      // cut off, and its digits are not checked until all have arrived.
      if (pos_ + 6 > text_.size()) break;
      char32_t unit = 0;
      for (std::size_t i = 2; i < 6; ++i) {
        const int h = hex_value(text_[pos_ + i]);
        if (h < 0) return Outcome::Error;
        unit = unit * 16 + static_cast<char32_t>(h);
      }
      pos_ += 6;
      // The first half of a surrogate pair writes nothing by itself; it waits for the second half
      // in the next escape.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        pending_high = unit;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF && pending_high) {
        // Joins the halves into one code point: for D83D and DE00, 0x10000 + (0x3D << 10) + 0x200
        // gives 0x1F600.
        domain::append_utf8(value, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
        pending_high = 0;
        continue;
      }
      domain::append_utf8(value, unit);
    }
    // Reached only when the closing quote has not arrived. A half-read escape may remain, so the
    // position jumps to the end to keep callers from reading it as further syntax.
    pos_ = text_.size();
    if (view_ == PartialView::Settled) return Outcome::Absent;
    out.type = PartialValue::Type::String;
    out.text = std::move(value);
    out.complete = false;
    return Outcome::Value;
  }

  Outcome parse_array(PartialValue& out, std::size_t depth) {
    ++pos_;
    out.type = PartialValue::Type::Array;
    skip_space();
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
      return Outcome::Value;
    }
    while (true) {
      PartialValue element;
      const Outcome outcome = parse_value(element, depth + 1);
      if (outcome == Outcome::Error) return outcome;
      if (outcome == Outcome::Value) out.elements.push_back(std::move(element));
      skip_space();
      // An array cut off here is returned just like a closed one; the complete flag describes
      // strings only, so callers cannot tell the two apart.
      if (at_end()) return Outcome::Value;
      if (outcome == Outcome::Absent) return Outcome::Value;
      if (text_[pos_] == ']') {
        ++pos_;
        return Outcome::Value;
      }
      if (text_[pos_] != ',') return Outcome::Error;
      ++pos_;
    }
  }

  Outcome parse_object(PartialValue& out, std::size_t depth) {
    ++pos_;
    out.type = PartialValue::Type::Object;
    skip_space();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return Outcome::Value;
    }
    while (true) {
      skip_space();
      // Input ending after a comma closes the object with the members so far, whereas a '}' after
      // a comma is an error because a name must follow.
      if (at_end()) return Outcome::Value;
      if (text_[pos_] != '"') return Outcome::Error;
      PartialValue name;
      const Outcome named = parse_string(name);
      if (named == Outcome::Error) return named;
      // A half-read name is dropped even in the raw view, since a prefix such as "ti" could be
      // taken for a different member.
      if (named == Outcome::Absent || !name.complete) return Outcome::Value;
      skip_space();
      if (at_end()) return Outcome::Value;
      if (text_[pos_] != ':') return Outcome::Error;
      ++pos_;
      PartialValue value;
      const Outcome outcome = parse_value(value, depth + 1);
      if (outcome == Outcome::Error) return outcome;
      // A member is stored only once its value has something to show, so {"a":1,"b": yields just
      // "a".
      if (outcome == Outcome::Value) out.members.emplace_back(std::move(name.text), std::move(value));
      skip_space();
      if (at_end() || outcome == Outcome::Absent) return Outcome::Value;
      if (text_[pos_] == '}') {
        ++pos_;
        return Outcome::Value;
      }
      if (text_[pos_] != ',') return Outcome::Error;
      ++pos_;
    }
  }

  std::string_view text_;
  PartialView view_;
  std::size_t pos_ = 0;
};

}  // namespace

// Scans in order, so the earliest of repeated names wins. The pointer refers into members and
// lasts only while that vector is left unchanged.
const PartialValue* PartialValue::field(std::string_view name) const {
  if (type != Type::Object) return nullptr;
  for (const auto& [key, value] : members)
    if (key == name) return &value;
  return nullptr;
}

std::optional<PartialValue> parse_partial(std::string_view text, PartialView view) {
  return PartialParser(text, view).document();
}

}  // namespace talvorin::domain::assistant::grounding
