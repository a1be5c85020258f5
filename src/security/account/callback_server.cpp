#include "security/account/callback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <map>

#include "security/account/callback_page.hpp"

namespace talvorin::security::account {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaders = 32;
constexpr std::size_t kReadStep = 1024;
// Covers the whole request, not each read, so a client sending one byte at a time gains no extra
// time.
constexpr auto kReadLimit = std::chrono::seconds(3);
constexpr auto kWriteLimit = std::chrono::seconds(1);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The views point into the bytes given to parse_head and are valid only while that buffer is
// neither changed nor freed.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

enum class HeadParse { Complete, Partial, Invalid };

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An HTTP/1.x request head: request line, then header lines, then an empty line.
HeadParse parse_head(std::string_view bytes, RequestHead& head) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return bytes.size() >= kMaxRequestBytes ? HeadParse::Invalid : HeadParse::Partial;
  }
  // Keeping the last line's CRLF means every line, the final header too, ends in one, so the
  // searches for a line end below cannot miss. With no headers, rest is empty once the request
  // line is taken off.
  std::string_view rest = bytes.substr(0, end + 2);
  const auto line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 2);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return HeadParse::Invalid;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return HeadParse::Invalid;
  }
  for (char c : head.method) {
    if (!is_token_char(c)) return HeadParse::Invalid;
  }
  for (char c : head.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return HeadParse::Invalid;
  }
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view header = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    const auto colon = header.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadParse::Invalid;
    const std::string_view name = header.substr(0, colon);
    // A space is no token character, so "Host : x" and a continuation line that starts with a
    // blank are both refused.
    for (char c : name) {
      if (!is_token_char(c)) return HeadParse::Invalid;
    }
    const std::string_view value = trim_ows(header.substr(colon + 1));
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return HeadParse::Invalid;
    }
    if (head.headers.size() == kMaxHeaders) return HeadParse::Invalid;
    head.headers.emplace_back(name, value);
  }
  return HeadParse::Complete;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes + to a space and %XX to a byte: "a%2Bb+c" becomes "a+b c", with 2B giving 2 * 16 + 11 =
// 43. A cut or non-hex escape such as "%4" gives nullopt. The output is never longer than the
// input, so after the reserve it does not regrow and leave a copy of the text in freed memory.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Hashing first gives CRYPTO_memcmp two inputs of 32 bytes whatever the lengths of a and b, and
// the comparison takes the same time wherever they differ.
bool same_digest(std::string_view a, std::string_view b) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> da{}, db{};
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// Works on UTF-8 bytes: U+0085 arrives as C2 85 and is caught, while C2 A0, a no-break space,
// passes.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x1F || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Clears the capacity, not just the size, because bytes of earlier, longer contents can remain
// past the end. OPENSSL_cleanse is not optimised away, as a plain memset may be.
void wipe(std::string& text) {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

}  // namespace

CallbackTheme theme_from_hint(const std::optional<std::string>& hint) {
  if (hint == "light") return CallbackTheme::Light;
  if (hint == "dark") return CallbackTheme::Dark;
  return CallbackTheme::System;
}

