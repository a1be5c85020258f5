/*
 * Runs one HTTP exchange through two callbacks that share a flag and a buffer: `start` judges the
 * headers and `sink` collects the body. Either can end the exchange by returning false, and the
 * flag then tells a refused size apart from a failed connection.
 */
#include "services/feedback/capped_exchange.hpp"

#include <charconv>

#include "core/secret/secret_bytes.hpp"

namespace talvorin::services::feedback {

using core::net::client::Header;
using core::net::client::HttpResponse;

std::expected<HttpResponse, ExchangeFault> send_capped(const core::net::client::HttpClient& client,
                                                       const core::net::client::HttpRequest& request, std::size_t cap) {
  bool oversized = false;
  std::string body;
  // Kept in place from the start: a growing buffer would leave unwiped copies behind.
  body.reserve(cap);
  const auto start = [&](long, const std::vector<Header>& headers) {
    for (const auto& [name, value] : headers) {
      if (name != "content-length") continue;
      std::uint64_t declared = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), declared);
      // A length that is not wholly digits, or that overflows, is not refused here; the running
      // total in `sink` still limits that reply.
      if (error == std::errc() && end == value.data() + value.size() && declared > cap) {
        oversized = true;
        return false;
      }
    }
    return true;
  };
  const auto sink = [&](std::span<const std::uint8_t> piece) {
    // The body never exceeds the cap, so this subtraction cannot wrap: with a cap of 10 and 8
    // bytes kept, a piece of 3 is refused.
    if (piece.size() > cap - body.size()) {
      oversized = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto response = client.send(request, start, sink);
  // Tested before the response, so a refusal is reported as Oversized whatever `send` returned.
  if (oversized) {
    core::secret::wipe(body);
    return std::unexpected(ExchangeFault::Oversized);
  }
  if (!response) {
    core::secret::wipe(body);
    return std::unexpected(ExchangeFault::Offline);
  }
  response->body = std::move(body);
  return std::move(*response);
}

bool is_header_safe(std::string_view value) {
  // Read as unsigned, so bytes from 0x80 up pass instead of comparing as negative.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace talvorin::services::feedback
