/*
 * Reads JSON by recursive descent into a ModelValue tree. One Parser moves a single cursor over
 * the text, and each step answers Done, Truncated or Error, so running out of text is told apart
 * from text that breaks the grammar. The strict and the lenient reader share this Parser and
 * differ in what they make of its outcome. Containers and strings fill the caller's value in
 * place, so whatever was read before the text ran out is still there on Truncated. After Truncated
 * or Error the callers return at once; a parser is not resumed.
 */
#include "domain/notes/model_json.hpp"

#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "domain/unicode_case.hpp"

namespace talvorin::domain::notes::summary {

namespace {

// Truncated means the text ended before the current token or container was finished; Error means a
// character broke the grammar or the nesting limit was passed.
enum class Outcome { Done, Truncated, Error };

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds only a view, so the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // `produced` tells whether `out` holds a value (a truncated one included).
  Outcome value(ModelValue& out, bool& produced, std::size_t depth) {
    produced = false;
    skip_ws();
    if (at_end()) return Outcome::Truncated;
    // The outermost value has depth 0 and each container passes depth + 1, so a value at depth 256
    // is read and one at 257 is refused. This bounds the recursion through object() and array().
    if (depth > kModelJsonDepthLimit) return Outcome::Error;
    const char c = s_[pos_];
    if (c == '{') return object(out, produced, depth);
    if (c == '[') return array(out, produced, depth);
    if (c == '"') {
      out.type = ModelValue::Type::String;
      produced = true;
      return string(out.text);
    }
    if (c == 't') return literal("true", out, produced, ModelValue::Type::Boolean, true);
    if (c == 'f') return literal("false", out, produced, ModelValue::Type::Boolean, false);
    if (c == 'n') return literal("null", out, produced, ModelValue::Type::Null, false);
    if (c == '-' || (c >= '0' && c <= '9')) return number(out, produced);
    return Outcome::Error;
  }

