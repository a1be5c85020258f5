/*
 * Drives the hybrid key exchange through OpenSSL's EVP calls and then through a real browser
 * handshake. The fixture installs the provider, makes a client key pair, reads out its share and
 * loads that share into a server-side key, so a test can encapsulate to the share and decapsulate
 * with the client's key. Shares and ciphertexts of a wrong length or content must fail at the call
 * that takes them. The browser test is outside the fixture and therefore installs the provider
 * itself before it starts its server.
 */
#include "core/crypto/hybrid_tls_provider.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/net/client.hpp"
#include "support/loopback_tls.hpp"

namespace talvorin::core::crypto {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

class HybridProvider : public ::testing::Test {
 protected:
  // The key contexts below look the group up by name in the default library context (the null
  // first argument), so the provider has to be installed before a test body runs. Repeating the
  // installation for the next test is harmless: a second call succeeds too.
  void SetUp() override { ASSERT_TRUE(core::net::client::install_default_tls_provider().has_value()); }

  // The client's key pair, made the way the TLS library makes it.
  Pkey client_key() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kHybridGroupName.data(), nullptr));
    EVP_PKEY* key = nullptr;
    // The chain stops at the first failed step, so a context that could not be made is never
    // passed on. The key then stays null and the caller's ASSERT_TRUE ends the test.
    EXPECT_TRUE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_group_name(ctx.get(), kHybridGroupName.data()) == 1 &&
                EVP_PKEY_keygen(ctx.get(), &key) == 1);
    return Pkey(key);
  }

  std::vector<std::uint8_t> share_of(EVP_PKEY* key) {
    unsigned char* encoded = nullptr;
    // OpenSSL allocates the encoded share and hands it to the caller, so it is copied into the
    // vector and then freed here.
    std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &encoded);
    std::vector<std::uint8_t> out(encoded, encoded + length);
    OPENSSL_free(encoded);
    return out;
  }

  // The server's container for the peer's share; null when the share is refused.
  Pkey peer_key(const std::vector<std::uint8_t>& share) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, kHybridGroupName.data(), nullptr));
    EVP_PKEY* key = nullptr;
    // Parameter generation gives a key that knows its group but holds no public share yet; setting
    // the encoded share afterwards fills it. A failure here is a broken setup, not a refused
    // share, and is reported separately because both return null.
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), kHybridGroupName.data()) != 1 ||
        EVP_PKEY_paramgen(ctx.get(), &key) != 1) {
      ADD_FAILURE() << "parameter generation failed";
      return nullptr;
    }
    // Ownership is taken before the share is set, so a refused share also frees the container.
    Pkey owned(key);
    if (EVP_PKEY_set1_encoded_public_key(key, share.data(), share.size()) != 1) return nullptr;
    return owned;
  }
};

