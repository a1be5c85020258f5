// One HTTPS exchange whose reply body may not exceed a cap: refused on the declared length
// before any byte is read, and on the running total before each piece is kept, so no more
// than the cap is ever buffered. Stateless.
#pragma once

#include <cstddef>
#include <expected>

#include "core/net/client.hpp"

namespace talvorin::services::feedback {

enum class ExchangeFault {
  Offline,   // no connection, TLS or time-out failure, or the body could not be read
  Oversized  // the reply declared or carried more than the cap
};

// The body is kept in the response, which wipes it when released.
std::expected<core::net::client::HttpResponse, ExchangeFault> send_capped(const core::net::client::HttpClient& client,
                                                                          const core::net::client::HttpRequest& request,
                                                                          std::size_t cap);

// Whether `value` may be sent as a header value: no byte below 0x20 except tab, and no 0x7F.
bool is_header_safe(std::string_view value);

}  // namespace talvorin::services::feedback