  void skip_ws() {
    while (!at_end() && is_ws(s_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  std::size_t pos() const { return pos_; }

 private:
  Outcome object(ModelValue& out, bool& produced, std::size_t depth) {
    out.type = ModelValue::Type::Object;
    // Set before anything is read, so an object cut off right after its brace still counts as an
    // empty object.
    produced = true;
    ++pos_;
    skip_ws();
    if (at_end()) return Outcome::Truncated;
    if (s_[pos_] == '}') return ++pos_, Outcome::Done;
    while (true) {
      skip_ws();
      if (at_end()) return Outcome::Truncated;
      // A comma leads back here too, so a trailing comma as in {"a":1,} fails on the closing
      // brace.
      if (s_[pos_] != '"') return Outcome::Error;
      std::string key;
      const Outcome k = string(key);
      // A name cut off halfway is dropped rather than stored: {"a":1,"b gives an object holding
      // only a.
      if (k != Outcome::Done) return k;
      skip_ws();
      if (at_end()) return Outcome::Truncated;
      if (s_[pos_] != ':') return Outcome::Error;
      ++pos_;
      ModelValue member;
      bool has_member = false;
      const Outcome v = value(member, has_member, depth + 1);
      if (v == Outcome::Error) return v;
      // Comes before the Truncated check so that an unfinished member is kept: {"a":"xy yields a =
      // "xy". With {"a": nothing was produced, and the name is dropped.
      if (has_member) out.members.emplace_back(std::move(key), std::move(member));
      if (v == Outcome::Truncated) return v;
      skip_ws();
      if (at_end()) return Outcome::Truncated;
      if (s_[pos_] == '}') return ++pos_, Outcome::Done;
      if (s_[pos_] != ',') return Outcome::Error;
      ++pos_;
    }
  }

  Outcome array(ModelValue& out, bool& produced, std::size_t depth) {
    out.type = ModelValue::Type::Array;
    produced = true;
    ++pos_;
    skip_ws();
    if (at_end()) return Outcome::Truncated;
    if (s_[pos_] == ']') return ++pos_, Outcome::Done;
    while (true) {
      ModelValue item;
      bool has_item = false;
      // A closing bracket after a comma reaches value() and is an Error there, so [1,] is refused
      // while [] was accepted above.
      const Outcome v = value(item, has_item, depth + 1);
      if (v == Outcome::Error) return v;
      if (has_item) out.items.push_back(std::move(item));
      if (v == Outcome::Truncated) return v;
      skip_ws();
      if (at_end()) return Outcome::Truncated;
      if (s_[pos_] == ']') return ++pos_, Outcome::Done;
      if (s_[pos_] != ',') return Outcome::Error;
      ++pos_;
    }
  }

  // Appends the decoded characters; the opening quote is at pos_.
  Outcome string(std::string& out) {
    ++pos_;
    while (true) {
      if (at_end()) return Outcome::Truncated;
      // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
      // less than 0x20.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') return ++pos_, Outcome::Done;
      if (c < 0x20) return Outcome::Error;
      if (c == '\\') {
        // escape() and utf8() append either a whole character or nothing, so a string cut off
        // inside one ends after the last complete character.
        const Outcome e = escape(out);
        if (e != Outcome::Done) return e;
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const Outcome u = utf8(out);
      if (u != Outcome::Done) return u;
    }
  }

  // Copies one multi-byte character after checking it. The lead byte gives the length and the top
  // bits, and each further byte adds six: E2 82 AC gives 2, then 0x82, then 0x20AC.
  Outcome utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(s_[pos_]);
    std::size_t length = 0;
    char32_t c = 0, minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
      length = 2, c = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3, c = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4, c = b0 & 0x07, minimum = 0x10000;
    } else {
      return Outcome::Error;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (pos_ + k >= s_.size()) return Outcome::Truncated;
      const auto b = static_cast<unsigned char>(s_[pos_ + k]);
      if ((b & 0xC0) != 0x80) return Outcome::Error;
      c = (c << 6) | (b & 0x3F);
    }
    // `minimum` refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must
    // reach. Surrogates and values above 0x10FFFF are not characters either.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return Outcome::Error;
    out.append(s_.substr(pos_, length));
    pos_ += length;
    return Outcome::Done;
  }

  // Reads four hex digits at `at` without moving the cursor; the caller advances once the whole
  // escape is accepted.
  Outcome hex4(std::size_t at, char32_t& value) const {
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (at + k >= s_.size()) return Outcome::Truncated;
      const int h = hex_value(s_[at + k]);
      if (h < 0) return Outcome::Error;
      value = value * 16 + static_cast<char32_t>(h);
    }
    return Outcome::Done;
  }

  Outcome escape(std::string& out) {
    if (pos_ + 1 >= s_.size()) return Outcome::Truncated;
    const char e = s_[pos_ + 1];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        char32_t c = 0;
        // The digits start after the backslash and the u, hence pos_ + 2; an escape without a pair
        // is six characters long.
        const Outcome h = hex4(pos_ + 2, c);
        if (h != Outcome::Done) return h;
        std::size_t used = 6;
        // A low surrogate is valid only as the second half of a pair, which is read below, so one
        // met first is an Error.
        if (c >= 0xDC00 && c <= 0xDFFF) return Outcome::Error;
        if (c >= 0xD800 && c <= 0xDBFF) {
          // A high surrogate at the end of the text may still get its other half, so it is
          // Truncated and nothing is appended yet. This test also keeps the two reads below inside
          // the text.
          if (pos_ + 6 >= s_.size() || (s_[pos_ + 6] == '\\' && pos_ + 7 >= s_.size())) return Outcome::Truncated;
          if (s_[pos_ + 6] != '\\' || s_[pos_ + 7] != 'u') return Outcome::Error;
          char32_t low = 0;
          const Outcome l = hex4(pos_ + 8, low);
          if (l != Outcome::Done) return l;
          if (low < 0xDC00 || low > 0xDFFF) return Outcome::Error;
          // Joins the ten payload bits of each half: D83D and DE00 give 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          used = 12;
        }
        domain::append_utf8(out, c);
        pos_ += used;
        return Outcome::Done;
      }
      default:
        return Outcome::Error;
    }
    pos_ += 2;
    return Outcome::Done;
  }

