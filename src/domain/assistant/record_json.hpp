// Strict reading and compact writing shared by the assistant's JSON records: an object with
// exactly its keys, values of their declared JSON type and width, failures naming the record
// ("struct AssistantCitation: missing field `part`"). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/json_input.hpp"
#include "domain/json_writer.hpp"

namespace talvorin::domain::assistant {

using Json = nlohmann::json;

// The reason prefixed with the record's name, "struct <Name>: <reason>".
DecodeError in_record(std::string_view record, const DecodeError& reason);
// An object (never the array form) holding only `keys`; a missing required key is refused.
Decoded<FieldReader> open_record(const Json& value, std::string_view record, std::initializer_list<Key> keys);

// The result of reading one key, its failure prefixed with the record and the key.
template <class T>
Decoded<T> at_key(std::string_view record, std::string_view key, Decoded<T> result) {
  if (!result) return std::unexpected(in_record(record, "field `" + std::string(key) + "`: " + result.error()));
  return result;
}

Decoded<double> as_f64(const Json& value);
Decoded<std::uint32_t> as_u32(const Json& value);
Decoded<std::uint8_t> as_u8(const Json& value);
Decoded<std::vector<std::string>> as_strings(const Json& value);
Decoded<std::optional<double>> optional_f64(const FieldReader& reader, std::string_view key);
Decoded<std::optional<std::int64_t>> optional_i64(const FieldReader& reader, std::string_view key);

template <class T, class ReadOne>
Decoded<std::vector<T>> read_array(const Json& value, ReadOne&& read_one) {
  if (!value.is_array()) return std::unexpected(DecodeError("invalid type: expected an array"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) out.push_back(TRY(read_one(element)));
  return out;
}

// Reads a required array key of `reader` with `read_one`.
template <class T, class ReadOne>
Decoded<std::vector<T>> read_array_key(const FieldReader& reader, std::string_view key, ReadOne&& read_one) {
  const Json* value = TRY(reader.required(key));
  return read_array<T>(*value, read_one);
}

template <class T, class WriteOne>
void write_array(JsonWriter& out, const std::vector<T>& items, WriteOne&& write_one) {
  out.begin_array();
  for (const T& item : items) write_one(out, item);
  out.end_array();
}

void write_strings(JsonWriter& out, const std::vector<std::string>& items);

// A key and its list of records, each written by its `write_json` overload.
template <class T>
void write_list_field(JsonWriter& out, std::string_view name, const std::vector<T>& items) {
  out.key(name);
  write_array(out, items, [](JsonWriter& o, const T& item) { write_json(o, item); });
}

// The JSON array text of a list of records.
template <class T>
std::string list_json(const std::vector<T>& items) {
  return write_text(
      [&](JsonWriter& out) { write_array(out, items, [](JsonWriter& o, const T& item) { write_json(o, item); }); });
}

// JSON text parsed strictly (a repeated key refused), then read with `read_one`.
template <class ReadOne>
auto read_text(std::string_view text, ReadOne&& read_one) -> decltype(read_one(std::declval<const Json&>())) {
  const Json value = TRY(parse_text(text));
  return read_one(value);
}

}  // namespace talvorin::domain::assistant
