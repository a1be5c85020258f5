// The key of each member of a record that travels as JSON keys: a record lists them in
// `static constexpr auto fields()`, in the order they are written, and each program reads and
// writes every such record with one generic reader and one generic writer on its own JSON
// library. A record without a table travels as no keys when it is empty, or has a hand-written
// reader and writer (a list of the worker's own records, a rule between fields).
// Header-only, standard library only; constants, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace talvorin::protocol {

// How a field travels beyond what its member's type says. By type: a text is a JSON string, a
// flag a boolean, an unsigned member a whole number that fits it, a float any number, an
// enumeration its wire name, a list of counts an array, a member that has a table of its own
// a nested object. Every field is required; null counts as absent.
enum class FieldForm : std::uint8_t {
  Plain,
  // An optional member holding nothing is left out (otherwise it is written as null).
  LeftOut,
  // The header's payloadBytes: absent or null reads as 0.
  ZeroWhenAbsent,
  // A text or a list: absent or null reads as empty.
  EmptyWhenAbsent,
  // An optional text: anything but a text reads as nothing, never a defect.
  NothingWhenMistyped,
  // A 64-bit count that takes the whole unsigned range; other counts stop at the signed one.
  WholeRange,
  // A member with a table of its own whose keys stand beside this record's.
  Flattened,
  // A dictation generation, read in its one written form (a lower-case UUID).
  Generation,
  // A text holding one JSON value that travels as that value, not as a string: the parts of a
  // payload whose keys another format fixes (the chat template's messages and tool schemas).
  JsonText,
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  FieldForm form = FieldForm::Plain;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, FieldForm form = FieldForm::Plain) {
  return {key, member, form};
}

// A record with a field table.
template <class Record>
concept HasFields = requires {
  Record::fields();
};

// A record whose reader refuses any key its table does not name, also where it is nested.
template <class Record>
concept ClosedRecord = HasFields<Record> && requires {
  requires Record::kClosed;
};

// A record the generic reader and writer serve: a table, or no keys at all.
template <class Record>
concept TableDriven = HasFields<Record> || std::is_empty_v<Record>;

// Calls `visit(field)` for each field of the table, in its order.
template <class Record, class Visit>
constexpr void for_each_field(Visit&& visit) {
  if constexpr (HasFields<Record>) std::apply([&](const auto&... f) { (visit(f), ...); }, Record::fields());
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

}  // namespace talvorin::protocol
