// A reader of the growing text of a streamed tool call: it reads an incomplete JSON document in
// two views. The raw view keeps a string still open at the end with what arrived; the settled
// view leaves such a string out with its member or element. Unfinished objects and lists are
// closed; repeated member names are kept in order. Pure; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorin::domain::assistant::grounding {

struct PartialMember;

struct PartialValue {
  enum class Type { Null, Boolean, Number, String, Array, Object };
  Type type = Type::Null;
  // The string's characters, or the number's text.
  std::string text;
  // False for a string still open at the end of the input (raw view only).
  bool complete = true;
  std::vector<PartialValue> elements;
  std::vector<PartialMember> members;  // a pair's names; std::pair would need PartialValue complete here

  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  bool is_complete_string() const { return type == Type::String && complete; }
  // The first member with this name; none for values that are not objects.
  const PartialValue* field(std::string_view name) const;
};

struct PartialMember {
  PartialMember() = default;
  PartialMember(std::string name, PartialValue value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;  // the name
  PartialValue second;
};

enum class PartialView { Raw, Settled };

// Nothing when the text is not parseable yet (a syntax error other than an early end).
std::optional<PartialValue> parse_partial(std::string_view text, PartialView view);

}  // namespace talvorin::domain::assistant::grounding
