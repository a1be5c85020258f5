// Two read-only views of a JSON value for the note record readers: `TreeView` over the parsed
// tree the page's commands deliver, and `ModelView` over the order-keeping value read from
// stored text, which keeps repeated member names so a reader refuses them in the same pass.
// One reader template serves both, so the reading rules exist once. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/notes/model_json.hpp"

namespace talvorin::domain::notes {

// Both views offer the same static functions, and `read_source` calls nothing else on a value, so
// a function it uses must exist in both with the same meaning. It checks the type first, then
// repeated names, then the tag, and last the one field that tag allows. The accessors do no
// checking for the caller: `string` and `at` are reached only after `is_string` or a length check.
// `member` answers absence with a null pointer, and `integer` answers an unusable number with an
// empty optional.
struct TreeView {
  using Value = nlohmann::json;
  static bool is_object(const Value& v) { return v.is_object(); }
  static bool is_array(const Value& v) { return v.is_array(); }
  static bool is_string(const Value& v) { return v.is_string(); }
  static bool is_null(const Value& v) { return v.is_null(); }
  static bool is_boolean(const Value& v) { return v.is_boolean(); }
  // Throws in nlohmann when the value is not a boolean, so `is_boolean` has to come first.
  static bool boolean(const Value& v) { return v.get<bool>(); }
  static const std::string& string(const Value& v) { return v.get_ref<const std::string&>(); }
  static std::size_t size(const Value& v) { return v.size(); }
  static const Value& at(const Value& v, std::size_t i) { return v[i]; }
  // The pointer refers into the tree and lasts only as long as `v` stays alive and unchanged.
  static const Value* member(const Value& v, std::string_view key) {
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }
  // The parsed tree holds one value per name, so a repetition can no longer be seen here.
  static bool repeats(const Value&) { return false; }
  // The first member name that `known` refuses.
  template <class Known>
  static std::optional<std::string> unknown_member(const Value& v, Known known) {
    for (const auto& [name, _] : v.items()) {
      if (!known(name)) return name;
    }
    return std::nullopt;
  }
  // A float is refused even when whole: 1.0 gives no integer. The unsigned test comes first
  // because `is_number_integer` is also true for unsigned values, and those above INT64_MAX must
  // be refused before the cast; 9223372036854775808 gives nullopt.
  static std::optional<std::int64_t> integer(const Value& v) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      return u <= static_cast<std::uint64_t>(INT64_MAX) ? std::optional(static_cast<std::int64_t>(u)) : std::nullopt;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
  }
};

struct ModelView {
  using Value = notes::summary::ModelValue;
  static bool is_object(const Value& v) { return v.is_object(); }
  static bool is_array(const Value& v) { return v.is_array(); }
  static bool is_string(const Value& v) { return v.is_string(); }
  static bool is_null(const Value& v) { return v.type == Value::Type::Null; }
  static bool is_boolean(const Value& v) { return v.type == Value::Type::Boolean; }
  static bool boolean(const Value& v) { return v.boolean; }
  static const std::string& string(const Value& v) { return v.text; }
  // Anything but an array answers with its member count.
  static std::size_t size(const Value& v) { return v.is_array() ? v.items.size() : v.members.size(); }
  static const Value& at(const Value& v, std::size_t i) { return v.items[i]; }
  static const Value* member(const Value& v, std::string_view key) { return v.find(key); }
  static bool repeats(const Value& v) {
    // Records have a handful of members; a quadratic scan beats building a set.
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      // Comparing only with earlier members meets each pair once and never a member with itself.
      for (std::size_t j = 0; j < i; ++j) {
        if (v.members[i].first == v.members[j].first) return true;
      }
    }
    return false;
  }
  template <class Known>
  static std::optional<std::string> unknown_member(const Value& v, Known known) {
    for (const auto& [name, _] : v.members) {
      if (!known(name)) return name;
    }
    return std::nullopt;
  }
  static std::optional<std::int64_t> integer(const Value& v) {
    // The bounds sit just inside the int64 limits of about 9.223e18, so the cast below cannot
    // leave the range. `TreeView` goes right up to INT64_MAX, so the two views differ for numbers
    // beyond 9.2e18.
    if (v.type != Value::Type::Number || !v.integer || v.number < -9.2e18 || v.number > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(v.number);
  }
};

