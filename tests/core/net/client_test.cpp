/*
 * Runs the HTTPS client against servers on the loopback interface. Where a request should succeed
 * or be refused during TLS, a LoopbackHttpsServer answers and records each connection's group and
 * request; where nothing may connect, a bare listener is polled for a waiting connection. Client
 * and server must agree on a certificate, so a test makes one and passes its PEM to the client as
 * trust anchor. The provider has to be installed before a server offers the hybrid group; building
 * a client first, or installing explicitly, is how the tests arrange their setup.
 */
#include "core/net/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stop_token>

#include "core/crypto/hybrid_tls_provider.hpp"
#include "support/loopback_tls.hpp"

namespace talvorin::core::net::client {
namespace {

using namespace std::chrono_literals;
using testing::http_reply;
using testing::LoopbackHttpsServer;
using testing::LoopbackListener;
using testing::make_self_signed;

// Builds a client whose trust anchors are the given certificate alone. It returns a client and not
// a result, so a failed build is thrown, which gtest reports as a failure of the calling test.
HttpClient client_trusting(const testing::TestCertificate& cert, RedirectPolicy redirect = {}) {
  HttpClientOptions options;
  options.redirect = std::move(redirect);
  options.connect_timeout = 10s;
  options.total_timeout = 30s;
  options.trust_anchors_pem = cert.pem;
  auto client = build_http_client(std::move(options));
  if (!client) throw std::runtime_error(client.error().message());
  return *client;
}

TEST(HttpClient, ProviderInstallsOnceWithTheHybridGroupFirst) {
  // The second call must succeed as well, since several parts of one process may each ask for the
  // installation.
  ASSERT_TRUE(install_default_tls_provider().has_value());
  EXPECT_TRUE(install_default_tls_provider().has_value());
  EXPECT_TRUE(hybrid_group_first());
  EXPECT_TRUE(kTlsGroups.starts_with(core::crypto::kHybridGroupName));
}

// A listener that is never accepted from: any connection attempt would sit in its backlog.
TEST(HttpClient, OtherSchemesFailWithoutConnecting) {
  const LoopbackListener listener;
  const std::string port = listener.port();

  auto client = client_trusting(make_self_signed());
  // The scheme is judged without regard to case, and an address with no scheme is refused like the
  // others instead of being given a default one.
  const std::string urls[] = {"http://127.0.0.1:" + port + "/", "HTTP://localhost:" + port + "/x",
                              "ftp://127.0.0.1:" + port + "/",  "ws://127.0.0.1:" + port + "/",
                              "file:///etc/hostname",           "127.0.0.1:" + port};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto response = client.send(HttpRequest("GET", url));
    ASSERT_FALSE(response.has_value());
    // The exact message shows that the scheme was the reason. A mere failure could also come from
    // a connection attempt that went wrong.
    EXPECT_EQ(response.error().message(), kHttpsOnly);
  }
  // The kernel completes a TCP connection to a listening socket without an accept, so an attempt
  // would make the socket readable. A timeout of zero looks once and does not wait.
  pollfd waiting{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the listener";
}

// A request waiting on a server that never answers ends as cancelled once its stop is requested
// (the exit path relies on it); a request made after the stop does not connect at all.
TEST(HttpClient, AStopEndsARequestInFlightAndRefusesTheNext) {
  const LoopbackListener listener;
  const std::string url = "https://127.0.0.1:" + listener.port() + "/";

  std::stop_source stop;
  HttpClientOptions options;
  options.connect_timeout = 10s;
  // Much longer than the 30 seconds allowed for the request to end below, so the timeout cannot be
  // mistaken for the stop.
  options.total_timeout = 120s;
  options.trust_anchors_pem = make_self_signed().pem;
  options.cancel = stop.get_token();
  auto client = build_http_client(std::move(options));
  ASSERT_TRUE(client.has_value());
  auto waiting = std::async(std::launch::async, [&] { return client->send(HttpRequest("GET", url)); });
  pollfd incoming{listener.fd(), POLLIN, 0};
  // Waits until the connection has arrived, so that the stop hits a request in flight and not one
  // that has yet to start.
  ASSERT_EQ(::poll(&incoming, 1, 30000), 1) << "the request never connected";
  // Accepting takes the connection out of the backlog, so the poll at the end sees only a new one.
  // The socket is held open and silent until then, because closing it would end the request for
  // another reason.
  const int connection = ::accept(listener.fd(), nullptr, nullptr);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the stop did not end the request";
  auto ended = waiting.get();
  ASSERT_FALSE(ended.has_value());
  // Compares the whole error and not just the text, so a cancelled request cannot pass as an
  // ordinary network failure.
  EXPECT_EQ(ended.error(), WorkspaceError::cancelled(std::string(kCancelled)));

  auto next = client->send(HttpRequest("GET", url));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), WorkspaceError::cancelled(std::string(kCancelled)));
  EXPECT_EQ(::poll(&incoming, 1, 0), 0) << "a request after the stop connected";
  ::close(connection);
}

