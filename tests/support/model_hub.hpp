// Test helper: a model hub of our own on 127.0.0.1 over HTTPS, serving files from disk under
// the hub's layout (/<repository>/resolve/<revision>/<path>), honouring "Range: bytes=N-",
// one thread per connection. A plan decides, request by request, whether to answer normally or
// with a fault: another status, a redirect, a cut after some body bytes, a stall, an ignored
// range or other bytes than before. Its self-signed certificate is its own CA for the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/sha.h>

#include "support/loopback_tls.hpp"

namespace talvorin::testing {

// Byte i of a generated file: (i * 7 + seed) mod 251, so shifted or mixed-up bytes never match.
inline std::string generated_bytes(std::uint64_t size, unsigned seed) {
  // The values repeat every 251 bytes, a prime, so blocks of a power of two never line up with the
  // pattern: data shifted by 4096 differs in each byte. With seed 3 the bytes start 3, 10, 17, and
  // byte 36 is 255 mod 251 = 4.
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 251);
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, then low: 0xAF becomes "af", which gives 64 lowercase digits in all.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

struct HubRequest {
  std::string path;
  std::optional<std::uint64_t> range_from;
};

// A default answer serves the file normally. A redirect is looked at before the status, and the
// body settings matter only once a file is being sent.
struct HubAnswer {
  int status = 0;  // 0: the file (200, or 206 for a range)
  bool ignore_range = false;
  // Counted from the start of this reply's body, not of the file: with a range from 400, a cut
  // after 100 sends bytes 400 to 499.
  std::optional<std::uint64_t> cut_after;   // body bytes sent before the connection drops
  std::chrono::milliseconds stall{0};       // silence before the first body byte
  std::optional<std::uint64_t> hold_after;  // body bytes sent before a silence until the hub stops
  std::optional<std::string> redirect_to;   // absolute or relative Location
  std::optional<std::filesystem::path> serve_instead;
};

// One thread accepts connections and starts a worker for each, which reads a single request,
// records it, asks the plan and replies. Finished workers stay in the list until the destructor
// joins them, so the hub must outlive its clients' use of it.
class ModelHub {
 public:
  using Plan = std::function<HubAnswer(const HubRequest&, std::size_t index)>;

