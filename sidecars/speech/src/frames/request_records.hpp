// Reads the request bodies (protocol/) from a request header, each by its field table
// (protocol/fields.hpp). Every key is required unless its form says otherwise; null and wrong
// JSON types fail, and so does a number outside its field's type; unknown keys are ignored (they
// are the header's own keys).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/wire.hpp"
#include "protocol/fields.hpp"

namespace speech::frames {

// One integer, or list of integers, of a header for the bounds checked before the payload is read:
// nothing when missing, null, not whole numbers or beyond 64-bit signed. Negative ones are left to
// the bounds.
std::optional<std::int64_t> read_integer(const nlohmann::json& object, const char* key);
std::optional<std::vector<std::int64_t>> read_integers(const nlohmann::json& object, const char* key);

namespace detail {

using talvorin::protocol::FieldForm;

// A whole number, in the signed 64-bit range, or in the whole unsigned one.
std::optional<std::int64_t> as_integer(const nlohmann::json& v);
std::optional<std::uint64_t> as_whole_unsigned(const nlohmann::json& v);

template <class Record>
bool read_fields(const nlohmann::json& object, Record& record);

template <class T>
concept WireEnum = std::is_enum_v<T> && requires {
  talvorin::protocol::WireNames<T>::table;
};

// One present, non-null value into `out`; false on a defect.
template <class T>
bool read_value(const nlohmann::json& v, T& out, FieldForm form) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (form == FieldForm::JsonText) {
      // The parser took only valid UTF-8, so the text writes back whole.
      out = v.dump();
      return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, float>) {
    if (!v.is_number()) return false;
    out = v.get<float>();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (form == FieldForm::WholeRange) {
      auto u = as_whole_unsigned(v);
      if (!u || *u > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(*u);
    } else {
      // The number fits the field's type, or the field is a defect, never narrowed.
      auto i = as_integer(v);
      if (!i || *i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(*i);
    }
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    auto i = as_integer(v);
    if (!i) return false;
    out = *i;
  } else if constexpr (WireEnum<T>) {
    if (!v.is_string()) return false;
    auto e = parse_wire<T>(v.get_ref<const std::string&>());
    if (!e) return false;
    out = *e;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint64_t>>) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      std::uint64_t count = 0;
      if (!read_value(item, count, FieldForm::Plain)) return false;
      out.push_back(count);
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return false;
      out.push_back(item.get<std::string>());
    }
  } else if constexpr (talvorin::protocol::HasFields<T>) {
    return v.is_object() && read_fields(v, out);
  } else {
    static_assert(sizeof(T) == 0, "no reading for this member type");
  }
  return true;
}

template <class Record, class Member>
bool read_field(const nlohmann::json& object, const talvorin::protocol::Field<Record, Member>& f, Record& record) {
  Member& out = record.*f.member;
  if constexpr (talvorin::protocol::HasFields<Member>) {
    if (f.form == FieldForm::Flattened) return read_fields(object, out);
  }
  auto it = object.find(f.key);
  const bool absent = it == object.end() || it->is_null();
  if constexpr (talvorin::protocol::is_optional_v<Member>) {
    out.reset();
    if (absent) return true;
    typename Member::value_type value{};
    if (!read_value(*it, value, f.form)) return f.form == FieldForm::NothingWhenMistyped;
    out = std::move(value);
    return true;
  } else {
    if (absent) {
      if (f.form == FieldForm::ZeroWhenAbsent || f.form == FieldForm::EmptyWhenAbsent) {
        out = Member{};
        return true;
      }
      return false;
    }
    return read_value(*it, out, f.form);
  }
}

template <class Record>
bool read_fields(const nlohmann::json& object, Record& record) {
  bool ok = object.is_object();
  talvorin::protocol::for_each_field<Record>([&](const auto& f) { ok = ok && read_field(object, f, record); });
  return ok;
}

}  // namespace detail

// Reads one record from a JSON object; nothing when a key is missing, null or mistyped.
template <class Record>
requires talvorin::protocol::TableDriven<Record> std::optional<Record> read_record(const nlohmann::json& object) {
  Record record{};
  if (!detail::read_fields(object, record)) return std::nullopt;
  return record;
}

}  // namespace speech::frames