// Checks run from the request's form to its meaning, and a failed one gives NotCallback, on which
// serve keeps listening. The error and code are looked at only after the state has matched, so a
// stray request cannot end the attempt.
CallbackOutcome parse_request(std::string_view request, std::string_view expected_host,
                              std::string_view expected_state) {
  if (request.size() > kMaxRequestBytes) return NotCallback{};
  RequestHead head;
  if (parse_head(request, head) != HeadParse::Complete || head.method != "GET") return NotCallback{};
  std::optional<std::string_view> host;
  bool length_seen = false;
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "host")) {
      if (host) return NotCallback{};
      host = value;
    } else if (iequals(name, "content-length")) {
      if (length_seen || value != "0") return NotCallback{};
      length_seen = true;
    } else if (iequals(name, "transfer-encoding")) {
      return NotCallback{};
    }
  }
  // Compared byte for byte, so a request made under another host name, even one that resolves to
  // this machine, is refused.
  if (!host || *host != expected_host) return NotCallback{};
  const auto question = head.target.find('?');
  if (head.target.substr(0, question) != kCallbackPath) return NotCallback{};
  if (head.target.find('#') != std::string_view::npos) return NotCallback{};
  std::map<std::string, std::string> query;
  if (question != std::string_view::npos) {
    std::string_view rest = head.target.substr(question + 1);
    // Empty pairs are skipped and a name without = gets an empty value: "a=1&&b" yields a = "1"
    // and b = "".
    while (true) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      if (!pair.empty()) {
        const auto eq = pair.find('=');
        auto name = form_decode(pair.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!name || !value) return NotCallback{};
        // Names are compared after decoding, so "code" and "c%6Fde" count as duplicates and the
        // request is dropped.
        if (!query.emplace(std::move(*name), std::move(*value)).second) return NotCallback{};
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  auto wipe_query = [&] {
    for (auto& [name, value] : query) wipe(value);
  };
  const auto state = query.find("state");
  if (state == query.end() || !same_digest(state->second, expected_state)) {
    wipe_query();
    return NotCallback{};
  }
  const auto theme_it = query.find("theme");
  const CallbackTheme theme =
      theme_from_hint(theme_it == query.end() ? std::nullopt : std::optional<std::string>(theme_it->second));
  const auto error = query.find("error");
  const auto code = query.find("code");
  // Stays NotCallback when error and code are both present or both absent, and when the code is
  // empty, too long or holds control characters.
  CallbackOutcome outcome = NotCallback{};
  if (error != query.end()) {
    if (code == query.end()) {
      outcome = CallbackRefusal{
          error->second == "access_denied" ? AccountErrorKind::BrowserCancelled : AccountErrorKind::InvalidSession,
          theme};
    }
  } else if (code != query.end() && !code->second.empty() && code->second.size() <= kMaxCodeBytes &&
             !has_control(code->second)) {
    outcome = CallbackCode{core::secret::SecretString::copy_of(code->second), theme};
  }
  // Must follow the choice above, which reads the error and code values in place; CallbackCode
  // already has its own copy.
  wipe_query();
  return outcome;
}

std::string callback_reply(CallbackTheme theme) {
  std::string page(kCallbackPage);
  if (theme != CallbackTheme::System) {
    const std::string_view from = "data-theme=\"system\"";
    // The first hit is the html tag; the same text recurs in the style block's selectors, which
    // must stay as they are.
    const auto at = page.find(from);
    if (at != std::string::npos) {
      page.replace(at, from.size(), theme == CallbackTheme::Light ? "data-theme=\"light\"" : "data-theme=\"dark\"");
    }
  }
  std::string reply =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; "
      "frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n"
      "Connection: close\r\n"
      "Content-Length: ";
  // Counted after the theme swap, which changes the length: "light" is one byte shorter than
  // "system", "dark" two.
  reply += std::to_string(page.size());
  reply += "\r\n\r\n";
  reply += page;
  return reply;
}

AccountResult<LoopbackListener> LoopbackListener::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(AccountErrorKind::ListenerUnavailable);
  // Owns the descriptor from here on, so the failing returns below close it through the
  // destructor.
  LoopbackListener listener(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    return fail(AccountErrorKind::ListenerUnavailable);
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(AccountErrorKind::ListenerUnavailable);
  }
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

AccountResult<std::unique_ptr<CallbackServer>> CallbackServer::start(LoopbackListener listener,
                                                                     std::string expected_host,
                                                                     core::secret::SecretString expected_state,
                                                                     std::stop_token attempt,
                                                                     std::chrono::milliseconds limit) {
  std::unique_ptr<CallbackServer> server(new CallbackServer());
  server->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->wake_fd_ < 0) return fail(AccountErrorKind::ListenerUnavailable);
  server->answered_ = server->answer_.get_future();
  CallbackServer* raw = server.get();
  // Needs the eventfd in place: if the attempt is already stopped, the callback runs inside this
  // call and stop() writes to it.
  server->forward_.emplace(std::move(attempt), std::function<void()>([raw] { raw->stop(); }));
  const auto now = Clock::now();
  // Adding a very large limit to the current time would overflow the clock, so such a limit
  // becomes the maximum time point, which serve treats as no deadline.
  const auto deadline = limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                            ? Clock::time_point::max()
                            : now + limit;
  // Started last, since serve uses the eventfd and the promise. The raw pointer holds because the
  // object stays at one heap address and its destructor joins the thread.
  server->thread_ = std::jthread(
      [raw, listener = std::move(listener), host = std::move(expected_host), state = std::move(expected_state),
       deadline]() mutable { raw->serve(std::move(listener), std::move(host), std::move(state), deadline); });
  return server;
}

// May be called repeatedly. The eventfd is not read back, so it stays readable after the first
// write and a later poll on it returns at once. The flag is what serve acts on; the write only
// wakes it.
void CallbackServer::stop() {
  stop_.request_stop();
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto written = ::write(wake_fd_, &one, sizeof one);
}

