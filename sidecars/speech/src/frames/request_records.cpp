/*
 * Reads integers out of parsed request JSON without throwing. An absent key, a wrong type and an
 * unrepresentable number all come back as an empty optional, so callers cannot tell them apart.
 */
#include "frames/request_records.hpp"

#include <limits>
#include <string>
#include <vector>

namespace speech::frames {

using nlohmann::json;

namespace detail {

std::optional<std::int64_t> as_integer(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // A larger value would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_whole_unsigned(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value stored as signed still qualifies when it is not negative; -1 is refused instead of
  // wrapping to a huge number.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace detail

std::optional<std::int64_t> read_integer(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return detail::as_integer(*it);
}

std::optional<std::vector<std::int64_t>> read_integers(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(it->size());
  for (const json& item : *it) {
    auto i = detail::as_integer(item);
    // One bad item rejects the whole list, while an empty array gives an empty list.
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

}  // namespace speech::frames
