// The development identity provider for tests: started once per test program under a private
// state folder (scripts/lib/dev-idp, with the test fault switches), its issuer and CA read
// back, faults armed over HTTPS, and a browser stand-in that runs the scripted browser.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "security/account/browser.hpp"
#include "core/net/client.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"

namespace talvorin::test_support {

class DevProvider {
 public:
  DevProvider() {
    script_ = source_dir() / "scripts" / "lib" / "dev-idp";
    if (!run_program({script_.string(), "start", state_.path().string()}, {"TALVORIN_IDP_TEST_FAULTS=1"})) {
      throw std::runtime_error("the development identity provider did not start");
    }
    issuer_ = read_text(state_ / "issuer");
    ca_file_ = (state_ / "ca.pem").string();
    ca_pem_ = read_text(ca_file_) + "\n";
  }
  ~DevProvider() { run_program({script_.string(), "stop", state_.path().string()}); }

  const std::string& issuer() const { return issuer_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // Arms one fault, e.g. {"down":true}; `reset` disarms them all.
  void fault(const std::string& json) const { post("/__test/faults", json); }
  void reset() const { post("/__test/reset", "{}"); }

 private:
  void post(const std::string& path, const std::string& body) const {
    core::net::client::HttpClientOptions options;
    options.trust_anchors_pem = ca_pem_;
    auto client = core::net::client::build_http_client(std::move(options));
    core::net::client::HttpRequest request("POST", issuer_ + path);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    auto response = client->send(request);
    if (!response || response->status >= 300) throw std::runtime_error("the fault switch did not answer");
  }

  TempFolder state_;
  std::filesystem::path script_;
  std::string issuer_;
  std::string ca_file_;
  std::string ca_pem_;
};

// The system browser's stand-in: the scripted browser logs in as `user` and sends the
// provider's redirect to the loopback listener, then exits.
class ScriptedBrowser final : public security::account::Browser {
 public:
  ScriptedBrowser(const DevProvider& provider, std::string user, std::string password)
      : ca_file_(provider.ca_file()), user_(std::move(user)), password_(std::move(password)) {}

  security::account::AccountResult<void> open(const std::string& url) override {
    ++opened;
    last_url = url;
    // A rewrite may stand in for the whole browser by answering nothing.
    std::string target = rewrite ? rewrite(url) : url;
    if (target.empty()) return {};
    std::vector<std::string> argv{"node",       (source_dir() / "tests" / "e2e" / "idp_browser.mjs").string(),
                                  "--ca",       ca_file_,
                                  "--user",     user_,
                                  "--password", password_};
    if (deny) argv.push_back("--deny");
    argv.push_back(target);
    if (!run_program(argv, {}, &last_output))
      return security::account::fail(security::account::AccountErrorKind::BrowserUnavailable);
    return {};
  }

  void set_user(std::string user, std::string password) {
    user_ = std::move(user);
    password_ = std::move(password);
  }

  int opened = 0;
  std::string last_url;
  std::string last_output;  // the scripted browser prints the callback it sent
  bool deny = false;
  std::function<std::string(const std::string&)> rewrite;

 private:
  std::string ca_file_;
  std::string user_;
  std::string password_;
};

}  // namespace talvorin::test_support
