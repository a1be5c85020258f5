// Small helpers the engine request functions share: the protocol faults an operation raises
// itself and the start-and-write step. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "ondevice/engine/sidecar.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {
namespace exchange {

inline RequestError fault(platform::log::Token message) { return worker_codec::ProtocolError::fixed(message); }

inline std::string failure_text(const RequestError& error) {
  if (const auto* workspace = std::get_if<WorkspaceError>(&error)) return workspace->message();
  return std::get<worker_codec::ProtocolError>(error).message();
}

// Starts the worker when needed and writes one request with its payload. A write cut short by
// the caller's token kills the worker and gives `cancelled`; any other failure abandons the
// worker through `discard_after` with `label`.
inline Status start_and_write(SidecarClient& client, PipesGuard& guard, std::string_view id,
                              worker_codec::Request request, std::span<const std::byte> payload,
                              platform::log::Token label, const WorkspaceError& cancelled) {
  if (auto started = client.ensure_running(guard); !started) {
    return std::unexpected(client.discard_after(guard, ExchangeOutcome(std::move(started.error())), label));
  }
  if (auto written = client.write(guard, id, std::move(request), payload); !written) {
    if (guard.cancelled()) {
      client.kill(guard);
      return std::unexpected(cancelled);
    }
    return std::unexpected(client.discard_after(guard, ExchangeOutcome(std::move(written.error())), label));
  }
  return {};
}

inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace exchange
}  // namespace requests
}  // namespace talvorin::ondevice::engine
