// Verifying a 150 MB release (the updater's signature and the release signature, side by side)
// next to one SHA-512 pass over the same bytes plus one ML-DSA-65 verification (what sha512sum
// and a bare signature check cost); and downloading it from a loopback release host through the
// updater (streamed to its bundle file and hashed as it comes) next to curl fetching the same
// address, to nowhere and to a file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include <openssl/evp.h>

#include "core/net/client.hpp"
#include "platform/updater/updater.hpp"
#include "core/crypto/ml_dsa.hpp"
#include "services/update/pq_verify.hpp"
#include "services/update/release_signing.hpp"
#include "services/update/release_verification.hpp"
#include "support/loopback_tls.hpp"
#include "support/model_hub.hpp"

namespace {

using namespace talvorin;
namespace signing = services::update::signing;
namespace pu = platform::updater;

// 150 * 2^20 = 157,286,400 bytes. The downloads compare what they received with this number, and
// the throughput figures are computed from it.
constexpr std::uint64_t kBundleBytes = 150ull << 20;

// The bundle, both key pairs and both signatures, made once and shared by the benchmarks. Order
// matters here: the signatures are member initialisers that read the bundle and the keys, so they
// have to stay declared below them.
struct Release {
  std::string bundle = testing::generated_bytes(kBundleBytes, 5);
  signing::UpdaterKey updater_key = signing::generate_updater_key();
  signing::ReleaseKey release_key = signing::generate_release_key();
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(bundle.data()), bundle.size()};
  }
  std::string updater_signature = signing::sign_bundle(updater_key, bytes(), "2.0.0", "bundle");
  // The signature covers the version and platform as well as the bytes. The handles and the
  // transcript below have to repeat "2.0.0" and "linux-x86_64" exactly, or verification fails.
  std::string release_signature =
      signing::sign_release(release_key.secret_key.span(), "2.0.0", "linux-x86_64", bytes());
};

Release& release() {
  static Release shared;
  return shared;
}

// The updater gets the public half of the key that signed the shared bundle, so the signatures in
// release() verify against it. The current version is below the 2.0.0 of the handles, and the
// process id gives each run its own install root.
pu::UpdaterSettings settings(const std::string& host, const std::string& ca) {
  pu::UpdaterSettings s;
  s.release_host = host;
  s.updater_public_key = release().updater_key.public_key.to_line();
  s.trust_anchors_pem = ca;
  s.install_root = std::filesystem::temp_directory_path() / ("talvorin-bench-root-" + std::to_string(::getpid()));
  s.current_version = "1.0.0";
  return s;
}

