// ProtocolError: the failure of the worker frame layer.
// Either one fixed diagnostic text naming the rule a frame broke, or the pipe's own I/O
// error. Its texts are for logs and callers' mapping, never shown to the user as they stand;
// `rule()` is the part a log line may carry.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/log/log.hpp"

namespace talvorin::ondevice::worker_codec {

class ProtocolError {
 public:
  enum class Kind { Fixed, Io };

  static ProtocolError fixed(platform::log::Token rule) {
    return ProtocolError(Kind::Fixed, std::string(rule.view()), {}, false, rule);
  }
  static ProtocolError io(std::error_code error) { return ProtocolError(Kind::Io, error.message(), error); }
  // End of stream before a frame or payload was complete.
  static ProtocolError early_eof() {
    return ProtocolError(Kind::Io, "early eof", std::make_error_code(std::errc::io_error), true, "early eof");
  }

  Kind kind() const { return kind_; }
  bool is_io() const { return kind_ == Kind::Io; }
  bool is_unexpected_eof() const { return unexpected_eof_; }
  const std::string& message() const { return message_; }
  // The fixed rule, or a fixed word for an I/O failure (whose system text is left out of logs).
  platform::log::Token rule() const { return rule_; }
  std::error_code io_error() const { return io_error_; }

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  ProtocolError(Kind kind, std::string message, std::error_code error, bool eof = false,
                platform::log::Token rule = "io error")
      : kind_(kind), message_(std::move(message)), io_error_(error), unexpected_eof_(eof), rule_(rule) {}

  Kind kind_;
  std::string message_;
  std::error_code io_error_;
  bool unexpected_eof_ = false;
  platform::log::Token rule_;
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

}  // namespace talvorin::ondevice::worker_codec
