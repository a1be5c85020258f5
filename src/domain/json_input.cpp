#include "domain/json_input.hpp"

#include <algorithm>
#include <set>

#include "core/base/try.hpp"

namespace talvorin::domain {

using nlohmann::json;

Decoded<json> parse_text(std::string_view text) {
  // The keys of every open object, innermost last, with where each object's keys start; a
  // repeated key anywhere refuses the whole text. Records have few keys, so a scan beats a set.
  std::vector<std::string> keys;
  std::vector<std::size_t> starts;
  std::string repeated;
  auto watch = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        starts.push_back(keys.size());
        break;
      case json::parse_event_t::object_end:
        if (!starts.empty()) {
          keys.resize(starts.back());
          starts.pop_back();
        }
        break;
      case json::parse_event_t::key: {
        if (starts.empty()) break;
        const std::string& key = parsed.get_ref<const std::string&>();
        const auto open = keys.begin() + static_cast<std::ptrdiff_t>(starts.back());
        if (std::find(open, keys.end(), key) != keys.end()) {
          if (repeated.empty()) repeated = key;
        } else {
          keys.push_back(key);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(DecodeError("expected valid JSON"));
  if (!repeated.empty()) return std::unexpected("duplicate field `" + repeated + "`");
  return value;
}

Decoded<FieldReader> FieldReader::open(const json& value, std::initializer_list<Key> keys, UnknownKeys unknown) {
  FieldReader reader;
  if (value.is_array()) {
    const std::size_t required_count =
        static_cast<std::size_t>(std::count_if(keys.begin(), keys.end(), [](const Key& k) { return !k.optional; }));
    if (value.size() > keys.size() || value.size() < required_count) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                             std::to_string(keys.size()) + " elements");
    }
    std::size_t index = 0;
    for (const Key& key : keys) {
      const json* element = index < value.size() ? &value[index] : nullptr;
      reader.values_.emplace_back(key.name, element);
      ++index;
    }
    return reader;
  }
  if (!value.is_object()) return std::unexpected(DecodeError("invalid type: expected an object"));
  if (unknown == UnknownKeys::Refuse) {
    for (const auto& [name, _] : value.items()) {
      const bool known = std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return k.name == name; });
      if (!known) return std::unexpected("unknown field `" + name + "`");
    }
  }
  for (const Key& key : keys) {
    const auto it = value.find(key.name);
    if (it == value.end()) {
      if (!key.optional) return std::unexpected("missing field `" + std::string(key.name) + "`");
      reader.values_.emplace_back(key.name, nullptr);
    } else {
      reader.values_.emplace_back(key.name, &*it);
    }
  }
  return reader;
}

const json* FieldReader::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value == nullptr || value->is_null() ? nullptr : value;
  }
  return nullptr;
}

Decoded<const json*> FieldReader::required(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key && value != nullptr) return value;
  }
  return std::unexpected("missing field `" + std::string(key) + "`");
}

Decoded<std::string> FieldReader::string(std::string_view key) const {
  const json* value = TRY(required(key));
  return as_string(*value);
}

Decoded<std::optional<std::string>> FieldReader::optional_string(std::string_view key) const {
  const json* value = find(key);
  if (value == nullptr) return std::optional<std::string>{};
  return as_string(*value);
}

Decoded<bool> FieldReader::boolean(std::string_view key) const {
  const json* value = TRY(required(key));
  return as_bool(*value);
}

Decoded<std::int64_t> FieldReader::int64(std::string_view key) const {
  const json* value = TRY(required(key));
  return as_int64(*value);
}

Decoded<std::uint64_t> FieldReader::uint64(std::string_view key) const {
  const json* value = TRY(required(key));
  return as_uint64(*value);
}

Decoded<std::string> as_string(const json& value) {
  if (!value.is_string()) return std::unexpected(DecodeError("invalid type: expected a string"));
  return value.get<std::string>();
}

Decoded<bool> as_bool(const json& value) {
  if (!value.is_boolean()) return std::unexpected(DecodeError("invalid type: expected a boolean"));
  return value.get<bool>();
}

Decoded<std::int64_t> as_int64(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::unexpected(DecodeError("invalid type: expected a signed 64-bit integer"));
}

Decoded<std::uint64_t> as_uint64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::unexpected(DecodeError("invalid type: expected an unsigned 64-bit integer"));
}

DecodeError unknown_variant(std::string_view word) { return "unknown variant `" + std::string(word) + "`"; }

}  // namespace talvorin::domain
