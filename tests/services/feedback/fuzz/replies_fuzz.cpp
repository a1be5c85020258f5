// libFuzzer target: the readers of what the feedback and partner services answer. The input is
// the status as text, a line break and the body. Each reader must accept or refuse, never crash,
// hang or leak; an accepted feedback reply names an address only when contact was allowed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/feedback/feedback_service.hpp"
#include "services/partners/partner_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = input.find('\n');
  if (line == std::string_view::npos || line > 3) return 0;
  long status = 0;
  for (char c : input.substr(0, line)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  talvorin::core::net::client::HttpResponse reply;
  reply.status = status;
  reply.body = std::string(input.substr(line + 1));
  reply.headers.emplace_back("retry-after", reply.body.substr(0, 12));
  for (bool contact : {false, true}) {
    auto read = talvorin::services::feedback::read_reply(reply, contact);
    if (read && read->has_value() != contact) __builtin_trap();
  }
  (void)talvorin::services::partners::parse_application(reply.body);
  (void)talvorin::services::partners::is_rfc3339(reply.body);
  return 0;
}
