// Small helpers the engine request functions share: the single-line diagnostics on standard
// error and the protocol faults an operation raises itself. Stateless.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "speech/sidecar.hpp"

namespace talvorin::speech::exchange {

// One line, written with one call so lines of concurrent tasks never interleave.
inline void log_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

inline RequestError fault(std::string_view message) { return protocol::ProtocolError::fixed(message); }

inline std::string failure_text(const RequestError& error) {
  if (const auto* workspace = std::get_if<WorkspaceError>(&error)) return workspace->message();
  return std::get<protocol::ProtocolError>(error).message();
}

inline std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace talvorin::speech::exchange
