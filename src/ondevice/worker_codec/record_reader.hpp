// The desktop's one generic reader of the protocol's records (protocol/fields.hpp): each member
// by its table, from a strictly parsed JSON object (json_reading.hpp). A missing or mistyped key
// throws `Undecodable`, which the entry points turn into their own fixed failure. Templates over
// values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ondevice/worker_codec/json_reading.hpp"
#include "protocol/envelope.hpp"
#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::ondevice::worker_codec::detail {

template <class Record>
void read_fields(const Fields& f, Record& record);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};

template <class Record>
Record read_closed(const Fields& f);

template <class T>
T read_value(const nlohmann::json& value, ::talvorin::protocol::FieldForm form) {
  using ::talvorin::protocol::FieldForm;
  if constexpr (std::is_same_v<T, std::string>) {
    return form == FieldForm::Generation ? read_uuid(value) : as_text(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return as_bool(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return as_u64(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return as_u32(value);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return as_u8(value);
  } else if constexpr (std::is_same_v<T, float>) {
    return as_f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return as_f64(value);
  } else if constexpr (std::is_enum_v<T>) {
    return as_enum(value, ::talvorin::protocol::WireNames<T>::table);
  } else if constexpr (is_vector<T>::value) {
    T out;
    for (const nlohmann::json& item : as_array(value))
      out.push_back(read_value<typename T::value_type>(item, FieldForm::Plain));
    return out;
  } else if constexpr (is_array<T>::value) {
    const auto& items = as_array(value);
    T out{};
    if (items.size() != out.size()) throw Undecodable{};
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = read_value<typename T::value_type>(items[i], FieldForm::Plain);
    return out;
  } else if constexpr (::talvorin::protocol::ClosedRecord<T>) {
    return read_closed<T>(Fields(value));
  } else if constexpr (::talvorin::protocol::HasFields<T>) {
    T record{};
    read_fields(Fields(value), record);
    return record;
  } else {
    static_assert(sizeof(T) == 0, "no reading for this member type");
  }
}

template <class Record>
void read_fields(const Fields& f, Record& record) {
  using ::talvorin::protocol::FieldForm;
  ::talvorin::protocol::for_each_field<Record>([&](const auto& field) {
    auto& out = record.*field.member;
    using Member = std::decay_t<decltype(out)>;
    if constexpr (::talvorin::protocol::HasFields<Member>) {
      if (field.form == FieldForm::Flattened) return read_fields(f, out);
    }
    const nlohmann::json* v = f.maybe(field.key);
    if constexpr (::talvorin::protocol::is_optional_v<Member>) {
      if (v == nullptr) return;
      if (field.form != FieldForm::NothingWhenMistyped) {
        out = read_value<typename Member::value_type>(*v, field.form);
        return;
      }
      try {
        out = read_value<typename Member::value_type>(*v, field.form);
      } catch (const Undecodable&) {
        out.reset();
      }
    } else if (v == nullptr && (field.form == FieldForm::ZeroWhenAbsent || field.form == FieldForm::EmptyWhenAbsent)) {
      out = Member{};
    } else {
      out = read_value<Member>(f.need(field.key), field.form);
    }
  });
}

// Calls `visit(key)` for each key a record's table names, a flattened member's keys in its place.
template <class Record, class Visit>
constexpr void for_each_key(Visit&& visit) {
  ::talvorin::protocol::for_each_field<Record>([&](const auto& field) {
    using Member = std::decay_t<decltype(std::declval<const Record&>().*(field.member))>;
    if constexpr (::talvorin::protocol::HasFields<Member>) {
      if (field.form == ::talvorin::protocol::FieldForm::Flattened) return for_each_key<Member>(visit);
    }
    visit(field.key);
  });
}

template <class Record>
constexpr std::size_t key_count() {
  std::size_t count = 0;
  for_each_key<Record>([&](std::string_view) { ++count; });
  return count;
}

// The keys of a record's table, after `first`, for a closed record that refuses any other.
template <class Record, std::size_t N = 0>
constexpr auto keys_of(const std::array<std::string_view, N>& first = {}) {
  std::array<std::string_view, N + key_count<Record>()> keys{};
  std::size_t at = 0;
  for (const std::string_view key : first) keys[at++] = key;
  for_each_key<Record>([&](std::string_view key) { keys[at++] = key; });
  return keys;
}

// A closed record: its table's keys and no other.
template <class Record>
Record read_closed(const Fields& f) {
  static constexpr auto kKeys = keys_of<Record>();
  f.only(kKeys);
  Record record{};
  read_fields(f, record);
  return record;
}

// A reply read from its whole header: the header's own keys stand beside the record's, and a
// closed reply refuses any other.
template <class Record>
Record read_reply(const Fields& f) {
  if constexpr (::talvorin::protocol::ClosedRecord<Record>) {
    static constexpr auto kKeys = keys_of<Record>(std::array{
        ::talvorin::protocol::kIdKey, ::talvorin::protocol::kProtocolVersionKey, ::talvorin::protocol::kTypeKey});
    f.only(kKeys);
  }
  Record record{};
  read_fields(f, record);
  return record;
}

}  // namespace talvorin::ondevice::worker_codec::detail
