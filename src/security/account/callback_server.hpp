// The loopback side of a browser sign-in: the listener on 127.0.0.1, the parser that picks
// the one valid authorisation response out of whatever the browser sends, and the server
// thread that answers every connection with the same fixed page and hands the code (or the
// provider's refusal) to the waiting sign-in. The server owns its thread; `wait` and
// `finish` are called by the one sign-in that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "security/account/account_error.hpp"
#include "core/secret/secret_bytes.hpp"

namespace talvorin::security::account {

inline constexpr std::string_view kCallbackPath = "/oauth/callback";
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxRequestBytes = 8192;
inline constexpr std::size_t kMaxCodeBytes = 4096;
inline constexpr std::chrono::seconds kSignInLimit{900};

enum class CallbackTheme { System, Light, Dark };
CallbackTheme theme_from_hint(const std::optional<std::string>& hint);

struct NotCallback {};
struct CallbackCode {
  core::secret::SecretString code;
  CallbackTheme theme = CallbackTheme::System;
};
struct CallbackRefusal {
  AccountError error;
  CallbackTheme theme = CallbackTheme::System;
};
using CallbackOutcome = std::variant<NotCallback, CallbackCode, CallbackRefusal>;

CallbackOutcome parse_request(std::string_view request, std::string_view expected_host,
                              std::string_view expected_state);
// The full HTTP reply with the fixed page in the given theme.
std::string callback_reply(CallbackTheme theme);

class LoopbackListener {
 public:
  static AccountResult<LoopbackListener> bind();
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>": the Host value a valid callback carries.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string redirect_uri() const { return "http://" + host() + std::string(kCallbackPath); }
  int fd() const { return fd_; }

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

class CallbackServer {
 public:
  // Starts serving at once; the server stops when `attempt` is cancelled or `limit` passes.
  static AccountResult<std::unique_ptr<CallbackServer>> start(LoopbackListener listener, std::string expected_host,
                                                              core::secret::SecretString expected_state,
                                                              std::stop_token attempt, std::chrono::milliseconds limit);
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  ~CallbackServer();

  // Blocks until the server answers: the authorisation code or the reason it gave up.
  AccountResult<core::secret::SecretString> wait();
  // Lets the server finish for up to 250 ms (less once cancelled), then stops it.
  void finish();
  void stop();

 private:
  CallbackServer() = default;
  void serve(LoopbackListener listener, std::string host, core::secret::SecretString state,
             std::chrono::steady_clock::time_point deadline);

  std::stop_source stop_;
  int wake_fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::promise<AccountResult<core::secret::SecretString>> answer_;
  std::future<AccountResult<core::secret::SecretString>> answered_;
  std::jthread thread_;
};

}  // namespace talvorin::security::account
