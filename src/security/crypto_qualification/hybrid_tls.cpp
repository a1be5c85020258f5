/*
 * Runs one complete TLS 1.3 conversation over loopback and fails unless both sides finish it
 * cleanly with the hybrid group. The certificate and key are parsed into a server and a client
 * context, a listener is bound, and then serve() runs on its own thread while run_client() runs on
 * the caller's. The client sends a four-byte request, the server answers with four bytes, and each
 * side then sends its close notification and checks that nothing but the peer's follows. Sockets
 * have timeouts and accepting has a deadline, so a stuck peer ends in an error instead of a hang.
 */
#include "security/crypto_qualification/hybrid_tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/base/try.hpp"
#include "core/crypto/hybrid_tls_provider.hpp"

namespace talvorin::security::crypto_qualification {
namespace {

// Every qualification failure is one internal error with its diagnostic text.
std::unexpected<WorkspaceError> tls_fail(std::string text) {
  return std::unexpected(WorkspaceError::internal(std::move(text)));
}

using Outcome = Status;
using Clock = std::chrono::steady_clock;

// Longer than the client's connect timeout, so the server is still accepting for as long as the
// client may be trying to connect.
constexpr std::chrono::seconds kAcceptDeadline{10};
constexpr std::chrono::milliseconds kAcceptPoll{10};
constexpr std::chrono::seconds kIoTimeout{5};
constexpr std::string_view kRequest = "test";
constexpr std::string_view kResponse = "pass";

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Context = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Session = std::unique_ptr<SSL, SslFree>;

// Sole owner of a descriptor, with -1 meaning none. SSL_set_fd does not take the descriptor over,
// so a Socket must be declared before the SSL session that uses it; reverse destruction then frees
// the session first.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_error(int error) { return std::strerror(error); }

// The oldest queued OpenSSL error of this thread, or a fallback.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Drops the remaining entries too, so that a later failure on this thread is not reported with
  // the text of this one.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Must be called straight after the failed SSL call on the same thread, since it depends on both
// errno and the thread's OpenSSL error queue.
std::string io_error(SSL* ssl, int result) {
  // Copied first because the OpenSSL calls below may change errno.
  int saved = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_ZERO_RETURN:
      return "the peer closed the connection";
    // The sockets are blocking, so a wish to retry means that SO_RCVTIMEO or SO_SNDTIMEO ran out
    // in the middle of the call.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return "timed out";
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() != 0) return openssl_error("TLS I/O failed");
      // The callers set errno to 0 before their SSL call, so a zero here means that the stream
      // ended without a system error, and a nonzero value is not left over from earlier work.
      return saved != 0 ? os_error(saved) : "unexpected end of stream";
    default:
      return openssl_error("TLS failure");
  }
}

