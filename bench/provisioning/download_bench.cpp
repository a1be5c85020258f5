// Downloads one generated file (1 GiB unless TALVORIN_BENCH_DOWNLOAD_MIB says otherwise) from a
// loopback HTTPS hub with the model downloader (size and SHA-256 checked, promoted), and with the
// curl program writing the same file, alternating for a few rounds. Prints both throughputs, their
// ratio (goal: at least 0.9) and the resident memory the downloader added at its peak, which must
// not grow with the file.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "ondevice/models/model_manifest.hpp"
#include "ondevice/provisioning/hub_download.hpp"
#include "support/model_hub.hpp"
#include "support/temp_folder.hpp"

// Runs the same loopback download through a child curl process and through the in-process
// downloader, one after the other in each round. write_file makes the payload once and returns the
// digest that main puts in the manifest entry, so the downloader has a true hash to check against.
// While the downloader runs, a sampler thread polls resident_bytes and keeps the highest value in
// an atomic that main reads after joining it. Speeds are kept in bytes per second and sorted after
// the last round; a failed transfer on either side ends the run with exit code 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace talvorin;
using Clock = std::chrono::steady_clock;

// The second field of statm is the resident set in pages, so 2,560 pages of 4,096 bytes give 10
// MiB. It covers this process only, which leaves the curl child out.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A file of a repeated 1 MiB block; returns its SHA-256.
std::string write_file(const fs::path& path, std::uint64_t size) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + 3) % 251);
  std::ofstream out(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::uint64_t done = 0; done < size;) {
    // The last block is cut to what remains: with 1.5 MiB asked for, the second pass writes and
    // hashes 512 KiB.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx, block.data(), n);
    done += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // SHA-256 gives 32 bytes, so 64 lowercase digits; byte 0xAF becomes "af", high half first.
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Returns wall seconds including process start, or 0 when curl can't be spawned, is killed or
// exits non-zero; -f turns an HTTP error status into such an exit.
double run_curl(const std::string& url, const fs::path& ca, const fs::path& out) {
  // These strings must outlive the spawn, since args holds pointers into them.
  const std::string ca_text = ca.string();
  const std::string out_text = out.string();
  std::vector<const char*> args{TALVORIN_CURL_PROGRAM, "-s",        "-f",   "--cacert", ca_text.c_str(), "-o",
                                out_text.c_str(),      url.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, TALVORIN_CURL_PROGRAM, nullptr, nullptr, const_cast<char* const*>(args.data()), environ) !=
      0) {
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : 0;
}

}  // namespace

int main() {
  const char* mib_text = std::getenv("TALVORIN_BENCH_DOWNLOAD_MIB");
  const std::uint64_t size = (mib_text != nullptr ? std::strtoull(mib_text, nullptr, 10) : 1024) << 20;
  test_support::TempFolder folder;
  testing::ModelHub hub;
  const auto served = folder.path() / "served.bin";
  const std::string digest = write_file(served, size);
  // The path repeats the repository, revision and file name of the manifest entry below; change
  // them together.
  const std::string url_path = "/bench/model/resolve/" + std::string(40, 'a') + "/model.bin";
  hub.serve(url_path, served);
  const auto ca = folder.path() / "hub.pem";
  // The temporary stream closes at the end of this statement, so the certificate is on disk before
  // curl reads it.
  std::ofstream(ca) << hub.ca_pem();

  ondevice::models::ModelManifest entry;
  entry.id = "bench-model";
  entry.name = "Bench model";
  entry.capabilities = {domain::speech::ModelCapability::Summary};
  entry.license = "MIT";
  entry.sources = {{"bench/model", std::string(40, 'a'), {{"model.bin", digest, size}}}};
  entry.repo_id = "bench/model";
  entry.revision = std::string(40, 'a');
  entry.total_bytes = size;
  entry.file_count = 1;
  ondevice::provisioning::HubDownloader downloader({hub.base_url(), {}, hub.ca_pem()}, {});

  constexpr int kRounds = 3;
  std::vector<double> ours;
  std::vector<double> theirs;
  std::uint64_t peak_growth = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto curl_out = folder.path() / "curl.bin";
    const double curl_seconds = run_curl(hub.base_url() + url_path, ca, curl_out);
    fs::remove(curl_out);
    if (curl_seconds <= 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(static_cast<double>(size) / curl_seconds);

    // A new folder each round keeps an earlier round's model from being found in place.
    const auto models = folder.path() / ("models-" + std::to_string(round));
    const std::uint64_t baseline = resident_bytes();
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> peak{baseline};
    std::jthread sampler([&] {
      while (!done) {
        // Only this thread writes peak, so a separate load and store lose no update.
        peak = std::max(peak.load(), resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = Clock::now();
    const auto result = downloader.download(models, entry, {}, [](std::uint64_t) {});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The sampler loops until this is set, so it must come before the join; the time was taken
    // earlier and leaves the join out.
    done = true;
    sampler.join();
    if (!result) {
      std::fprintf(stderr, "download failed: %s\n", result.error().error.message().c_str());
      return 1;
    }
    fs::remove_all(models);
    ours.push_back(static_cast<double>(size) / seconds);
    // Peak starts at the baseline and only rises, so the unsigned difference can't wrap: 40 MiB
    // rising to 52 counts as 12.
    peak_growth = std::max(peak_growth, peak.load() - std::min(peak.load(), baseline));
  }
  std::ranges::sort(ours);
  std::ranges::sort(theirs);
  // Index 1 of three sorted speeds; an even kRounds would pick the upper of the two middle values.
  const double ours_median = ours[kRounds / 2];
  const double theirs_median = theirs[kRounds / 2];
  std::printf("file: %llu MiB, %d rounds (medians)\n", static_cast<unsigned long long>(size >> 20), kRounds);
  std::printf("model downloader (with SHA-256): %.1f MiB/s\n", ours_median / (1 << 20));
  std::printf("curl program:                    %.1f MiB/s\n", theirs_median / (1 << 20));
  std::printf("ratio: %.2f (goal >= 0.90)\n", ours_median / theirs_median);
  std::printf("peak resident growth during a download: %.1f MiB\n", static_cast<double>(peak_growth) / (1 << 20));
  return 0;
}