  // Compares character by character so that a cut-off word differs from a wrong one: "tru" at the
  // end is Truncated, "trx" is an Error. A cut-off word produces no value, so its container omits
  // it.
  Outcome literal(std::string_view word, ModelValue& out, bool& produced, ModelValue::Type type, bool flag) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ + k >= s_.size()) return pos_ = s_.size(), Outcome::Truncated;
      if (s_[pos_ + k] != word[k]) return Outcome::Error;
    }
    pos_ += word.size();
    out.type = type;
    out.boolean = flag;
    produced = true;
    return Outcome::Done;
  }

  Outcome number(ModelValue& out, bool& produced) {
    const std::size_t start = pos_;
    // Moves past a run of digits and returns its length; 0 means that a required digit is missing.
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (s_[pos_] == '-') ++pos_;
    if (at_end()) return Outcome::Truncated;
    // A leading zero stands alone. In 01 the number ends after the 0, and the 1 is then refused by
    // whoever reads on.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Outcome::Error;
    }
    bool complete = true;
    if (!at_end() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) {
        if (!at_end()) return Outcome::Error;
        // The text ended right after the point, as in "1.", so there is no usable number yet and
        // none is produced.
        complete = false;
      }
    }
    if (complete && !at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) {
        if (!at_end()) return Outcome::Error;
        complete = false;
      }
    }
    if (!complete) return Outcome::Truncated;
    out.type = ModelValue::Type::Number;
    out.integer = s_.substr(start, pos_ - start).find_first_of(".eE") == std::string_view::npos;
    // strtod needs a terminating null, which a view into the text does not have, hence the copy.
    out.number = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
    produced = true;
    // A number running to the end of a text being streamed may still grow, but its value so far
    // is what the checks see; the strict reader accepts it only at the end of the whole text.
    return Outcome::Done;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// The pointer leads into `members` and is valid only while that vector is unchanged. Values
// without members give nullptr.
const ModelValue* ModelValue::find(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

bool ModelValue::has_repeated_member() const {
  std::unordered_set<std::string_view> seen;
  for (const auto& [key, _] : members) {
    if (!seen.insert(key).second) return true;
  }
  return false;
}

// Accepts exactly one value with nothing but whitespace around it. An empty text is Incomplete,
// and so is an unclosed container; anything after the value is Syntax.
std::expected<ModelValue, ModelJsonFailure> parse_model_json(std::string_view text) {
  Parser parser(text);
  ModelValue value;
  bool produced = false;
  const Outcome outcome = parser.value(value, produced, 0);
  if (outcome == Outcome::Truncated) return std::unexpected(ModelJsonFailure::Incomplete);
  if (outcome == Outcome::Error) {
    return std::unexpected(parser.at_end() ? ModelJsonFailure::Incomplete : ModelJsonFailure::Syntax);
  }
  parser.skip_ws();
  if (!parser.at_end()) return std::unexpected(ModelJsonFailure::Syntax);
  return value;
}

// Truncated is a success here as long as a value was started: [1,2 gives both numbers. An empty
// text or a half-written word such as "tr" gives nullopt.
std::optional<ModelValue> parse_partial_model_json(std::string_view text) {
  Parser parser(text);
  ModelValue value;
  bool produced = false;
  const Outcome outcome = parser.value(value, produced, 0);
  if (outcome == Outcome::Error || !produced) return std::nullopt;
  // Only a finished value can have text after it; a truncated one has already used up the input.
  if (outcome == Outcome::Done) {
    parser.skip_ws();
    if (!parser.at_end()) return std::nullopt;
  }
  return value;
}

}  // namespace talvorin::domain::notes::summary