void VerifyBothSignatures(benchmark::State& state) {
  auto& r = release();
  // Building the updater and the handle stays outside the loop, so only digests and signature
  // checks are timed.
  const auto updater = pu::Updater::build(settings("https://releases.example.org", "")).value();
  pu::Release handle{
      "2.0.0",       {}, {}, "https://releases.example.org/v2.0.0/linux-x86_64/b.tar.gz", r.updater_signature,
      "linux-x86_64"};
  for (auto _ : state) {
    // Both digests, as the download takes them while the bundle arrives, then both signatures.
    pu::BundleFile bundle;
    bundle.size = r.bytes().size();
    unsigned int length = 0;
    // EVP_Digest hashes the whole buffer in one call and writes 64 bytes for either algorithm. The
    // two calls run one after the other, so each iteration reads the bundle twice.
    EVP_Digest(r.bytes().data(), r.bytes().size(), bundle.sha512.data(), &length, EVP_sha512(), nullptr);
    EVP_Digest(r.bytes().data(), r.bytes().size(), bundle.blake2b512.data(), &length, EVP_blake2b512(), nullptr);
    auto verified =
        services::update::verify_both(updater, handle, r.release_key.public_key, bundle, r.release_signature);
    if (!verified) state.SkipWithError("verification failed");
  }
  // The bundle counts once per iteration although it is hashed twice, so the throughput can be
  // compared directly with the single-pass benchmark below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(VerifyBothSignatures)->Unit(benchmark::kMillisecond)->UseRealTime();

void Sha512AndOneMlDsaVerification(benchmark::State& state) {
  auto& r = release();
  // Parsing the signature is done once, ahead of the clock. The transcript is built inside the
  // loop because it is the step that goes through the bundle's bytes.
  const auto signature = services::update::pq_verify::parse_signature_file(r.release_signature).value();
  for (auto _ : state) {
    const auto transcript = services::update::pq_verify::transcript("2.0.0", "linux-x86_64", r.bytes());
    if (!core::crypto::ml_dsa65::verify(r.release_key.public_key, transcript, signature))
      state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(Sha512AndOneMlDsaVerification)->Unit(benchmark::kMillisecond)->UseRealTime();

// A local HTTPS server that gives the full bundle as its answer to any request, whatever the path.
// Its handler holds a pointer to this object, so a Host must not be copied or moved. The reply is
// declared above the server, so it exists before the first request and outlives the server on
// destruction.
struct Host {
  testing::TestCertificate cert = testing::make_self_signed({"localhost"});
  std::string reply = testing::http_reply(200, "OK", release().bundle);
  // The handler returns the reply by value, so each request copies the 150 MB response. All the
  // download benchmarks carry that same cost.
  testing::LoopbackHttpsServer server{cert, "X25519:P-256", [this](const std::string&) { return reply; }};
  std::string ca_file;
  Host() {
    ca_file = (std::filesystem::temp_directory_path() / ("talvorin-bench-ca-" + std::to_string(::getpid()) + ".pem"))
                  .string();
    // curl takes its trust anchor from a file, while the updater and the HTTP client get the same
    // PEM as text. The temporary stream closes here, so the file is complete before curl opens it.
    std::ofstream(ca_file) << cert.pem;
  }
  ~Host() { std::filesystem::remove(ca_file); }
  // The name has to be localhost, as the certificate is issued for it; an IP address in its place
  // would not match.
  std::string origin() const { return "https://localhost:" + std::to_string(server.port()); }
};

// Constructing the host calls release() first, so the shared release is destroyed after the host
// at exit.
Host& host() {
  static Host shared;
  return shared;
}

void UpdaterDownload(benchmark::State& state) {
  auto& h = host();
  const auto updater = pu::Updater::build(settings(h.origin(), h.cert.pem)).value();
  pu::Release handle{"2.0.0",       {}, {}, h.origin() + "/v2.0.0/linux-x86_64/b.tar.gz", release().updater_signature,
                     "linux-x86_64"};
  for (auto _ : state) {
    std::uint64_t chunks = 0;
    auto bundle = updater.download(handle, [&](std::uint64_t, std::optional<std::uint64_t>) { ++chunks; }, {});
    // A download that succeeds with another length is an error too. The file is removed in either
    // case, so bundles don't pile up over the iterations; the removal is inside the timed part.
    if (!bundle || bundle->size != kBundleBytes) state.SkipWithError("download failed");
    if (bundle) std::filesystem::remove(bundle->path);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(UpdaterDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shared HTTP client alone, its body pieces dropped: what the updater adds on top of it.
void ClientDownloadDiscarding(benchmark::State& state) {
  auto& h = host();
  core::net::client::HttpClientOptions options;
  options.trust_anchors_pem = h.cert.pem;
  auto client = core::net::client::build_http_client(std::move(options)).value();
  for (auto _ : state) {
    // The pieces are only counted, and the total is compared with the bundle's size to show that
    // the whole body came through.
    std::uint64_t got = 0;
    auto response =
        client.send(core::net::client::HttpRequest("GET", h.origin() + "/b"), [&](std::span<const std::uint8_t> piece) {
          got += piece.size();
          return true;
        });
    if (!response || got != kBundleBytes) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(ClientDownloadDiscarding)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlDownload(benchmark::State& state) {
  auto& h = host();
  // --fail makes curl exit with an error on an HTTP status of 400 or more, which system then
  // reports. Each iteration starts a new process, so process start and a new TLS handshake are
  // part of the time.
  const std::string command =
      "curl -sS --fail --cacert '" + h.ca_file + "' -o /dev/null '" + h.origin() + "/v2.0.0/linux-x86_64/b.tar.gz'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// curl writing the bundle to a file, as the updater does (it also hashes it as it comes).
void CurlDownloadToFile(benchmark::State& state) {
  auto& h = host();
  // Each iteration writes to the same path, so the disk holds one copy at a time; it is removed
  // once the loop is over.
  const auto file = std::filesystem::temp_directory_path() / ("talvorin-bench-curl-" + std::to_string(::getpid()));
  const std::string command = "curl -sS --fail --cacert '" + h.ca_file + "' -o '" + file.string() + "' '" + h.origin() +
                              "/v2.0.0/linux-x86_64/b.tar.gz'";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}
BENCHMARK(CurlDownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