TEST(HttpClient, SendsTheUserAgentOverTheHybridGroup) {
  auto cert = make_self_signed();
  // The server offers only the hybrid group, so a response at all means that the client offered it
  // too.
  LoopbackHttpsServer server(cert, std::string(core::crypto::kHybridGroupName),
                             [](const std::string&) { return http_reply(200, "OK", "hello"); });
  auto client = client_trusting(cert);
  HttpRequest request("POST", server.url("/v1/feedback"));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = R"({"a":1})";
  auto response = client.send(request);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello");
  auto seen = server.connections();
  // One request makes one connection, with no earlier try over another group.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].group, core::crypto::kHybridGroupId);
  EXPECT_NE(seen[0].request.find("User-Agent: Talvorin/0.1.4\r\n"), std::string::npos) << seen[0].request;
  EXPECT_TRUE(seen[0].request.starts_with("POST /v1/feedback HTTP/1.1\r\n"));
}

TEST(HttpClient, UntrustedCertificateFails) {
  auto server_cert = make_self_signed();
  LoopbackHttpsServer server(server_cert, std::string(client::kTlsGroups),
                             [](const std::string&) { return http_reply(200, "OK", "hello"); });
  // This certificate is made the same way but is a different one, so trust is the only thing that
  // can fail.
  auto client = client_trusting(make_self_signed());
  auto response = client.send(HttpRequest("GET", server.url()));
  EXPECT_FALSE(response.has_value());
}