// An evidence source: the tag `kind` anywhere, the kind's one field, nothing else; or a tagged
// array (tag first, then the field).
template <class View>
domain::Decoded<notes::EvidenceSource> read_source(const typename View::Value& value) {
  using domain::DecodeError;
  using notes::EvidenceSource;
  // Accepts 0 to 4294967295; -1 and 4294967296 get the same error as a value that is no integer.
  const auto read_index = [](const typename View::Value& v) -> domain::Decoded<std::uint32_t> {
    const auto n = View::integer(v);
    if (!n || *n < 0 || *n > 0xFFFFFFFFLL) return std::unexpected(DecodeError("invalid value: expected a u32 index"));
    return static_cast<std::uint32_t>(*n);
  };
  const auto unknown_kind = [](const std::string& word) {
    return DecodeError("unknown variant `" + word + "`, expected `transcriptLine` or `recapSentence`");
  };
  if (View::is_array(value)) {
    if (View::size(value) == 0) return std::unexpected(DecodeError("missing field `kind`"));
    if (!View::is_string(View::at(value, 0))) return std::unexpected(DecodeError("invalid type: expected a string"));
    const std::string& tag = View::string(View::at(value, 0));
    // The tag is judged before the length, so a lone unknown word reports the unknown variant,
    // while a lone `recapSentence` reports the length.
    if (tag != "transcriptLine" && tag != "recapSentence") return std::unexpected(unknown_kind(tag));
    // Also guarantees that element 1 exists for the read below.
    if (View::size(value) != 2) return std::unexpected(DecodeError("invalid length, expected 2 elements"));
    const auto& field = View::at(value, 1);
    if (tag == "recapSentence") return EvidenceSource::recap_sentence(TRY(read_index(field)));
    if (!View::is_string(field)) return std::unexpected(DecodeError("invalid type: expected a string"));
    return EvidenceSource::transcript_line(View::string(field));
  }
  if (!View::is_object(value)) return std::unexpected(DecodeError("invalid type: expected an evidence source object"));
  // Must come before the lookups by name, which give back one member and would hide a second
  // `kind`.
  if (View::repeats(value)) return std::unexpected(DecodeError("duplicate field in evidence source"));
  const auto* tag = View::member(value, "kind");
  if (tag == nullptr) return std::unexpected(DecodeError("missing field `kind`"));
  if (!View::is_string(*tag)) return std::unexpected(DecodeError("invalid type: expected a string"));
  const std::string& kind = View::string(*tag);
  const bool line = kind == "transcriptLine";
  if (!line && kind != "recapSentence") return std::unexpected(unknown_kind(kind));
  const std::string_view field_name = line ? "lineId" : "index";
  // The allowed name depends on the tag: with `transcriptLine`, a member `index` is unknown even
  // though the other kind uses it. Extra members are reported before a missing field.
  if (const auto unknown =
          View::unknown_member(value, [&](std::string_view name) { return name == "kind" || name == field_name; })) {
    return std::unexpected("unknown field `" + *unknown + "`");
  }
  const auto* field = View::member(value, field_name);
  if (field == nullptr) return std::unexpected("missing field `" + std::string(field_name) + "`");
  if (!line) return EvidenceSource::recap_sentence(TRY(read_index(*field)));
  if (!View::is_string(*field)) return std::unexpected(DecodeError("invalid type: `lineId` must be a string"));
  return EvidenceSource::transcript_line(View::string(*field));
}

}  // namespace talvorin::domain::notes
