// Test helpers: self-signed certificates made on the fly and a one-thread HTTPS server on
// 127.0.0.1 that answers each connection with a handler's reply and records what it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace talvorin::testing {

// One certificate and its private key, each in two encodings: DER, which LoopbackHttpsServer
// parses, and PEM text.
struct TestCertificate {
  std::vector<std::uint8_t> der;
  std::vector<std::uint8_t> key_pkcs8_der;
  std::string pem;
  std::string key_pem;
};

// A P-256 certificate valid for a day, self-signed, with the given DNS names.
inline TestCertificate make_self_signed(const std::vector<std::string>& dns_names = {"localhost"}) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("certificate allocation failed");
  // X.509 versions count from zero, so 2 means v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting a minute in the past keeps the certificate from being "not yet valid" when it is used
  // at once.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  const std::string cn = dns_names.empty() ? std::string("talvorin-test") : dns_names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  std::string san;
  // Builds OpenSSL's list syntax: "localhost" and "a.test" give "DNS:localhost,DNS:a.test". With
  // no names the extension is left out.
  for (const auto& dns : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  // The CA flag and keyCertSign let a client take this same certificate as its trust anchor.
  std::vector<std::pair<int, std::string>> extensions{{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,digitalSignature,keyCertSign"}};
  if (!san.empty()) extensions.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");

  TestCertificate out;
  // A null pointer makes i2d allocate the buffer itself, which is then released with OPENSSL_free.
  unsigned char* buffer = nullptr;
  int length = i2d_X509(cert, &buffer);
  out.der.assign(buffer, buffer + length);
  OPENSSL_free(buffer);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  // Must be null again, or i2d would write through the pointer just freed.
  buffer = nullptr;
  length = i2d_PKCS8_PRIV_KEY_INFO(info, &buffer);
  out.key_pkcs8_der.assign(buffer, buffer + length);
  OPENSSL_free(buffer);
  PKCS8_PRIV_KEY_INFO_free(info);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // No cipher is passed, so the key is written unencrypted and needs no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  size = BIO_get_mem_data(bio, &data);
  out.key_pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// What one connection of the server saw.
struct ServedConnection {
  bool handshake_ok = false;
  unsigned group = 0;   // negotiated TLS group id (0 when unknown)
  std::string request;  // the request head and whatever body arrived with it
};

// Serves HTTPS on 127.0.0.1 until destroyed. `groups` is the server's whole group list.
class LoopbackHttpsServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // The socket is already listening when the constructor returns, so a client may connect straight
  // away. The handler runs on the server's thread, not the test's.
  LoopbackHttpsServer(const TestCertificate& cert, std::string groups, Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // d2i advances the pointer it is given, so a local copy is passed.
    const unsigned char* p = cert.der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.der.size()));
    p = cert.key_pkcs8_der.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(cert.key_pkcs8_der.size()));
    if (ctx_ == nullptr || x == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, x) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, key) != 1 || SSL_CTX_set1_groups_list(ctx_, groups.c_str()) != 1) {
      throw std::runtime_error("test server configuration failed");
    }
    // The context holds its own references to both objects by now.
    X509_free(x);
    EVP_PKEY_free(key);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays zero, so the kernel picks a free one and getsockname reads it back. Tests
    // running side by side do not collide.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test server could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The thread uses the listener and the context, so it is joined before either is released. The
  // join waits for a connection in progress to finish.
  ~LoopbackHttpsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "https://localhost:" + std::to_string(port_) + path; }
  std::vector<ServedConnection> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // For each reply, `cut` says how many of its bytes go out (all, when it answers the size or
  // more); after a cut reply `hold` runs before the connection closes.
  void set_cut(std::function<std::size_t(const std::string& request, const std::string& reply)> cut,
               std::function<void()> hold) {
    std::lock_guard lock(mutex_);
    cut_ = std::move(cut);
    hold_ = std::move(hold);
  }

 private:
  // Serves one connection at a time; later ones wait in the backlog.
  void loop() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The 50 ms limit is what lets the loop notice `stop_` when nobody connects.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Ten seconds for each socket read or write, so a silent client cannot hold the thread for
      // ever.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(fd);
      ::close(fd);
    }
  }

  // Handles one request and records the connection once: before the reply when a full head
  // arrived, otherwise at the end, so failed handshakes and broken-off heads are listed too.
  void serve(int fd) {
    ServedConnection seen;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      seen.handshake_ok = true;
      unsigned group = static_cast<unsigned>(SSL_get_negotiated_group(ssl));
      // OpenSSL returns a NID for groups it has one for, and otherwise the TLS id with a flag bit
      // set. Only the flagged form yields an id: flag | 0x11ec gives 0x11ec, while a plain NID
      // gives 0.
      seen.group = (group & TLSEXT_nid_unknown) != 0 ? (group & 0xffffu) : 0;
      char buffer[4096];
      while (seen.request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.request.append(buffer, static_cast<std::size_t>(n));
      }
      if (const std::size_t head_end = seen.request.find("\r\n\r\n"); head_end != std::string::npos) {
        // The body the head announces, when it did not arrive with the head.
        const std::size_t wanted = head_end + 4 + content_length(seen.request.substr(0, head_end));
        // If the client closes or times out early, the handler still gets the part of the body
        // that arrived.
        while (seen.request.size() < wanted) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          seen.request.append(buffer, static_cast<std::size_t>(n));
        }
        std::string reply = handler_(seen.request);
        // Recorded before the reply goes out: the client may look as soon as it has it.
        record(seen);
        std::size_t sent = reply.size();
        std::function<void()> hold;
        {
          std::lock_guard lock(mutex_);
          // `cut_` runs with the mutex held, so it must not call connections() or set_cut(). For a
          // 100-byte reply, 40 sends 40 bytes and picks up the hold; 500 is clamped to 100 and
          // does not.
          if (cut_) sent = std::min(cut_(seen.request, reply), reply.size());
          // Copied so that it runs after the lock is released; the test can still call
          // connections() while it blocks.
          if (sent < reply.size()) hold = hold_;
        }
        if (sent > 0) SSL_write(ssl, reply.data(), static_cast<int>(sent));
        // A host that stops sending mid-reply: the connection stays open and silent meanwhile.
        if (hold) hold();
        SSL_shutdown(ssl);
        // The error queue belongs to the thread, so leftovers would otherwise carry over to the
        // next connection.
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    record(seen);
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
    // is not taken for it.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of the text searched for. strtoull skips the space and stops after the
    // digits: "Content-Length: 12" gives 12.
    return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
  }

  void record(const ServedConnection& seen) {
    std::lock_guard lock(mutex_);
    connections_.push_back(seen);
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards `connections_`, `cut_` and `hold_`, which the test's thread and the server's thread
  // share.
  mutable std::mutex mutex_;
  std::vector<ServedConnection> connections_;
  std::function<std::size_t(const std::string&, const std::string&)> cut_;
  std::function<void()> hold_;
};

// Each line in `extra_headers` must end with its own CRLF, as in "X-A: 1\r\n", because the blank
// line that closes the head follows it directly.
inline std::string http_reply(int status, const std::string& reason, const std::string& body,
                              const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// A listener on 127.0.0.1 that accepts nothing by itself: the kernel completes connections into
// its backlog and nothing answers them until the test accepts one.
class LoopbackListener {
 public:
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // The destructor does not run when a constructor throws, so the socket is closed here.
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("the loopback listener could not be opened");
    }
    port_ = ntohs(address.sin_port);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() { ::close(fd_); }

  // The listener keeps ownership; a caller may accept on the descriptor but must not close it.
  int fd() const { return fd_; }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace talvorin::testing
