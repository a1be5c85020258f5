// The process-wide TLS provider and the one builder of HTTP clients. A built client is an
// immutable value: each request runs on its own connection, so one client may be used from
// many threads at once. The provider is installed once per process; later calls see the
// first outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::net::client {

inline constexpr std::string_view kUserAgent = "Talvorin/0.1.4";
inline constexpr std::string_view kTlsProviderFailure = "Talvorin's TLS provider could not be installed.";
inline constexpr std::string_view kHttpsOnly = "Only HTTPS addresses can be requested.";
inline constexpr std::string_view kCancelled = "The request was cancelled.";
inline constexpr std::string_view kTimedOut = "The request timed out.";
// Key-exchange groups offered by every TLS client and server of the process, hybrid first.
inline constexpr std::string_view kTlsGroups = "X25519MLKEM768:X25519:P-256:P-384";

using IoResult = Status;

IoResult install_default_tls_provider();

// Whether kTlsGroups starts with the hybrid group and every group in it is available.
bool hybrid_group_first();

struct RedirectAttempt {
  std::string from;
  std::string to;
  long status = 0;
  std::size_t followed = 0;  // redirects already followed for this request
};
enum class RedirectAction { Follow, Stop };
// An empty policy follows no redirect: the redirect response itself is returned.
using RedirectPolicy = std::function<RedirectAction(const RedirectAttempt&)>;

struct HttpClientOptions {
  RedirectPolicy redirect;
  std::chrono::milliseconds connect_timeout{10'000};
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  // PEM certificates to trust instead of the system store; empty means the system store.
  std::string trust_anchors_pem;
  // Once stop is requested, requests in flight end within about a second and new ones fail.
  std::stop_token cancel;
  // Largest piece handed to a body sink; none keeps the transport's default.
  std::optional<std::size_t> receive_buffer_bytes;
};

using Header = std::pair<std::string, std::string>;

// Header values and the body may carry tokens; they are wiped when the request is released.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;

  HttpRequest() = default;
  HttpRequest(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}
  HttpRequest(const HttpRequest&) = default;
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(const HttpRequest&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;
  ~HttpRequest();
};

// The body is wiped when the response is released.
struct HttpResponse {
  long status = 0;
  std::string url;              // the address that answered, after any followed redirects
  std::vector<Header> headers;  // names in lower case
  std::string body;

  HttpResponse() = default;
  HttpResponse(HttpResponse&&) = default;
  HttpResponse& operator=(HttpResponse&&) = default;
  ~HttpResponse();

  std::optional<std::string_view> header(std::string_view lower_case_name) const;
};

// Receives the body in pieces; returning false stops the transfer with an error.
using BodySink = std::function<bool(std::span<const std::uint8_t>)>;
// Sees the final response's status and headers before its first body byte (not called for an
// empty body); returning false stops the transfer with an error before any byte is sunk.
using ResponseStart = std::function<bool(long status, const std::vector<Header>& headers)>;

// Whether a request ended at one of its time-outs, in whichever phase it was: connecting, the TLS
// handshake, waiting for the answer or reading it.
bool timed_out(const WorkspaceError& error);

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> send(const HttpRequest& request) const;
  // As send, with the body handed to the sink instead of kept in the response.
  Result<HttpResponse> send(const HttpRequest& request, const BodySink& sink) const;
  // As above, with the response's start shown to `start` first.
  Result<HttpResponse> send(const HttpRequest& request, const ResponseStart& start, const BodySink& sink) const;

 private:
  HttpClientOptions options_;
};

Result<HttpClient> build_http_client(HttpClientOptions options);

}  // namespace talvorin::core::net::client