// Every client of the process shares one loaded store per trust source: each must still trust
// exactly its own anchors, in whatever order the clients connect, and a system-trusting client
// none of the test's certificates.
TEST(HttpClient, EachClientTrustsExactlyItsAnchors) {
  ASSERT_TRUE(install_default_tls_provider().has_value());  // the server offers the hybrid group
  auto cert = make_self_signed();
  auto other = make_self_signed();
  LoopbackHttpsServer server(cert, std::string(kTlsGroups),
                             [](const std::string&) { return http_reply(200, "OK", "hello"); });
  struct Case {
    const char* name;
    std::string anchors;
    bool connects;
  };
  // The first row comes back as the last: by then clients with other anchors have connected, and a
  // shared store that had taken over their anchors would refuse it. In the bundle the matching
  // certificate is second, so reading only the first of the joined PEM blocks would fail that row.
  const Case cases[] = {
      {"its own certificate", cert.pem, true},
      {"another certificate", other.pem, false},
      {"a bundle holding its certificate", other.pem + cert.pem, true},
      {"the system's certificates", "", false},
      {"its own certificate again, after the others", cert.pem, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.connect_timeout = 10s;
    options.total_timeout = 30s;
    options.trust_anchors_pem = c.anchors;
    auto client = build_http_client(std::move(options));
    ASSERT_TRUE(client.has_value());
    auto response = client->send(HttpRequest("GET", server.url()));
    EXPECT_EQ(response.has_value(), c.connects);
    if (response) {
      EXPECT_EQ(response->body, "hello");
    } else {
      // Refused by the server's verification, not for anchors that could not be read.
      EXPECT_FALSE(response.error().message().starts_with("The trusted certificates")) << response.error().message();
    }
  }
  const auto seen = server.connections();
  // Three of the five rows connect: the first, the third and the last. The server also records
  // connections whose handshake failed, with an empty request, so those are not counted.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& c) { return !c.request.empty(); }), 3)
      << "a request went out over an untrusted connection";
}

// Anchors that hold no certificate fail at once with a reason, before any connection is made.
TEST(HttpClient, AnchorsWithoutACertificateFailBeforeConnecting) {
  const LoopbackListener listener;
  // The first text has no PEM block at all; the second has the markers but no certificate between
  // them.
  for (const std::string anchors : {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(anchors);
    HttpClientOptions options;
    options.trust_anchors_pem = anchors;
    auto client = build_http_client(std::move(options));
    // Building succeeds even with unusable anchors. They are reported by send, so a caller cannot
    // take a built client as proof that its anchors were read.
    ASSERT_TRUE(client.has_value());
    auto response = client->send(HttpRequest("GET", "https://127.0.0.1:" + listener.port() + "/"));
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().message().starts_with("The trusted certificates could not be read"))
        << response.error().message();
  }
  pollfd waiting{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection reached the listener";
}

// One client used from many threads at once verifies every connection against the one store.
TEST(HttpClient, ThreadsShareOneClient) {
  ASSERT_TRUE(install_default_tls_provider().has_value());  // the server offers the hybrid group
  auto cert = make_self_signed();
  LoopbackHttpsServer server(cert, std::string(kTlsGroups),
                             [](const std::string&) { return http_reply(200, "OK", "hello"); });
  auto client = client_trusting(cert);
  std::vector<std::future<Result<HttpResponse>>> requests;
  for (int i = 0; i < 8; ++i) {
    // launch::async forces a thread per request, so the eight can overlap. The lambdas refer to
    // the client and server, which are declared before the futures and so outlive them: a future
    // from std::async waits for its thread when destroyed.
    requests.push_back(std::async(std::launch::async, [&] { return client.send(HttpRequest("GET", server.url())); }));
  }
  for (auto& request : requests) {
    auto response = request.get();
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->body, "hello");
  }
}

TEST(HttpClient, RedirectPolicies) {
  auto cert = make_self_signed();
  // Nothing has to listen on this port, because the redirect must be refused by its scheme before
  // a connection is tried.
  const std::string plain = "http://localhost:1/elsewhere";
  LoopbackHttpsServer server(cert, std::string(kTlsGroups), [&](const std::string& request) {
    if (request.starts_with("GET /start ")) return http_reply(302, "Found", "moved", "Location: /final\r\n");
    if (request.starts_with("GET /to-plain ")) return http_reply(302, "Found", "", "Location: " + plain + "\r\n");
    return http_reply(200, "OK", "final");
  });

  // The status and body are compared only in rows that do not fail; the refused row leaves them at
  // 0 and empty.
  struct Case {
    const char* name;
    const char* path;
    bool follow;
    long status;
    std::string body;
    bool fails;
  };
  const Case cases[] = {
      {"no policy returns the redirect", "/start", false, 302, "moved", false},
      {"a following policy reaches the target", "/start", true, 200, "final", false},
      {"a redirect to plain HTTP is refused", "/to-plain", true, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RedirectAttempt> asked;
    // A policy left unset means that redirects are not followed: "/start" then returns the 302
    // itself with its body "moved". With the policy set, the same path ends at "/final" with 200
    // and "final".
    RedirectPolicy policy;
    if (c.follow) {
      policy = [&asked](const RedirectAttempt& attempt) {
        asked.push_back(attempt);
        return RedirectAction::Follow;
      };
    }
    auto response = client_trusting(cert, policy).send(HttpRequest("GET", server.url(c.path)));
    if (c.fails) {
      ASSERT_FALSE(response.has_value());
      // The policy answers Follow for this target too, so the HTTPS rule holds over the caller's
      // decision.
      EXPECT_EQ(response.error().message(), kHttpsOnly);
      continue;
    }
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    if (c.follow) {
      // The policy is asked once per redirect, and there is one here. It is given the full target
      // address although the Location header held only "/final", so it can judge the host.
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].to, server.url("/final"));
      EXPECT_EQ(asked[0].status, 302);
    }
  }
}

TEST(HttpClient, StreamsTheBodyToASink) {
  auto cert = make_self_signed();
  const std::string body(200'000, 'x');
  LoopbackHttpsServer server(cert, std::string(kTlsGroups),
                             [&](const std::string&) { return http_reply(200, "OK", body); });
  std::size_t received = 0;
  // The sink may get the body in several pieces, so the sizes are added up and compared with the
  // full 200,000 bytes.
  auto response = client_trusting(cert).send(HttpRequest("GET", server.url("/model.bin")),
                                             [&](std::span<const std::uint8_t> piece) {
                                               received += piece.size();
                                               return true;
                                             });
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(received, body.size());
  // A body that went to the sink is not collected in the response as well, so a large download is
  // not held in memory there.
  EXPECT_TRUE(response->body.empty());
}

}  // namespace
}  // namespace talvorin::core::net::client
