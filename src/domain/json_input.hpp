// The strict reader of input records from the page: an object with exactly the record's keys
// (or the same values as an array in key order), each value of its JSON type. A failure is
// the decoder's reason text, which the command framework reports as undecodable input.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::domain {

using DecodeError = std::string;
template <class T>
using Decoded = std::expected<T, DecodeError>;

enum class UnknownKeys { Refuse, Ignore };

// Parses JSON text and refuses an object that repeats a key at any depth.
Decoded<nlohmann::json> parse_text(std::string_view text);

struct Key {
  std::string_view name;
  bool optional = false;
};

class FieldReader {
 public:
  static Decoded<FieldReader> open(const nlohmann::json& value, std::initializer_list<Key> keys,
                                   UnknownKeys unknown = UnknownKeys::Refuse);

  // The value of a key, or nullptr when the key is absent or null.
  const nlohmann::json* find(std::string_view key) const;

  Decoded<const nlohmann::json*> required(std::string_view key) const;
  Decoded<std::string> string(std::string_view key) const;
  Decoded<std::optional<std::string>> optional_string(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  Decoded<std::int64_t> int64(std::string_view key) const;
  Decoded<std::uint64_t> uint64(std::string_view key) const;

 private:
  std::vector<std::pair<std::string_view, const nlohmann::json*>> values_;
};

// Type checks shared by the record readers.
Decoded<std::string> as_string(const nlohmann::json& value);
Decoded<bool> as_bool(const nlohmann::json& value);
Decoded<std::int64_t> as_int64(const nlohmann::json& value);
Decoded<std::uint64_t> as_uint64(const nlohmann::json& value);

DecodeError unknown_variant(std::string_view word);

}  // namespace talvorin::domain