bool set_timeouts(int fd) {
  timeval tv{static_cast<time_t>(kIoTimeout.count()), 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Reads exactly `size` bytes; the handshake runs first when it has not yet.
Outcome read_exact(SSL* ssl, char* out, std::size_t size) {
  std::size_t done = 0;
  // SSL_read may return fewer bytes than asked for: if 3 of 4 arrive first, the next pass asks for
  // 1 byte at offset 3. The end of the stream before `size` bytes is an error.
  while (done < size) {
    errno = 0;
    int n = SSL_read(ssl, out + done, static_cast<int>(size - done));
    if (n <= 0) return tls_fail(io_error(ssl, n));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Partial writes are not enabled on the contexts, so one successful SSL_write covers all the data
// and no loop is needed. On the client this first write also performs the handshake.
Outcome write_all(SSL* ssl, std::string_view data) {
  errno = 0;
  int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
  if (n <= 0 || static_cast<std::size_t>(n) != data.size()) return tls_fail(io_error(ssl, n));
  return {};
}

// Sends the close notification without waiting for the peer's.
Outcome send_close_notify(SSL* ssl) {
  errno = 0;
  int n = SSL_shutdown(ssl);
  // SSL_shutdown returns 0 when the notification went out but the peer's has not arrived, and 1
  // when both are done; only a negative result is a failure.
  if (n < 0) return tls_fail(io_error(ssl, n));
  return {};
}

enum class Ending { EndOfStream, ExtraByte };

// Expects the peer's close notification as the next thing on the stream. A TCP connection that
// just ends without one is an error and not EndOfStream, so truncation is noticed.
Result<Ending> read_end(SSL* ssl) {
  char byte = 0;
  errno = 0;
  int n = SSL_read(ssl, &byte, 1);
  if (n > 0) return Ending::ExtraByte;
  if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) return Ending::EndOfStream;
  return tls_fail(io_error(ssl, n));
}

Result<Context> base_context(const SSL_METHOD* method, const std::string& groups) {
  Context ctx(SSL_CTX_new(method));
  if (!ctx) return tls_fail(openssl_error("The TLS context could not be created."));
  // Minimum and maximum are the same version, so a handshake cannot settle on an older one.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return tls_fail(openssl_error("TLS 1.3 could not be required."));
  }
  if (SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1) {
    return tls_fail(openssl_error("The TLS key-exchange groups could not be set."));
  }
  return ctx;
}

Result<std::unique_ptr<X509, X509Free>> parse_certificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it parsed. Comparing it with the end rejects input that has bytes
  // after the certificate, for example two certificates joined together.
  if (!cert || p != der.data() + der.size()) {
    return tls_fail("Invalid certificate: " + openssl_error("not one DER-encoded X.509 certificate"));
  }
  return cert;
}

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> parse_key(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  // EVP_PKCS82PKEY builds an independent key, so `info` is released on success and failure alike;
  // the free function accepts null.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(info ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return tls_fail("Invalid private key: " + openssl_error("not a DER-encoded PKCS#8 key"));
  return key;
}

// The context takes its own references to the certificate and key, so the caller keeps ownership
// of both. The client is not asked for a certificate.
Result<Context> server_context(X509* cert, EVP_PKEY* key, const std::string& groups) {
  auto ctx = TRY(base_context(TLS_server_method(), groups));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate(ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return tls_fail("TLS server configuration: " + openssl_error("the certificate and key do not match"));
  }
  return ctx;
}

// Makes the server's own certificate the only trust anchor, so neither the system's certificate
// store nor any other issuer plays a part in the verification.
Result<Context> client_context(X509* cert, const std::string& groups) {
  auto ctx = TRY(base_context(TLS_client_method(), groups));
  X509_STORE* anchors = X509_STORE_new();
  if (anchors == nullptr || X509_STORE_add_cert(anchors, cert) != 1) {
    // Still owned here on this path. After SSL_CTX_set_cert_store the context owns the store, and
    // freeing it again would be a double free.
    X509_STORE_free(anchors);
    return tls_fail("TLS client configuration: " + openssl_error("the trust anchor could not be added"));
  }
  SSL_CTX_set_cert_store(ctx.get(), anchors);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The port is left at 0, so the kernel picks a free one and getsockname writes it back into
// `address` for the client. Listening starts before the server thread exists, so the client can
// connect even if that thread has not reached accept4 yet.
Result<std::pair<Socket, sockaddr_in>> bind_listener() {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return tls_fail(os_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd(), 1) != 0 ||
      ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::fcntl(listener.fd(), F_SETFL, ::fcntl(listener.fd(), F_GETFL) | O_NONBLOCK) != 0) {
    return tls_fail(os_error(errno));
  }
  return std::pair{std::move(listener), address};
}

// The server side, run on its own thread. It takes the listener over, serves exactly one
// connection and reports every failure it detects through the returned outcome.
Outcome serve(Socket listener, SSL_CTX* ctx) {
  ERR_clear_error();
  const auto deadline = Clock::now() + kAcceptDeadline;
  Socket connection;
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      connection = Socket(fd);
      break;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || Clock::now() >= deadline) {
      // Running out of time leaves "try again" in errno, which would puzzle a reader, so it is
      // reported as a timeout; other errors keep their own text.
      int error = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
      return tls_fail(os_error(error));
    }
    std::this_thread::sleep_for(kAcceptPoll);
  }
  // One client is enough, so no further connection can queue up from here on.
  listener.close();
  // The send and receive timeouts limit blocking calls only, so the connection has to be in
  // blocking mode for them to count.
  if (::fcntl(connection.fd(), F_SETFL, ::fcntl(connection.fd(), F_GETFL) & ~O_NONBLOCK) != 0 ||
      !set_timeouts(connection.fd())) {
    return tls_fail(os_error(errno));
  }
  Session ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), connection.fd()) != 1) {
    return tls_fail(openssl_error("The TLS server session could not be created."));
  }
  SSL_set_accept_state(ssl.get());
  char request[4];
  if (auto read = read_exact(ssl.get(), request, sizeof request); !read) {
    return tls_fail("TLS server request: " + read.error().message());
  }
  if (std::string_view(request, sizeof request) != kRequest) {
    return tls_fail("Invalid synthetic TLS request");
  }
  TRY_VOID(write_all(ssl.get(), kResponse));
  // The notification goes out before waiting for the client's. Both sides do it in this order, so
  // neither waits for the other to close first.
  TRY_VOID(send_close_notify(ssl.get()));
  auto ending = TRY(read_end(ssl.get()));
  if (ending == Ending::ExtraByte) return tls_fail("Unexpected extra synthetic TLS data");
  return {};
}

