// Builds a JSON object whose keys are written once each, in order, without the key lookup that
// every `operator[]` insertion into an ordered object makes: the page forms of long lists
// (clients, sessions, transcript lines) are built at the cost of the values alone. A plain
// value of one owner.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace talvorin::domain {

class JsonObject {
 public:
  explicit JsonObject(std::size_t keys) : value_(nlohmann::ordered_json::object()) { fields().reserve(keys); }

  // `key` must differ from every key added before.
  template <class V>
  JsonObject& add(std::string_view key, V&& value) {
    fields().emplace_back(std::string(key), nlohmann::ordered_json(std::forward<V>(value)));
    return *this;
  }

  nlohmann::ordered_json take() && { return std::move(value_); }

 private:
  nlohmann::ordered_json::object_t& fields() { return value_.get_ref<nlohmann::ordered_json::object_t&>(); }
  nlohmann::ordered_json value_;
};

}  // namespace talvorin::domain