TEST_F(HybridProvider, SharesHaveTheHybridLayoutAndSecretsAgree) {
  Pkey client = client_key();
  ASSERT_TRUE(client);
  auto share = share_of(client.get());
  ASSERT_EQ(share.size(), kHybridClientShareBytes);
  Pkey peer = peer_key(share);
  ASSERT_TRUE(peer);

  PkeyCtx encap(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encapsulate_init(encap.get(), nullptr), 1);
  std::size_t ct_length = 0, secret_length = 0;
  // With null outputs the call only reports the two sizes. The buffers are allocated from them
  // before the second call writes the ciphertext and the secret.
  ASSERT_EQ(EVP_PKEY_encapsulate(encap.get(), nullptr, &ct_length, nullptr, &secret_length), 1);
  ASSERT_EQ(ct_length, kHybridServerShareBytes);
  ASSERT_EQ(secret_length, kHybridSecretBytes);
  std::vector<std::uint8_t> ciphertext(ct_length), server_secret(secret_length);
  ASSERT_EQ(EVP_PKEY_encapsulate(encap.get(), ciphertext.data(), &ct_length, server_secret.data(), &secret_length), 1);

  PkeyCtx decap(EVP_PKEY_CTX_new_from_pkey(nullptr, client.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_decapsulate_init(decap.get(), nullptr), 1);
  std::vector<std::uint8_t> client_secret(kHybridSecretBytes);
  std::size_t length = client_secret.size();
  ASSERT_EQ(EVP_PKEY_decapsulate(decap.get(), client_secret.data(), &length, ciphertext.data(), ciphertext.size()), 1);
  EXPECT_EQ(client_secret, server_secret);

  // One byte either side of the right length, and 32 bytes, the size of the X25519 part alone.
  for (std::size_t bad_length : {kHybridServerShareBytes - 1, kHybridServerShareBytes + 1, std::size_t{32}}) {
    SCOPED_TRACE(bad_length);
    std::vector<std::uint8_t> bad(bad_length, 0x42);
    // The length is both capacity on entry and result on return, so it is set again before each
    // attempt. Otherwise a refusal could come from a stale capacity and not from the bad input.
    length = client_secret.size();
    EXPECT_NE(EVP_PKEY_decapsulate(decap.get(), client_secret.data(), &length, bad.data(), bad.size()), 1);
  }
  // A low-order X25519 point (all zeros) gives an all-zero secret, which is refused.
  auto zero_point = ciphertext;
  // The X25519 share is the last 32 bytes. The ML-KEM ciphertext before it is left intact, so only
  // the X25519 half can cause the refusal.
  std::fill(zero_point.end() - 32, zero_point.end(), 0);
  length = client_secret.size();
  EXPECT_NE(EVP_PKEY_decapsulate(decap.get(), client_secret.data(), &length, zero_point.data(), zero_point.size()), 1);
}

TEST_F(HybridProvider, MalformedClientSharesAreRefused) {
  Pkey client = client_key();
  ASSERT_TRUE(client);
  auto share = share_of(client.get());
  auto unreduced = share;
  // The share begins with the ML-KEM key, packed as 12-bit little-endian coefficients: 0xff gives
  // the low eight bits and the low nibble of the next byte the high four, so the first becomes
  // 0xfff = 4095, above the largest reduced value 3328. The length stays right, so a length check
  // alone would let it through.
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> share;
  };
  const Case cases[] = {
      {"one byte short", {share.begin(), share.end() - 1}},
      {"one byte long",
       [&] {
         auto s = share;
         s.push_back(0);
         return s;
       }()},
      {"X25519 share alone", {share.end() - 32, share.end()}},
      {"ML-KEM coefficient not reduced", unreduced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(peer_key(c.share));
  }
}

// Debian's Chromium (BoringSSL) against our server that offers nothing but the hybrid group.
TEST(HybridTlsInterop, ChromiumCompletesAHandshake) {
  const char* browser = nullptr;
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    // The loop does not stop at a match, so the later path wins when both are executable.
    if (::access(candidate, X_OK) == 0) browser = candidate;
  }
  if (browser == nullptr) GTEST_SKIP() << "Chromium is not installed";
  ASSERT_TRUE(core::net::client::install_default_tls_provider().has_value());
  auto cert = testing::make_self_signed();
  testing::LoopbackHttpsServer server(cert, std::string(kHybridGroupName), [](const std::string&) {
    return testing::http_reply(200, "OK", "<html><body><p id=\"r\">hybrid-ok</p></body></html>",
                               "Content-Type: text/html\r\n");
  });
  // The process id keeps the profiles of test processes running at the same time apart.
  const fs::path profile = fs::temp_directory_path() / ("talvorin-chromium-" + std::to_string(::getpid()));
  fs::create_directories(profile);
  std::string command = std::string("'") + browser +
                        "' --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions "
                        "--ignore-certificate-errors --user-data-dir='" +
                        profile.string() + "' --dump-dom '" + server.url("/") + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dom;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) dom.append(buffer, n);
  // Waits for the browser to exit, so the profile directory is no longer in use when it is
  // removed.
  int status = pclose(pipe);
  fs::remove_all(profile);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(dom.find("hybrid-ok"), std::string::npos) << dom;
  auto seen = server.connections();
  ASSERT_FALSE(seen.empty());
  bool served = false;
  for (const auto& connection : seen) {
    // The browser may open further connections, such as one for an icon. The space after the slash
    // matches the page itself and not "/favicon.ico", and the served flag proves that the group
    // was checked at least once.
    if (connection.handshake_ok && connection.request.starts_with("GET / ")) {
      served = true;
      EXPECT_EQ(connection.group, kHybridGroupId);
    }
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace talvorin::core::crypto