Result<Socket> connect_with_timeout(const sockaddr_in& address) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return tls_fail(os_error(errno));
  // A non-blocking connect normally reports EINPROGRESS. The socket turns writable when the
  // attempt ends, whether it worked or not, so SO_ERROR must be read to learn the result.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return tls_fail(os_error(errno));
    pollfd waiting{socket.fd(), POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kIoTimeout).count()));
    if (ready == 0) return tls_fail(os_error(ETIMEDOUT));
    if (ready < 0) return tls_fail(os_error(errno));
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return tls_fail(os_error(errno));
    if (error != 0) return tls_fail(os_error(error));
  }
  if (::fcntl(socket.fd(), F_SETFL, ::fcntl(socket.fd(), F_GETFL) & ~O_NONBLOCK) != 0 || !set_timeouts(socket.fd())) {
    return tls_fail(os_error(errno));
  }
  return socket;
}

// OpenSSL returns a group it has no built-in identifier for as the TLS group number combined with
// TLSEXT_nid_unknown, so the expected value is put together the same way. Valid only after the
// handshake.
bool negotiated_hybrid(SSL* ssl) {
  auto group = static_cast<unsigned>(SSL_get_negotiated_group(ssl));
  return group == (TLSEXT_nid_unknown | core::crypto::kHybridGroupId);
}

Outcome run_client(const sockaddr_in& address, SSL_CTX* ctx) {
  // SSL_get_error looks at the thread's error queue, and the caller's thread may hold old entries
  // that would make a later result look like a failure.
  ERR_clear_error();
  auto socket = TRY(connect_with_timeout(address));
  Session ssl(SSL_new(ctx));
  // The host name is set twice for different purposes: once to be sent to the server, and once to
  // be checked against the certificate, which therefore has to be valid for "localhost".
  if (!ssl || SSL_set_fd(ssl.get(), socket.fd()) != 1 || SSL_set_tlsext_host_name(ssl.get(), "localhost") != 1 ||
      SSL_set1_host(ssl.get(), "localhost") != 1) {
    return tls_fail(openssl_error("The TLS client session could not be created."));
  }
  SSL_set_connect_state(ssl.get());
  TRY_VOID(write_all(ssl.get(), kRequest));
  char response[4];
  if (auto read = read_exact(ssl.get(), response, sizeof response); !read) {
    return tls_fail("TLS client response: " + read.error().message());
  }
  // A correct answer is not enough: a connection that fell back to another group would also
  // deliver it, so the negotiated group is checked as well.
  if (std::string_view(response, sizeof response) != kResponse || !negotiated_hybrid(ssl.get())) {
    // Closed cleanly so the server does not report a broken stream of its own.
    SSL_shutdown(ssl.get());
    return tls_fail("Hybrid TLS key exchange was not negotiated");
  }
  TRY_VOID(send_close_notify(ssl.get()));
  auto ending = read_end(ssl.get());
  if (!ending) return tls_fail("TLS client close: " + ending.error().message());
  if (*ending == Ending::ExtraByte) return tls_fail("Unexpected extra synthetic TLS response");
  return {};
}

}  // namespace

Status hybrid_tls_round_trip(std::span<const std::uint8_t> certificate_der, std::span<const std::uint8_t> key_pkcs8_der,
                             const TlsGroups& groups) {
  auto cert = TRY(parse_certificate(certificate_der));
  auto key = TRY(parse_key(key_pkcs8_der));
  auto server_ctx = TRY(server_context(cert.get(), key.get(), groups.server));
  auto client_ctx = TRY(client_context(cert.get(), groups.client));
  auto [listener, address] = TRY(bind_listener());

  // Declared before the thread, as are the contexts, so they outlive it even if run_client throws
  // and the jthread joins in its destructor. Written by the server thread and read only after
  // join().
  std::optional<Outcome> server_outcome;
  std::jthread server([&server_outcome, listener = std::move(listener), ctx = server_ctx.get()]() mutable {
    try {
      server_outcome = serve(std::move(listener), ctx);
    } catch (...) {
      // An exception leaving the thread function would end the process. An empty outcome records
      // it instead and is reported after the join.
      server_outcome.reset();
    }
  });
  Outcome client_outcome = run_client(address, client_ctx.get());
  server.join();

  if (!server_outcome) return tls_fail("Synthetic TLS server failed");
  // When both sides fail, either one may be the cause, so both texts are kept. If just one failed,
  // its own error is returned unchanged.
  if (!client_outcome && !*server_outcome) {
    return tls_fail("TLS client: " + client_outcome.error().message() +
                    "; TLS server: " + server_outcome->error().message());
  }
  if (!client_outcome) return client_outcome;
  return *server_outcome;
}

}  // namespace talvorin::security::crypto_qualification
