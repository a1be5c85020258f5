#include "domain/assistant/record_json.hpp"

#include <cmath>
#include <limits>

namespace talvorin::domain::assistant {

DecodeError in_record(std::string_view record, const DecodeError& reason) {
  return "struct " + std::string(record) + ": " + reason;
}

Decoded<FieldReader> open_record(const Json& value, std::string_view record, std::initializer_list<Key> keys) {
  if (!value.is_object()) return std::unexpected(in_record(record, "invalid type: expected an object"));
  auto reader = FieldReader::open(value, keys);
  if (!reader) return std::unexpected(in_record(record, reader.error()));
  return reader;
}

Decoded<double> as_f64(const Json& value) {
  if (!value.is_number()) return std::unexpected(DecodeError("invalid type: expected a number"));
  return value.get<double>();
}

Decoded<std::uint32_t> as_u32(const Json& value) {
  const std::uint64_t wide = TRY(as_uint64(value));
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DecodeError("invalid value: expected an unsigned 32-bit integer"));
  }
  return static_cast<std::uint32_t>(wide);
}

Decoded<std::uint8_t> as_u8(const Json& value) {
  const std::uint64_t wide = TRY(as_uint64(value));
  if (wide > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(DecodeError("invalid value: expected an unsigned 8-bit integer"));
  }
  return static_cast<std::uint8_t>(wide);
}

Decoded<std::vector<std::string>> as_strings(const Json& value) {
  return read_array<std::string>(value, [](const Json& element) { return as_string(element); });
}

Decoded<std::optional<double>> optional_f64(const FieldReader& reader, std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr) return std::optional<double>{};
  return as_f64(*value);
}

Decoded<std::optional<std::int64_t>> optional_i64(const FieldReader& reader, std::string_view key) {
  const Json* value = reader.find(key);
  if (value == nullptr) return std::optional<std::int64_t>{};
  return as_int64(*value);
}

void write_strings(JsonWriter& out, const std::vector<std::string>& items) {
  write_array(out, items, [](JsonWriter& o, const std::string& item) { o.string(item); });
}

}  // namespace talvorin::domain::assistant
