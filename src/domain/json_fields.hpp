// The strict reader behind every input record of the session and transcript domain:
// required keys, null as absent for optional ones, exact types, and unknown keys refused
// unless the record ignores them. Failures carry the decoder's reason for the command layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain {

using Json = nlohmann::json;

WorkspaceError decode_error(std::string reason);

Status require_object(const Json& value, std::initializer_list<std::string_view> known, UnknownKeys unknown);
// The member, or nullptr when absent or null.
const Json* member(const Json& object, std::string_view key);
Result<const Json*> required(const Json& object, std::string_view key);

Result<std::string> as_string(const Json& value, std::string_view key);
Result<bool> as_bool(const Json& value, std::string_view key);
Result<double> as_double(const Json& value, std::string_view key);
Result<std::int64_t> as_i64(const Json& value, std::string_view key);
Result<std::uint64_t> as_u64(const Json& value, std::string_view key,
                             std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

Result<std::string> required_string(const Json& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key);
Result<bool> required_bool(const Json& object, std::string_view key);
Result<double> required_double(const Json& object, std::string_view key);
Result<std::int64_t> required_i64(const Json& object, std::string_view key);
Result<std::uint64_t> required_u64(const Json& object, std::string_view key,
                                   std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
Result<std::optional<std::uint64_t>> optional_u64(const Json& object, std::string_view key,
                                                  std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
Result<const Json*> required_array(const Json& object, std::string_view key);

// Parses text as JSON without letting the parser's exception escape.
Result<Json> parse_json_text(std::string_view text);

}  // namespace talvorin::domain
