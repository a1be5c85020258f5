// Writes the reply records (protocol/) as the bodies of response headers: each record with a field
// table (protocol/fields.hpp) by its table, in its order; the few without one by a writer here. A
// reply the worker builds from records of its own (words, speaker turns) is turned into its
// protocol record beside those records (record_of) and written here too.
#pragma once

#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/wire.hpp"
#include "protocol/fields.hpp"

namespace speech::frames {

using Body = nlohmann::ordered_json;

namespace detail {

template <class Record>
void put_fields(Body& body, const Record& record);

template <class T>
struct is_record_list : std::false_type {};
template <class T>
struct is_record_list<std::vector<T>> : std::bool_constant<talvorin::protocol::HasFields<T>> {};

template <class T>
Body value_of(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return as_str(value);
  } else if constexpr (talvorin::protocol::HasFields<T>) {
    Body nested = Body::object();
    put_fields(nested, value);
    return nested;
  } else if constexpr (is_record_list<T>::value) {
    Body list = Body::array();
    for (const auto& item : value) list.push_back(value_of(item));
    return list;
  } else {
    return value;
  }
}

template <class Record>
void put_fields(Body& body, const Record& record) {
  using talvorin::protocol::FieldForm;
  talvorin::protocol::for_each_field<Record>([&](const auto& f) {
    const auto& member = record.*f.member;
    using Member = std::decay_t<decltype(member)>;
    if constexpr (talvorin::protocol::HasFields<Member>) {
      if (f.form == FieldForm::Flattened) return put_fields(body, member);
    }
    if constexpr (talvorin::protocol::is_optional_v<Member>) {
      if (member) {
        body[std::string(f.key)] = value_of(*member);
      } else if (f.form != FieldForm::LeftOut) {
        body[std::string(f.key)] = nullptr;
      }
    } else {
      body[std::string(f.key)] = value_of(member);
    }
  });
}

}  // namespace detail

// Every record with a table, and those without a key.
template <class Record>
requires talvorin::protocol::TableDriven<Record> Body body_of(const Record& record) {
  Body body = Body::object();
  detail::put_fields(body, record);
  return body;
}

// By its table, but `monitors` only when there is no microphone (the page then says why): a
// rule between two fields, which a table does not hold.
Body body_of(const response::InputDevices&);

// A reply record that has a writer here.
template <class Record>
concept WrittenReply = requires(const Record& record) {
  { body_of(record) } -> std::same_as<Body>;
};

}  // namespace speech::frames
