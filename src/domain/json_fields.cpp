#include "domain/json_fields.hpp"

#include <algorithm>
#include <string>

namespace talvorin::domain {

WorkspaceError decode_error(std::string reason) { return WorkspaceError::validation(std::move(reason)); }

Status require_object(const Json& value, std::initializer_list<std::string_view> known, UnknownKeys unknown) {
  if (!value.is_object()) return std::unexpected(decode_error("expected a JSON object"));
  if (unknown == UnknownKeys::Ignore) return {};
  for (const auto& [key, _] : value.items()) {
    if (std::find(known.begin(), known.end(), std::string_view(key)) == known.end()) {
      return std::unexpected(decode_error("unknown field `" + key + "`"));
    }
  }
  return {};
}

const Json* member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<const Json*> required(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(decode_error("missing field `" + std::string(key) + "`"));
  return &*it;
}

namespace {
WorkspaceError type_error(std::string_view key, std::string_view expected) {
  return decode_error("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}
}  // namespace

Result<std::string> as_string(const Json& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(type_error(key, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value, std::string_view key) {
  if (!value.is_boolean()) return std::unexpected(type_error(key, "a boolean"));
  return value.get<bool>();
}

Result<double> as_double(const Json& value, std::string_view key) {
  if (!value.is_number()) return std::unexpected(type_error(key, "a number"));
  return value.get<double>();
}

Result<std::int64_t> as_i64(const Json& value, std::string_view key) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(type_error(key, "a 64-bit integer"));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(type_error(key, "an integer"));
}

Result<std::uint64_t> as_u64(const Json& value, std::string_view key, std::uint64_t max) {
  std::uint64_t v = 0;
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    v = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    return std::unexpected(type_error(key, "an unsigned integer"));
  }
  if (v > max) return std::unexpected(type_error(key, "an integer of at most " + std::to_string(max)));
  return v;
}

Result<std::string> required_string(const Json& object, std::string_view key) {
  const Json* value = TRY(required(object, key));
  return as_string(*value, key);
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<std::string>{};
  return TRY(as_string(*value, key));
}

Result<bool> required_bool(const Json& object, std::string_view key) {
  const Json* value = TRY(required(object, key));
  return as_bool(*value, key);
}

Result<double> required_double(const Json& object, std::string_view key) {
  const Json* value = TRY(required(object, key));
  return as_double(*value, key);
}

Result<std::int64_t> required_i64(const Json& object, std::string_view key) {
  const Json* value = TRY(required(object, key));
  return as_i64(*value, key);
}

Result<std::uint64_t> required_u64(const Json& object, std::string_view key, std::uint64_t max) {
  const Json* value = TRY(required(object, key));
  return as_u64(*value, key, max);
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key, std::uint64_t max) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<std::uint64_t>{};
  return TRY(as_u64(*value, key, max));
}

Result<const Json*> required_array(const Json& object, std::string_view key) {
  const Json* value = TRY(required(object, key));
  if (!value->is_array()) return std::unexpected(type_error(key, "an array"));
  return value;
}

Result<Json> parse_json_text(std::string_view text) {
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(decode_error("expected valid JSON"));
  return parsed;
}

}  // namespace talvorin::domain
