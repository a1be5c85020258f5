// Test helper: signed releases and a release host of our own on 127.0.0.1 over HTTPS. A release
// is a gzip tarball of a version folder (bin/talvorin, a version file and the file list),
// signed with test keys made here: the updater's signature in the manifest, the release
// signature beside the bundle. Any path can be given another answer to make a fault.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/updater/base64.hpp"
#include "services/update/release_signing.hpp"
#include "support/loopback_tls.hpp"
#include "support/model_hub.hpp"

namespace talvorin::testing {

namespace fs = std::filesystem;
namespace signing = services::update::signing;

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::span<const std::uint8_t> span_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A version folder at `folder`: bin/talvorin writes its version into $TALVORIN_RESTART_MARKER
// when started, so a restart into it can be seen.
inline void write_version_folder(const fs::path& folder, const std::string& version) {
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "share");
  const std::string program =
      "#!/bin/sh\n[ -n \"$TALVORIN_RESTART_MARKER\" ] && echo " + version + " > \"$TALVORIN_RESTART_MARKER\"\nexit 0\n";
  std::ofstream(folder / "bin" / "talvorin", std::ios::binary) << program;
  ::chmod((folder / "bin" / "talvorin").c_str(), 0755);
  std::ofstream(folder / "share" / "version.txt", std::ios::binary) << version << "\n" << generated_bytes(4096, 3);
  std::ofstream list(folder / "FILES.sha256", std::ios::binary);
  for (const char* name : {"bin/talvorin", "share/version.txt"})
    list << sha256_hex(file_text(folder / name)) << "  " << name << "\n";
}

// The gzip tarball of a version folder.
inline std::string make_bundle(const fs::path& work, const std::string& version) {
  const auto folder = work / ("tree-" + version);
  fs::remove_all(folder);
  write_version_folder(folder, version);
  const auto out = work / ("bundle-" + version + ".tar.gz");
  const std::string command = "tar -czf '" + out.string() + "' -C '" + folder.string() + "' .";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
  return file_text(out);
}

struct ReleaseKeys {
  signing::UpdaterKey updater = signing::generate_updater_key();
  signing::ReleaseKey release = signing::generate_release_key();
};

class ReleaseHost {
 public:
  explicit ReleaseHost(const ReleaseKeys& keys)
      : keys_(keys),
        cert_(make_self_signed({"localhost"})),
        server_(cert_, "X25519:P-256", [this](const std::string& r) { return answer(r); }) {}

  std::string origin() const { return "https://localhost:" + std::to_string(server_.port()); }
  const std::string& ca_pem() const { return cert_.pem; }
  std::string bundle_path(const std::string& version) const {
    return "/v" + version + "/linux-x86_64/talvorin-" + version + "-linux-x86_64.tar.gz";
  }

  // Publishes `bundle` as `version`, signed for it, as the manifest's release.
  void publish(const std::string& version, const std::string& bundle) {
    std::lock_guard lock(mutex_);
    files_[bundle_path(version)] = bundle;
    files_[bundle_path(version) + ".pqsig"] =
        signing::sign_release(keys_.release.secret_key.span(), version, "linux-x86_64", span_of(bundle));
    manifest_ = nlohmann::ordered_json{{"version", version},
                                       {"notes", "Fixes and improvements."},
                                       {"pub_date", "2026-12-01T09:30:00Z"},
                                       {"platforms",
                                        {{"linux-x86_64",
                                          {{"url", origin() + bundle_path(version)},
                                           {"signature", platform::updater::base64_encode(span_of(signing::sign_bundle(
                                                             keys_.updater, span_of(bundle), version, "bundle")))}}}}}};
  }
  void set_manifest(nlohmann::ordered_json manifest) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(manifest);
  }
  nlohmann::ordered_json manifest() const {
    std::lock_guard lock(mutex_);
    return manifest_;
  }
  void set_file(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
  }
  void remove_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }
  // The whole raw reply for `path`.
  void set_reply(const std::string& path, std::string reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Runs `hold` before answering `path` (for a host that keeps a request waiting).
  void set_stall(const std::string& path, std::function<void()> hold) {
    std::lock_guard lock(mutex_);
    stalls_[path] = std::move(hold);
  }
  // The bundle of `version` stops after `body_bytes` of its body; the connection then stays open
  // and silent until `hold` returns.
  void stall_bundle(const std::string& version, std::size_t body_bytes, std::function<void()> hold) {
    const auto path = bundle_path(version);
    server_.set_cut(
        [path, body_bytes](const std::string& request, const std::string& reply) {
          const auto start = request.find(' ') + 1;
          if (request.substr(start, request.find(' ', start) - start) != path) return reply.size();
          return reply.find("\r\n\r\n") + 4 + body_bytes;
        },
        std::move(hold));
  }
  void clear_stall() { server_.set_cut({}, {}); }
  void clear_replies() {
    std::lock_guard lock(mutex_);
    replies_.clear();
  }
  std::size_t requests_for(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = seen_.find(path);
    return it == seen_.end() ? 0 : it->second;
  }

 private:
  std::string answer(const std::string& request) {
    const auto start = request.find(' ') + 1;
    const auto path = request.substr(start, request.find(' ', start) - start);
    std::function<void()> hold;
    {
      std::lock_guard lock(mutex_);
      if (const auto it = stalls_.find(path); it != stalls_.end()) hold = std::exchange(it->second, nullptr);
    }
    if (hold) hold();
    std::lock_guard lock(mutex_);
    ++seen_[path];
    if (const auto reply = replies_.find(path); reply != replies_.end()) return reply->second;
    if (path == "/latest.json") return http_reply(200, "OK", manifest_.dump(), "Content-Type: application/json\r\n");
    if (const auto file = files_.find(path); file != files_.end()) return http_reply(200, "OK", file->second);
    return http_reply(404, "Not Found", "");
  }

  const ReleaseKeys& keys_;
  TestCertificate cert_;
  mutable std::mutex mutex_;
  nlohmann::ordered_json manifest_ = nlohmann::ordered_json::object();
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::size_t> seen_;
  std::map<std::string, std::function<void()>> stalls_;
  LoopbackHttpsServer server_;  // last: it stops before the rest goes
};

}  // namespace talvorin::testing