  ModelHub() : cert_(make_self_signed({"localhost"})) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const unsigned char* p = cert_.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert_.der.size()));
    // The d2i call above moved the pointer past the certificate, so it is set anew for the key.
    p = cert_.key_pkcs8_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cert_.key_pkcs8_der.size()));
    if (ctx_ == nullptr || x == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, x) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      throw std::runtime_error("test hub configuration failed");
    }
    // The context holds its own references by now, so these are released here.
    X509_free(x);
    EVP_PKEY_free(key);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back; hubs running
    // side by side do not clash.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test hub could not listen");
    }
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ModelHub() {
    {
      // Setting the flag under the mutex keeps a worker from testing it, missing the notification
      // and then sleeping on.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    // The accept thread goes first, since it adds to the worker list; only then is the list stable
    // enough to walk. The socket and context are released after their last user has ended.
    accept_thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  ModelHub(const ModelHub&) = delete;
  ModelHub& operator=(const ModelHub&) = delete;

  std::string base_url() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& ca_pem() const { return cert_.pem; }
  int port() const { return port_; }

  void serve(const std::string& url_path, const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    files_[url_path] = file;
  }
  void plan(Plan plan) {
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
  }
  std::vector<HubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts from the accept on, so a connection still in its TLS handshake is included.
  std::size_t open_connections() const { return open_.load(); }
  std::size_t most_open_connections() const { return most_open_.load(); }

 private:
  void accept_loop() {
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd waiting{listener_, POLLIN, 0};
      // The 50 ms limit brings the loop back to the stop flag even when no client connects.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A silent client can block one read or write for at most 20 seconds, which bounds how long
      // the destructor waits for it.
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        const auto now = ++open_;
        // Raises the peak without a lock: a failed exchange reloads the seen value, and the loop
        // ends once the peak is at least this worker's count.
        for (auto seen = most_open_.load(); now > seen && !most_open_.compare_exchange_weak(seen, now);) {
        }
        serve_connection(fd);
        --open_;
        ::close(fd);
      });
    }
  }

  static std::optional<std::uint64_t> parse_range(const std::string& head) {
    const auto at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos) return std::nullopt;
    // The searched text is 15 characters long, and stoull stops at the dash: "bytes=400-" gives
    // 400.
    return std::stoull(head.substr(at + 15));
  }

  // True means the hub is stopping, false that the whole delay passed. The mutex is released while
  // waiting, so other connections go on.
  bool wait_unless_stopped(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, delay, [&] { return stop_; });
  }

  static bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
      // The 1 MiB cap keeps the size within an int; the loop sends whatever is left.
      const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve_connection(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) answer(ssl);
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor with the caller, so the worker closes it afterwards.
    SSL_free(ssl);
  }

  void answer(SSL* ssl) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first_space = head.find(' ');
    // For "GET /a/b HTTP/1.1" the spaces are at 3 and 8, so the path is the 4 characters from 4.
    HubRequest request{head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1),
                       parse_range(head)};
    HubAnswer plan;
    std::optional<std::filesystem::path> file;
    {
      std::lock_guard lock(mutex_);
      const std::size_t index = requests_.size();
      requests_.push_back(request);
      if (plan_) plan = plan_(request, index);
      if (auto found = files_.find(request.path); found != files_.end()) file = found->second;
    }
    // The replacement works for an unregistered path too, and size and range are then taken from
    // it.
    if (plan.serve_instead) file = plan.serve_instead;
    if (plan.redirect_to) {
      const std::string reply =
          "HTTP/1.1 302 Found\r\nLocation: " + *plan.redirect_to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      write_all(ssl, reply.data(), reply.size());
      SSL_shutdown(ssl);
      return;
    }
    if (plan.status == 0 && !file) plan.status = 404;
    if (plan.status != 0 && plan.status != 200 && plan.status != 206) {
      const std::string reply = "HTTP/1.1 " + std::to_string(plan.status) +
                                " Refused\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused";
      write_all(ssl, reply.data(), reply.size());
      SSL_shutdown(ssl);
      return;
    }
    const int in = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(*file));
    std::uint64_t from = 0;
    std::string reply;
    const bool ranged = request.range_from && !plan.ignore_range && plan.status != 200;
    if (ranged || plan.status == 206) {
      // Clamping keeps the subtraction below from wrapping. For 1000 bytes and a range from 400
      // the reply says "bytes 400-999/1000" with a length of 600.
      from = std::min(request.range_from.value_or(0), size);
      reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
              std::to_string(size == 0 ? 0 : size - 1) + "/" + std::to_string(size) + "\r\n";
    } else {
      reply = "HTTP/1.1 200 OK\r\n";
    }
    // The full remaining length is announced even when a cut is planned, which is how the client
    // can tell that the body is short.
    reply += "Content-Length: " + std::to_string(size - from) + "\r\nConnection: close\r\n\r\n";
    bool ok = write_all(ssl, reply.data(), reply.size());
    // The headers are already out, so the client waits for the body; a stop during the stall skips
    // it.
    if (ok && plan.stall.count() > 0 && wait_unless_stopped(plan.stall)) ok = false;
    std::vector<char> chunk(1 << 20);
    std::uint64_t sent = 0;
    // A cut takes precedence over a hold when both are set.
    const std::uint64_t limit = plan.cut_after ? *plan.cut_after : plan.hold_after.value_or(size - from);
    while (ok && sent < std::min(limit, size - from)) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - sent));
      const auto n = ::pread(in, chunk.data(), want, static_cast<off_t>(from + sent));
      if (n <= 0) break;
      ok = write_all(ssl, chunk.data(), static_cast<std::size_t>(n));
      sent += static_cast<std::uint64_t>(n);
      // Checked after each chunk, so a large file does not delay shutdown.
      std::lock_guard lock(mutex_);
      if (stop_) ok = false;
    }
    // The silence ends when the hub stops, or after five minutes at the latest.
    if (ok && plan.hold_after) wait_unless_stopped(std::chrono::minutes(5));
    ::close(in);
    // A cut drops the connection without a TLS close: the client sees a short body.
    if (ok && !plan.cut_after && !plan.hold_after) SSL_shutdown(ssl);
  }

  TestCertificate cert_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Guards the stop flag, files, plan and request list, which tests and workers share; the two
  // connection counters are atomic instead.
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::map<std::string, std::filesystem::path> files_;
  Plan plan_;
  std::vector<HubRequest> requests_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> most_open_{0};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

}  // namespace talvorin::testing
