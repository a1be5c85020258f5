/*
 * Builds the named failures and the small value readers that the assistant's record readers are
 * made from. Each reader takes one value from a cursor and passes any failure up unchanged,
 * leaving the enclosing record to add its name and key.
 */
#include "domain/assistant/record_json.hpp"

#include <limits>

namespace talvorin::domain::assistant {

DecodeError in_record(std::string_view record, const DecodeError& reason) {
  return "struct " + std::string(record) + ": " + reason;
}

Decoded<FieldReader> open_record(const Json& value, std::string_view record, std::initializer_list<Key> keys) {
  // Tested before the keys, so an array is refused with a type error instead of a missing-key one.
  if (!value.is_object()) return std::unexpected(in_record(record, "invalid type: expected an object"));
  auto reader = FieldReader::open(value, keys);
  if (!reader) return std::unexpected(in_record(record, reader.error()));
  return reader;
}

Decoded<std::vector<std::string>> read_strings(JsonCursor& in) {
  return read_list<std::string>(in, [](JsonCursor& c) { return c.string(); });
}

Decoded<std::optional<std::string>> read_optional_string(JsonCursor& in) {
  // Null has to be tried first, because the typed read that follows would refuse it.
  if (in.null()) return std::optional<std::string>{};
  return TRY(in.string());
}

Decoded<std::optional<std::int64_t>> read_optional_i64(JsonCursor& in) {
  if (in.null()) return std::optional<std::int64_t>{};
  return TRY(in.int64());
}

Decoded<std::optional<double>> read_optional_f64(JsonCursor& in) {
  if (in.null()) return std::optional<double>{};
  return TRY(in.number());
}

Decoded<std::uint8_t> read_u8(JsonCursor& in) {
  // Read at full width first, so 256 is refused rather than narrowed to 0.
  const std::uint64_t wide = TRY(in.uint64());
  if (wide > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(DecodeError("invalid value: expected an unsigned 8-bit integer"));
  }
  return static_cast<std::uint8_t>(wide);
}

void write_strings(JsonWriter& out, const std::vector<std::string>& items) {
  write_array(out, items, [](JsonWriter& o, const std::string& item) { o.string(item); });
}

}  // namespace talvorin::domain::assistant
