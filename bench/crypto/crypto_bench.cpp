// ML-DSA-65 and ML-KEM-768 operations, and a full hybrid TLS 1.3 round trip over loopback.
#include <benchmark/benchmark.h>

#include <string_view>

#include "core/crypto/ml_dsa.hpp"
#include "core/crypto/ml_kem.hpp"
#include "security/crypto_qualification/hybrid_tls.hpp"
#include "core/net/client.hpp"
#include "support/loopback_tls.hpp"

namespace {

using namespace talvorin;

constexpr std::string_view kMessage = "Talvorin synthetic combined-binary qualification";
// Views the literal's own static storage, so the span stays valid for the whole run. The length
// comes from the string_view and leaves out the terminating NUL, so signing and verifying cover
// the same visible bytes.
std::span<const std::uint8_t> message() {
  return {reinterpret_cast<const std::uint8_t*>(kMessage.data()), kMessage.size()};
}

void MlDsa65KeyGeneration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(core::crypto::ml_dsa65::generate_key_pair());
}
BENCHMARK(MlDsa65KeyGeneration);

void MlDsa65Sign(benchmark::State& state) {
  // The key pair is made ahead of the loop, so only signing is timed and each iteration uses the
  // same secret key.
  auto pair = core::crypto::ml_dsa65::generate_key_pair();
  for (auto _ : state) benchmark::DoNotOptimize(core::crypto::ml_dsa65::sign(pair->secret_key.span(), message()));
}
BENCHMARK(MlDsa65Sign);

void MlDsa65Verify(benchmark::State& state) {
  auto pair = core::crypto::ml_dsa65::generate_key_pair();
  // Signed once, outside the timing: each iteration checks this one signature against the same key
  // and message.
  auto signature = core::crypto::ml_dsa65::sign(pair->secret_key.span(), message());
  for (auto _ : state)
    benchmark::DoNotOptimize(core::crypto::ml_dsa65::verify(pair->public_key, message(), *signature));
}
BENCHMARK(MlDsa65Verify);

void MlKem768EncapsulateDecapsulate(benchmark::State& state) {
  auto pair = core::crypto::ml_kem768::generate_key_pair();
  // Both halves are timed as one figure. Each pass decapsulates the ciphertext it has just
  // produced, while key generation stays outside the loop.
  for (auto _ : state) {
    auto sent = core::crypto::ml_kem768::encapsulate(pair->encapsulation_key);
    benchmark::DoNotOptimize(core::crypto::ml_kem768::decapsulate(pair->decapsulation_key.span(), sent->ciphertext));
  }
}
BENCHMARK(MlKem768EncapsulateDecapsulate);

// Connect, handshake with X25519MLKEM768, exchange four bytes each way and close.
void HybridTlsHandshake(benchmark::State& state) {
  // Runs before any handshake. On failure the benchmark is reported as an error with no timing,
  // and the other benchmarks still run.
  if (!core::net::client::install_default_tls_provider()) {
    state.SkipWithError("TLS provider not installed");
    return;
  }
  // One certificate and key serve all iterations, so making them does not count towards the
  // handshake time.
  auto cert = testing::make_self_signed({"localhost"});
  for (auto _ : state) {
    auto outcome = security::crypto_qualification::hybrid_tls_round_trip(cert.der, cert.key_pkcs8_der);
    if (!outcome) {
      // SkipWithError only marks the run as failed; the return is what leaves the loop.
      state.SkipWithError(outcome.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(HybridTlsHandshake)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
