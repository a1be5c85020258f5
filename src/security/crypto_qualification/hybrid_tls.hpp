// The loopback TLS 1.3 exchange of the self-test: a server thread and a client on the calling
// thread, both with the given certificate, which must require the hybrid key exchange.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/net/client.hpp"

namespace talvorin::security::crypto_qualification {

struct TlsGroups {
  std::string server{core::net::client::kTlsGroups};
  std::string client{core::net::client::kTlsGroups};
};

Status hybrid_tls_round_trip(std::span<const std::uint8_t> certificate_der, std::span<const std::uint8_t> key_pkcs8_der,
                             const TlsGroups& groups = {});

}  // namespace talvorin::security::crypto_qualification
