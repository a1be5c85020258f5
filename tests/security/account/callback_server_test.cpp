/*
 * Exercises the loopback HTTP endpoint that receives the browser's OAuth redirect, from pure
 * parsing up to a live server. The parser test feeds raw request text to parse_request and looks
 * at which outcome comes back, and the page test inspects the text of callback_reply. The server
 * tests move a bound listener into CallbackServer::start, talk to it through round_trip and read
 * the result from wait(). Where a test needs the port or host, it copies them from the listener
 * before that move.
 */
#include "security/account/callback_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace talvorin::security::account {
namespace {

// The port is part of the text because the Host header has to match it in full: the cases below
// drop both localhost:5000 and a bare 127.0.0.1.
constexpr std::string_view kHost = "127.0.0.1:5000";
constexpr std::string_view kState = "expected-state";

// Header lines passed in bring their own CRLF, and the last CRLF added here is the blank line that
// ends the head. An empty string therefore gives a complete request with no Host.
std::string get(std::string_view target, std::string_view headers = "Host: 127.0.0.1:5000\r\n") {
  return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) + "\r\n";
}

TEST(CallbackParse, OnlyTheValidCallbackCounts) {
  struct Case {
    const char* name;
    std::string request;
    // Compared with the variant's index(), so reordering the alternatives of the parse result
    // would change what these numbers mean.
    int want;  // 0 ignored, 1 code, 2 refusal
  };
  // Many of the ignored rows differ from the valid one in a single point, so a failing row names
  // the rule it breaks. Limits are tested from both sides: a code of 4096 bytes counts and one of
  // 4097 does not. Content-Length: 0 still counts, while a length of 3 or a chunked body is
  // ignored. The a%09b row holds no raw tab, so the character check has to see the percent-decoded
  // value.
  const Case cases[] = {
      {"valid", get("/oauth/callback?code=abc&state=expected-state"), 1},
      {"host by name", get("/oauth/callback?code=abc&state=expected-state", "Host: localhost:5000\r\n"), 0},
      {"host without port", get("/oauth/callback?code=abc&state=expected-state", "Host: 127.0.0.1\r\n"), 0},
      {"host repeated",
       get("/oauth/callback?code=abc&state=expected-state", "Host: 127.0.0.1:5000\r\nHost: 127.0.0.1:5000\r\n"), 0},
      {"no host", get("/oauth/callback?code=abc&state=expected-state", ""), 0},
      {"wrong state", get("/oauth/callback?code=abc&state=other"), 0},
      {"missing state", get("/oauth/callback?code=abc"), 0},
      {"duplicated code", get("/oauth/callback?code=abc&code=abd&state=expected-state"), 0},
      {"fragment", get("/oauth/callback?code=abc&state=expected-state#x"), 0},
      {"body", get("/oauth/callback?code=abc&state=expected-state", "Host: 127.0.0.1:5000\r\nContent-Length: 3\r\n"),
       0},
      {"zero body",
       get("/oauth/callback?code=abc&state=expected-state", "Host: 127.0.0.1:5000\r\nContent-Length: 0\r\n"), 1},
      {"chunked",
       get("/oauth/callback?code=abc&state=expected-state", "Host: 127.0.0.1:5000\r\nTransfer-Encoding: chunked\r\n"),
       0},
      {"other path", get("/favicon.ico"), 0},
      {"path prefix", get("/oauth/callbackx?code=abc&state=expected-state"), 0},
      {"post", "POST /oauth/callback?code=abc&state=expected-state HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", 0},
      {"error and code", get("/oauth/callback?error=access_denied&code=abc&state=expected-state"), 0},
      {"access denied", get("/oauth/callback?error=access_denied&state=expected-state"), 2},
      {"code of 4096", get("/oauth/callback?code=" + std::string(4096, 'c') + "&state=expected-state"), 1},
      {"code of 4097", get("/oauth/callback?code=" + std::string(4097, 'c') + "&state=expected-state"), 0},
      {"code with a tab", get("/oauth/callback?code=a%09b&state=expected-state"), 0},
      {"incomplete head", "GET /oauth/callback?code=abc&state=expected-state HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = parse_request(c.request, kHost, kState);
    EXPECT_EQ(static_cast<int>(outcome.index()), c.want);
  }
  auto denied =
      parse_request(get("/oauth/callback?error=access_denied&state=expected-state&theme=dark"), kHost, kState);
  EXPECT_EQ(std::get<CallbackRefusal>(denied).error.kind, AccountErrorKind::BrowserCancelled);
  EXPECT_EQ(std::get<CallbackRefusal>(denied).theme, CallbackTheme::Dark);
  // access_denied is reported as the user backing out; server_error is a refusal too, but with
  // InvalidSession.
  auto other_error = parse_request(get("/oauth/callback?error=server_error&state=expected-state"), kHost, kState);
  EXPECT_EQ(std::get<CallbackRefusal>(other_error).error.kind, AccountErrorKind::InvalidSession);
  // Query values are form-decoded: + becomes a space and %2B a literal plus. The order matters,
  // because replacing pluses after percent decoding would give "a b c".
  auto code = parse_request(get("/oauth/callback?code=a%2Bb+c&state=expected-state"), kHost, kState);
  EXPECT_EQ(std::get<CallbackCode>(code).code.view(), "a+b c");
}

TEST(CallbackPage, CarriesTheThemeAndSecurityHeaders) {
  const std::string dark = callback_reply(CallbackTheme::Dark);
  EXPECT_NE(dark.find("<html lang=\"en\" data-theme=\"dark\">"), std::string::npos);
  const std::string system = callback_reply(CallbackTheme::System);
  EXPECT_NE(system.find("<html lang=\"en\" data-theme=\"system\">"), std::string::npos);
  EXPECT_EQ(system.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(system.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_EQ(system.find("<script"), std::string::npos);
  // The body starts four characters on from the first CRLF CRLF. Its byte count has to equal the
  // announced Content-Length, or a browser would cut the page short or wait for more.
  const auto body = system.substr(system.find("\r\n\r\n") + 4);
  EXPECT_NE(system.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(body.find("You can close this browser tab."), std::string::npos);
}

// One request over a real connection; returns what the server answered.
std::string round_trip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection yields an empty string, which the first server test uses to show that the
  // port is closed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE could end
  // the whole test process.
  [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  // recv returns 0 once the server closes its side, so the loop below relies on the server closing
  // after its reply and would block on a connection kept open.
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST(CallbackServer, AnswersEveryoneAndDeliversTheCode) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port();
  const std::string host = listener->host();
  EXPECT_EQ(listener->redirect_uri(), "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");
  std::stop_source attempt;
  auto server = CallbackServer::start(std::move(*listener), host, core::secret::SecretString::copy_of("s1"),
                                      attempt.get_token(), std::chrono::seconds(60));
  ASSERT_TRUE(server.has_value());
  const std::string header = "Host: " + host + "\r\n";
  // Stray requests are answered with a page, and a wrong state still gets 200 OK. Neither ends the
  // attempt, so the third request can deliver its code.
  EXPECT_NE(round_trip(port, get("/favicon.ico", header)).find("Continue in Talvorin"), std::string::npos);
  EXPECT_NE(round_trip(port, get("/oauth/callback?code=x&state=wrong", header)).find("200 OK"), std::string::npos);
  const std::string reply = round_trip(port, get("/oauth/callback?code=the-code&state=s1&theme=dark", header));
  EXPECT_NE(reply.find("data-theme=\"dark\""), std::string::npos);
  auto code = (*server)->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->view(), "the-code");
  (*server)->finish();
  EXPECT_TRUE(round_trip(port, get("/favicon.ico", header)).empty());  // the port is closed
}

TEST(CallbackServer, EndsOnCancelRefusalOrTooManyConnections) {
  {
    auto listener = *LoopbackListener::bind();
    std::stop_source attempt;
    auto server = *CallbackServer::start(std::move(listener), "h", core::secret::SecretString::copy_of("s"),
                                         attempt.get_token(), std::chrono::seconds(60));
    // The stop comes before wait() is called, so it has to be remembered until then.
    attempt.request_stop();
    EXPECT_EQ(server->wait().error().kind, AccountErrorKind::Cancelled);
  }
  {
    auto listener = *LoopbackListener::bind();
    const auto port = listener.port();
    const std::string host = listener.host();
    std::stop_source attempt;
    auto server = *CallbackServer::start(std::move(listener), host, core::secret::SecretString::copy_of("s"),
                                         attempt.get_token(), std::chrono::seconds(60));
    round_trip(port, get("/oauth/callback?error=access_denied&state=s", "Host: " + host + "\r\n"));
    EXPECT_EQ(server->wait().error().kind, AccountErrorKind::BrowserCancelled);
  }
  {
    auto listener = *LoopbackListener::bind();
    const auto port = listener.port();
    std::stop_source attempt;
    auto server = *CallbackServer::start(std::move(listener), "h", core::secret::SecretString::copy_of("s"),
                                         attempt.get_token(), std::chrono::seconds(60));
    // These requests match neither the callback path nor the host "h", so they are ignored as
    // callbacks yet still use up connections. round_trip returns after the server closes, so they
    // run one at a time until the limit ends the attempt.
    for (std::size_t i = 0; i < kMaxConnections; ++i) round_trip(port, get("/favicon.ico"));
    EXPECT_EQ(server->wait().error().kind, AccountErrorKind::InvalidSession);
  }
  {
    auto listener = *LoopbackListener::bind();
    std::stop_source attempt;
    auto server = *CallbackServer::start(std::move(listener), "h", core::secret::SecretString::copy_of("s"),
                                         attempt.get_token(), std::chrono::milliseconds(50));
    EXPECT_EQ(server->wait().error().kind, AccountErrorKind::TimedOut);
  }
}

}  // namespace
}  // namespace talvorin::security::account
