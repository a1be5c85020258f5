// Strict reading of JSON from a speech worker: no repeated keys at any depth, one value
// only, exact JSON types and integer widths. Readers throw `Undecodable`, which never leaves
// this library: the entry points catch it and return their own fixed failure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvorin::ondevice::worker_codec::detail {

struct Undecodable {};

// Parses exactly one JSON value (whitespace around it allowed); none when the text is not
// JSON, holds anything after the value, or repeats a key in any object.
std::optional<nlohmann::json> parse_strict(std::string_view text);

// A JSON object seen as a record: required and optional keys; `null` counts as absent.
class Fields {
 public:
  explicit Fields(const nlohmann::json& value);

  const nlohmann::json& need(std::string_view key) const;
  const nlohmann::json* maybe(std::string_view key) const;
  // For closed records: any key outside `allowed` refuses the record.
  void only(std::initializer_list<std::string_view> allowed) const;
  void only(std::span<const std::string_view> allowed) const;

 private:
  const nlohmann::json& object_;
};

std::uint64_t as_u64(const nlohmann::json& value);
std::uint32_t as_u32(const nlohmann::json& value);
std::uint8_t as_u8(const nlohmann::json& value);
double as_f64(const nlohmann::json& value);
float as_f32(const nlohmann::json& value);
bool as_bool(const nlohmann::json& value);
std::string as_text(const nlohmann::json& value);
const nlohmann::json& as_array(const nlohmann::json& value);
// A dictation generation in its one written form, so it compares as the UUID it is.
std::string read_uuid(const nlohmann::json& value);

// An enumeration read by its exact wire name from a table of {value, name} pairs.
template <class Table>
auto as_enum(const nlohmann::json& value, const Table& table) {
  const std::string text = as_text(value);
  for (const auto& [member, name] : table) {
    if (text == name) return member;
  }
  throw Undecodable{};
}

}  // namespace talvorin::ondevice::worker_codec::detail
