// An absolute URL split into its parts by libcurl's parser. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvorin::platform::updater {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::optional<std::uint16_t> port;
  bool has_user = false;
  bool has_password = false;
  bool has_query = false;
  bool has_fragment = false;
  std::string path;  // as written, "/" at least

  std::uint16_t effective_port() const { return port.value_or(scheme == "https" ? 443 : 80); }
  std::string origin() const;  // scheme://host[:port], the port only when given
};

std::optional<UrlParts> parse_url(std::string_view text);

}  // namespace talvorin::platform::updater
