// The JSON value of a language model's answer: objects keep their members in written order and
// keep repeated names, so the draft checks can refuse them themselves. Two readers: the strict
// one tells an unfinished text (Incomplete) from a malformed one (Syntax); the lenient one reads
// a text still being streamed, closing what is open and keeping a string's characters so far.
// Both refuse invalid UTF-8 and nesting deeper than 256. Pure; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvorin::domain::notes::summary {

struct ModelMember;

struct ModelValue {
  enum class Type { Null, Boolean, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  bool integer = false;  // written without fraction or exponent
  std::string text;      // String
  std::vector<ModelValue> items;
  std::vector<ModelMember> members;  // a pair's names; std::pair would need ModelValue complete here

  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  // The first member with this name, or nullptr.
  const ModelValue* find(std::string_view name) const;
  bool has_repeated_member() const;
};

struct ModelMember {
  ModelMember() = default;
  ModelMember(std::string name, ModelValue value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;  // the name
  ModelValue second;
};

enum class ModelJsonFailure { Incomplete, Syntax };

inline constexpr std::size_t kModelJsonDepthLimit = 256;

std::expected<ModelValue, ModelJsonFailure> parse_model_json(std::string_view text);
std::optional<ModelValue> parse_partial_model_json(std::string_view text);

}  // namespace talvorin::domain::notes::summary