// The order matters: dropping forward_ waits out a callback running on another thread and prevents
// a later one, then the thread is joined, and the eventfd is closed only when neither can touch
// it.
CallbackServer::~CallbackServer() {
  forward_.reset();
  stop();
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Blocks until serve sets the answer. The future yields its value once, so this is a single-use
// call.
AccountResult<core::secret::SecretString> CallbackServer::wait() {
  try {
    return answered_.get();
  } catch (...) {
    return fail(AccountErrorKind::WorkerUnavailable);
  }
}

// Waits up to 250 ms, less if a stop arrives, before it stops and joins the thread. Called while
// serve is still listening, it can end the attempt as Cancelled. The destructor then finds nothing
// left to join.
void CallbackServer::finish() {
  pollfd wake{wake_fd_, POLLIN, 0};
  if (!stop_.stop_requested()) ::poll(&wake, 1, 250);
  forward_.reset();
  stop();
  if (thread_.joinable()) thread_.join();
}

void CallbackServer::serve(LoopbackListener listener, std::string host, core::secret::SecretString state,
                           Clock::time_point deadline) {
  const std::string page_system = callback_reply(CallbackTheme::System);
  bool delivered = false;
  std::optional<AccountError> ended;
  std::size_t accepted = 0;
  const auto remaining_ms = [&](Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // A passed deadline must give 0, because a negative timeout makes poll wait without limit; the
    // upper bound keeps long waits within int.
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  };
  const auto write_reply = [&](int fd, const std::string& reply) {
    const auto until = Clock::now() + kWriteLimit;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, remaining_ms(until)) <= 0) return;
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // by default end the process.
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  };
  while (!delivered && !ended) {
    // Stop, deadline and connection count are looked at only here, between connections, and the
    // first that applies names the error.
    if (stop_.stop_requested()) {
      ended = AccountErrorKind::Cancelled;
      break;
    }
    if (Clock::now() >= deadline) {
      ended = AccountErrorKind::TimedOut;
      break;
    }
    if (accepted >= kMaxConnections) {
      ended = AccountErrorKind::InvalidSession;
      break;
    }
    std::array<pollfd, 2> fds{pollfd{listener.fd(), POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    const int ready =
        ::poll(fds.data(), fds.size(), deadline == Clock::time_point::max() ? 60'000 : remaining_ms(deadline));
    if (ready < 0 && errno != EINTR) {
      ended = AccountErrorKind::ListenerUnavailable;
      break;
    }
    // A timeout, a signal or a wake without a new connection goes back to the checks above, which
    // decide whether to end.
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd =
        ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      ended = AccountErrorKind::ListenerUnavailable;
      break;
    }
    ++accepted;
    if (!is_loopback_peer(peer)) {
      ::close(fd);
      continue;
    }
    std::string request;
    request.reserve(2048);
    const auto read_until = Clock::now() + kReadLimit;
    CallbackOutcome outcome = NotCallback{};
    while (true) {
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, remaining_ms(read_until)) <= 0) break;
      std::array<char, kReadStep> buffer{};
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      request.append(buffer.data(), static_cast<std::size_t>(n));
      OPENSSL_cleanse(buffer.data(), buffer.size());
      if (request.size() > kMaxRequestBytes) break;
      RequestHead head;
      const HeadParse parsed = parse_head(request, head);
      if (parsed == HeadParse::Invalid) break;
      if (parsed == HeadParse::Complete) {
        outcome = parse_request(request, host, state.view());
        break;
      }
    }
    // The outcome holds its own copy of the code, so the raw request can go before the reply is
    // written.
    wipe(request);
    const CallbackTheme theme = std::holds_alternative<CallbackCode>(outcome) ? std::get<CallbackCode>(outcome).theme
                                : std::holds_alternative<CallbackRefusal>(outcome)
                                    ? std::get<CallbackRefusal>(outcome).theme
                                    : CallbackTheme::System;
    // Sent whatever the outcome, and before the answer is set, so wait() hands over a code only
    // after the page was attempted. A failed write does not change the outcome.
    write_reply(fd, theme == CallbackTheme::System ? page_system : callback_reply(theme));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    if (auto* code = std::get_if<CallbackCode>(&outcome)) {
      answer_.set_value(std::move(code->code));
      delivered = true;
    } else if (auto* refusal = std::get_if<CallbackRefusal>(&outcome)) {
      ended = refusal->error;
    }
  }
  // A promise accepts one value, so this runs only when the loop has not already set it.
  if (!delivered) answer_.set_value(std::unexpected(ended.value_or(AccountErrorKind::InvalidSession)));
  // The listener closes when this thread's copy goes.
  { LoopbackListener closing = std::move(listener); }
}

}  // namespace talvorin::security::account
