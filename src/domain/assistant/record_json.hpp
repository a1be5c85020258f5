// Strict reading and compact writing shared by the assistant's JSON records: an object with
// exactly its keys, values of their declared JSON type and width, failures naming the record
// ("struct AssistantCitation: missing field `part`"). Records are read from their text by a pull
// cursor, without a document tree; a tree is read through its text. Pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/json_cursor.hpp"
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

template <class T, class WriteOne>
void write_array(JsonWriter& out, const std::vector<T>& items, WriteOne&& write_one) {
  out.begin_array();
  for (const T& item : items) write_one(out, item);
  out.end_array();
}

void write_strings(JsonWriter& out, const std::vector<std::string>& items);

// An object holding only `keys`, read from the cursor; `value(i)` reads the value of `keys[i]`.
// Failures are named as `open_record` and `at_key` name them.
template <class F>
Decoded<void> read_record(JsonCursor& in, std::string_view record, std::initializer_list<Key> keys, F&& value) {
  auto read = in.object(keys, [&](std::size_t index) -> Decoded<void> {
    auto one = value(index);
    if (!one) return std::unexpected("field `" + std::string(keys.begin()[index].name) + "`: " + one.error());
    return {};
  });
  if (!read) return std::unexpected(in_record(record, read.error()));
  return {};
}

template <class T, class ReadOne>
Decoded<std::vector<T>> read_list(JsonCursor& in, ReadOne&& read_one) {
  std::vector<T> out;
  TRY_VOID(in.array([&]() -> Decoded<void> {
    out.push_back(TRY(read_one(in)));
    return {};
  }));
  return out;
}

Decoded<std::vector<std::string>> read_strings(JsonCursor& in);
Decoded<std::optional<std::string>> read_optional_string(JsonCursor& in);
Decoded<std::optional<std::int64_t>> read_optional_i64(JsonCursor& in);
Decoded<std::optional<double>> read_optional_f64(JsonCursor& in);
Decoded<std::uint8_t> read_u8(JsonCursor& in);

// A whole text holding one value read by `read_one` from a cursor.
template <class ReadOne>
auto read_whole(std::string_view text, ReadOne&& read_one) -> decltype(read_one(std::declval<JsonCursor&>())) {
  JsonCursor in(text);
  auto value = TRY(read_one(in));
  TRY_VOID(in.finish());
  return value;
}

// A tree (already parsed strictly) read as its text by a cursor reader.
template <class ReadOne>
auto read_tree(const Json& value, ReadOne&& read_one) -> decltype(read_one(std::declval<JsonCursor&>())) {
  return read_whole(value.dump(-1, ' ', false, Json::error_handler_t::replace), read_one);
}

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
