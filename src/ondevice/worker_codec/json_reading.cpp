/*
 * Parses worker JSON into a document through a SAX handler, then reads typed values out of it.
 * parse_strict reports bad text as an empty result, while Fields and the value readers throw
 * Undecodable on a wrong shape, type or range. Fields holds a reference, so the parsed document
 * must outlive it.
 */
#include "ondevice/worker_codec/json_reading.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "domain/uuid.hpp"

namespace talvorin::ondevice::worker_codec::detail {
namespace {

using nlohmann::json;

// Builds the value like nlohmann's own DOM parser, but refuses a repeated key.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  explicit StrictBuilder(json& root) : root_(root) {}

  // A handler that returns false stops the parse, which parse_strict then reports as no value.
  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  // JSON text has no binary values, so this event is refused.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    json* made = put_container(json::object());
    if (made == nullptr) return false;
    stack_.push_back(made);
    // Each open container has its own key set, so {"a":{"a":1}} is accepted while {"a":1,"a":2} is
    // refused.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) return false;
    // Creates the member as null and remembers its address; the value event that follows fills it.
    // The address holds because nlohmann's default object is a std::map, whose nodes do not move.
    slot_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    json* made = put_container(json::array());
    if (made == nullptr) return false;
    stack_.push_back(made);
    // An array never uses its key set, but pushing one keeps keys_ and stack_ the same depth for
    // the matching pops.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <class V>
  bool put(V&& v) {
    return put_container(json(std::forward<V>(v))) != nullptr;
  }
  // Stores the value as the root, at the end of the open array, or in the slot left by the last
  // key, and returns its final address. Growing an array can move its elements, but an array grows
  // only while it is the innermost open container, so no pointer on stack_ refers to an element
  // that moves.
  json* put_container(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  json& root_;
  std::vector<json*> stack_;
  std::vector<std::set<std::string, std::less<>>> keys_;
  json* slot_ = nullptr;
};

}  // namespace

std::optional<json> parse_strict(std::string_view text) {
  json root;
  StrictBuilder builder(root);
  try {
    // The last argument demands end of input after the value, so "[1] 2" is refused.
    if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return root;
}

Fields::Fields(const json& value) : object_(value) {
  if (!value.is_object()) throw Undecodable{};
}

const json& Fields::need(std::string_view key) const {
  const json* found = maybe(key);
  if (found == nullptr) throw Undecodable{};
  return *found;
}

const json* Fields::maybe(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Fields::only(std::initializer_list<std::string_view> allowed) const {
  // The span points into the caller's temporary list, which lives until this call returns.
  only(std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

void Fields::only(std::span<const std::string_view> allowed) const {
  // Looks at key names alone, so an unknown key is refused even when its value is null and maybe
  // would call it absent.
  for (const auto& [key, value] : object_.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) throw Undecodable{};
  }
}

std::string read_uuid(const json& value) {
  auto uuid = domain::Uuid::parse(as_text(value));
  if (!uuid) throw Undecodable{};
  return uuid->to_string();
}

// A float is refused even when whole: 3 is accepted, 3.0 and -1 are not.
std::uint64_t as_u64(const json& value) {
  if (!value.is_number_unsigned()) {
    // nlohmann reads non-negative literals as unsigned; a negative one is an integer.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    throw Undecodable{};
  }
  return value.get<std::uint64_t>();
}

std::uint32_t as_u32(const json& value) {
  const std::uint64_t v = as_u64(value);
  // Refuses instead of wrapping: 4294967296 would otherwise become 0.
  if (v > std::numeric_limits<std::uint32_t>::max()) throw Undecodable{};
  return static_cast<std::uint32_t>(v);
}

std::uint8_t as_u8(const json& value) {
  const std::uint64_t v = as_u64(value);
  // Same rule at this width: 256 fails and does not turn into 0.
  if (v > std::numeric_limits<std::uint8_t>::max()) throw Undecodable{};
  return static_cast<std::uint8_t>(v);
}

// Integers count as numbers here, so 1 reads as 1.0; integers beyond 2^53 may be rounded.
double as_f64(const json& value) {
  if (!value.is_number()) throw Undecodable{};
  return value.get<double>();
}

float as_f32(const json& value) {
  // A value such as 1e39 comes back as infinity and does not throw, so a record that needs finite
  // numbers has to check for them itself.
  const double v = as_f64(value);
  // Out-of-range narrowing is undefined; saturate to infinity as the hardware would.
  if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

bool as_bool(const json& value) {
  if (!value.is_boolean()) throw Undecodable{};
  return value.get<bool>();
}

std::string as_text(const json& value) {
  if (!value.is_string()) throw Undecodable{};
  return value.get<std::string>();
}

// Returns the same object, not a copy, so the result lives only as long as the parsed document.
const json& as_array(const json& value) {
  if (!value.is_array()) throw Undecodable{};
  return value;
}

}  // namespace talvorin::ondevice::worker_codec::detail
