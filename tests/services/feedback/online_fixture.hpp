// What the feedback and partner service tests share: a real vault with its activity log
// admitted, the owner's account at the identity seam (owner and token scripted), and an HTTPS
// server on 127.0.0.1 whose handler each test sets.
#pragma once

#include <csignal>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "services/feedback/feedback_account.hpp"
#include "support/loopback_tls.hpp"
#include "tests/vault/audit/audit_fixture.hpp"

namespace talvorin::services::testing {

using domain::feedback::FeedbackFailure;
using domain::feedback::FeedbackFailureCode;

// Stands in for the account service. Calls take the mutex because the service may ask from another
// thread than the test's. `token` and `token_failure` are plain public fields, so set them before
// the service starts asking; the owner can change at any time through set_owner().
class ScriptedAccount final : public feedback::FeedbackAccount {
 public:
  std::optional<vault::VaultOwner> owner() override {
    std::lock_guard lock(mutex_);
    return owner_;
  }
  feedback::TokenResult access_token(const vault::VaultOwner&) override {
    std::lock_guard lock(mutex_);
    // Counted before the failure is decided, so a refused request for a token counts as well.
    ++tokens_asked;
    if (token_failure) return std::unexpected(FeedbackFailure{*token_failure, 0});
    return feedback::AccessToken::copy_of(token);
  }
  void set_owner(std::optional<vault::VaultOwner> owner) {
    std::lock_guard lock(mutex_);
    owner_ = std::move(owner);
  }

  std::string token = "token-of-the-owner";
  std::optional<FeedbackFailureCode> token_failure;
  int tokens_asked = 0;

 private:
  std::mutex mutex_;
  // An owner is present from the start; a test that wants none calls set_owner(std::nullopt).
  std::optional<vault::VaultOwner> owner_ = vault::testing::test_owner();
};

// A handler that holds its reply until released: a slow server.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // Set before blocking, so wait_arrived() returns once the handler is inside, not merely once
    // the request was sent.
    arrived_ = true;
    changed_.notify_all();
    // Both waits share one condition variable, hence notify_all and a predicate each. Once open,
    // the gate stays open and later calls pass straight through.
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_arrived() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

class OnlineServiceTest : public vault::testing::AuditVaultTest {
 public:
  void SetUp() override {
    AuditVaultTest::SetUp();
    // A client that gave up leaves the slow server writing into a closed connection.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(open().has_value());
    account_ = std::make_shared<ScriptedAccount>();
    server_ = std::make_unique<talvorin::testing::LoopbackHttpsServer>(
        certificate(), "X25519:P-256", [this](const std::string& request) {
          // The handler is copied under the lock and called outside it, so one that blocks in a
          // Gate does not stop the test from calling answer().
          std::function<std::string(const std::string&)> handler;
          {
            std::lock_guard lock(handler_mutex_);
            handler = handler_;
          }
          return handler ? handler(request) : talvorin::testing::http_reply(500, "Error", "");
        });
  }
  void TearDown() override {
    // The server goes first: its callback reads `handler_` and `handler_mutex_`, which are
    // declared after `server_` and would be destroyed before it.
    server_.reset();
    AuditVaultTest::TearDown();
  }

  static const talvorin::testing::TestCertificate& certificate() {
    // Made once and shared by the tests of this process.
    static const auto cert = talvorin::testing::make_self_signed({"localhost"});
    return cert;
  }
  std::string origin() const { return "https://localhost:" + std::to_string(server_->port()); }
  void answer(std::function<std::string(const std::string&)> handler) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }
  void answer_with(std::string reply) {
    answer([reply](const std::string&) { return reply; });
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& seen : server_->connections()) {
      // Connections that delivered no request are left out, so the size is the number of requests.
      if (!seen.request.empty()) out.push_back(seen.request);
    }
    return out;
  }
  // The request must hold the blank line that ends its headers; the 4 steps over it.
  static std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
  static bool has_header(const std::string& request, const std::string& line) {
    // Compares a whole header line, case included. Keeping the last header's line break lets it
    // match too, and text in the body cannot.
    return request.substr(0, request.find("\r\n\r\n") + 2).find("\r\n" + line + "\r\n") != std::string::npos;
  }
  std::vector<std::string> activity_kinds() {
    auto conn = raw();
    auto rows = conn->prepare("SELECT kind FROM audit_events ORDER BY seq").value();
    std::vector<std::string> kinds;
    while (rows.step() == SQLITE_ROW) kinds.emplace_back(rows.text(0));
    return kinds;
  }

  std::shared_ptr<ScriptedAccount> account_;
  std::unique_ptr<talvorin::testing::LoopbackHttpsServer> server_;

 private:
  std::mutex handler_mutex_;
  std::function<std::string(const std::string&)> handler_;
};

}  // namespace talvorin::services::testing
