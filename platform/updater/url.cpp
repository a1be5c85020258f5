/*
 * Splits an absolute URL with libcurl's parser and copies the pieces into plain strings and flags.
 * parse_url screens the text, hands it to a CURLU handle and reads each component back through
 * part. A missing scheme or host, or a bad port, gives none, so a caller never sees half-filled
 * parts.
 */
#include "platform/updater/url.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace talvorin::platform::updater {
namespace {

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  // libcurl reports a component the URL lacks as an error, which becomes none here.
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string UrlParts::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  if (text.size() > 8192) return std::nullopt;
  // Refuses spaces and control characters. An embedded NUL would otherwise cut the text short at
  // c_str below.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  // With no flags, libcurl gives a port only when the URL spells one; otherwise parts.port stays
  // empty for effective_port to fill.
  if (auto port = part(url.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) return std::nullopt;
    parts.port = static_cast<std::uint16_t>(value);
  }
  parts.has_user = part(url.get(), CURLUPART_USER).has_value();
  parts.has_password = part(url.get(), CURLUPART_PASSWORD).has_value();
  parts.has_query = part(url.get(), CURLUPART_QUERY).has_value();
  parts.has_fragment = part(url.get(), CURLUPART_FRAGMENT).has_value();
  parts.path = part(url.get(), CURLUPART_PATH).value_or("/");
  return parts;
}

}  // namespace talvorin::platform::updater
