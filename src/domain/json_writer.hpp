// Two outputs for one page form. `JsonWriter` writes JSON text as it goes, byte for byte what
// `ordered_json::dump(-1, ' ', false, error_handler_t::replace)` gives for the same tree, so a
// long reply (clients, sessions, transcript lines) never exists as a tree. `JsonBuilder` builds
// the tree for the callers that keep a value (events, exports, tests), appending each key once
// without the lookup an ordered object's `operator[]` makes. A page form is written once, as a
// template over either output, from the same calls:
//   begin_object / key / value ... / end_object, begin_array / value ... / end_array
// or `field(key, value)` for a key and its value. Plain values of one owner; the caller keeps
// the calls balanced and never repeats a key in an object.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::domain {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t expected_bytes) { out_.reserve(expected_bytes); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    separate();
    write_string(name);
    out_.push_back(':');
    after_value_ = false;
  }

  void null() { scalar("null"); }
  void boolean(bool value) { scalar(value ? "true" : "false"); }
  void string(std::string_view text) {
    separate();
    write_string(text);
    after_value_ = true;
  }
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  // A value that is already a tree.
  void tree(const nlohmann::ordered_json& value);

  const std::string& text() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void separate() {
    if (after_value_) out_.push_back(',');
  }
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    after_value_ = false;
  }
  void close(char bracket) {
    out_.push_back(bracket);
    after_value_ = true;
  }
  void scalar(std::string_view text) {
    separate();
    out_.append(text);
    after_value_ = true;
  }
  void write_string(std::string_view text);

  std::string out_;
  bool after_value_ = false;
};

class JsonBuilder {
 public:
  void begin_object() { open(nlohmann::ordered_json::object()); }
  void end_object() { open_.pop_back(); }
  void begin_array() { open(nlohmann::ordered_json::array()); }
  void end_array() { open_.pop_back(); }
  void key(std::string_view name) { key_.assign(name); }

  void null() { place(nullptr); }
  void boolean(bool value) { place(value); }
  void string(std::string_view text) { place(std::string(text)); }
  void integer(std::int64_t value) { place(value); }
  void unsigned_integer(std::uint64_t value) { place(value); }
  void number(double value) { place(value); }
  void tree(nlohmann::ordered_json value) { place(std::move(value)); }

  nlohmann::ordered_json take() && { return std::move(root_); }

 private:
  nlohmann::ordered_json& place(nlohmann::ordered_json value);
  void open(nlohmann::ordered_json container) { open_.push_back(&place(std::move(container))); }

  nlohmann::ordered_json root_;
  // The containers being filled, innermost last; only the innermost grows, so the pointers hold.
  std::vector<nlohmann::ordered_json*> open_;
  std::string key_;
};

template <class Out>
concept JsonOutput = std::same_as<Out, JsonWriter> || std::same_as<Out, JsonBuilder>;

// One scalar in the JSON type the tree would give it: text, boolean, signed or unsigned
// integer, number, null for an empty optional.
template <JsonOutput Out, class V>
void put(Out& out, const V& value) {
  if constexpr (std::is_same_v<V, std::nullptr_t>) {
    out.null();
  } else if constexpr (std::is_same_v<V, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out.string(std::string_view(value));
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    out.integer(value);
  } else if constexpr (std::is_integral_v<V>) {
    out.unsigned_integer(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    out.number(static_cast<double>(value));
  } else if constexpr (requires { value.has_value(); }) {
    if (value) {
      put(out, *value);
    } else {
      out.null();
    }
  } else {
    static_assert(sizeof(V) == 0, "no JSON scalar for this type");
  }
}

template <JsonOutput Out, class V>
void field(Out& out, std::string_view name, const V& value) {
  out.key(name);
  put(out, value);
}

// The JSON text of the page form `write(out)` writes; `expected_bytes` sizes the buffer.
template <class Write>
std::string write_text(Write&& write, std::size_t expected_bytes = 0) {
  JsonWriter out(expected_bytes);
  std::forward<Write>(write)(out);
  return std::move(out).take();
}

// The tree of the page form `write(out)` writes.
template <class Write>
nlohmann::ordered_json build_tree(Write&& write) {
  JsonBuilder out;
  std::forward<Write>(write)(out);
  return std::move(out).take();
}

}  // namespace talvorin::domain
