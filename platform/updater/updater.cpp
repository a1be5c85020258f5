/*
 * Takes the application from "is there a newer release" to running it. The settings are validated
 * once when the updater is built; after that a check fetches and reads the manifest, a download
 * streams the bundle into the install root while hashing it, and an install hashes that file
 * again, checks its signature and hands it to the install layout. The release returned by the
 * check carries the version, URL and signature text through the later steps. The version also
 * fixes the bundle's file name, so download and install must be given the same release. Restarting
 * goes through the "current" link and thus picks up what was installed last.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "core/net/client.hpp"
#include "platform/process/child_process.hpp"
#include "platform/updater/base64.hpp"
#include "platform/updater/url.hpp"

namespace talvorin::platform::updater {
namespace net = core::net::client;
namespace {

std::unexpected<UpdaterFailure> failure(FailureKind kind) { return std::unexpected(UpdaterFailure{kind, {}, {}}); }

// Larger pieces for the bundle: fewer progress events and copies per megabyte.
constexpr std::size_t kDownloadPiece = 512 * 1024;

// Bounds the whole request by `total`, which suits the small manifest. The download sets up its
// own options because it limits idle time instead.
UpdaterResult<net::HttpClient> client_for(const UpdaterSettings& settings, std::chrono::milliseconds total,
                                          std::stop_token cancel, std::optional<std::size_t> piece = std::nullopt) {
  net::HttpClientOptions options;  // no redirect policy: a redirect is answered, never followed
  options.receive_buffer_bytes = piece;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = total;
  options.trust_anchors_pem = settings.trust_anchors_pem;
  options.cancel = std::move(cancel);
  auto built = net::build_http_client(std::move(options));
  if (!built) return failure(FailureKind::Network);
  return std::move(*built);
}

// Parts are compared as numbers from the left, a missing one counting as 0: 1.10 is newer than
// 1.9, while 1.4 and 1.4.0 are equal and so not newer.
bool is_newer(const std::vector<std::uint64_t>& offered, const std::vector<std::uint64_t>& ours) {
  const std::size_t n = std::max(offered.size(), ours.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = i < offered.size() ? offered[i] : 0;
    const auto b = i < ours.size() ? ours[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

// A missing or null member gives none and leaves `bad` alone; another type gives none and sets it.
// `bad` is never cleared here, so a caller can read several members and test it once.
std::optional<std::string> optional_string(const nlohmann::json& object, const char* key, bool& bad) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

// Accepts dot-separated decimal numbers: "1.4.0" gives {1, 4, 0}. "v1.0", "1..2", "1." and a part
// too large for 64 bits give none. What passes holds digits and single dots, which the download
// relies on when it puts the text into a file name.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  std::vector<std::uint64_t> parts;
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::size_t at = 0;
  while (true) {
    // Without a further dot `find` gives npos, and the minimum turns that into the end of the
    // text, so the last piece needs no case of its own.
    const auto end = std::min(text.find('.', at), text.size());
    const auto piece = text.substr(at, end - at);
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // `from_chars` stops quietly at the first character that is no digit, so "4rc1" would read as
    // 4 without the test of `stop`.
    if (piece.empty() || error != std::errc() || stop != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(value);
    if (end == text.size()) break;
    at = end + 1;
  }
  return parts;
}

// The checks run in a fixed order and the first that fails names the fault. The release host must
// be a bare https origin: no user, password, query, fragment or path beyond "/".
UpdaterResult<Updater> Updater::build(UpdaterSettings settings) {
  if (settings.release_host.empty()) return failure(FailureKind::NotConfigured);
  const auto origin = parse_url(settings.release_host);
  if (!origin || origin->scheme != "https" || origin->has_user || origin->has_password || origin->has_query ||
      origin->has_fragment || origin->path != "/")
    return failure(FailureKind::NotConfigured);
  const auto key = minisign::PublicKey::parse(settings.updater_public_key);
  if (!key) return std::unexpected(UpdaterFailure{FailureKind::Signature, minisign::SignatureFault::KeyInvalid, {}});
  if (settings.target != kTarget) return failure(FailureKind::UnsupportedTarget);
  // Only tested here, so a bad version shows at start-up; the manifest reader parses the text
  // again for its comparison.
  if (!parse_version(settings.current_version)) return failure(FailureKind::Other);
  auto host = origin->host;
  const auto port = origin->effective_port();
  return Updater(std::move(settings), *key, std::move(host), port);
}

// An empty optional in a successful result means the manifest was read and offers nothing newer;
// it is not a failure.
UpdaterResult<std::optional<Release>> Updater::check(std::chrono::milliseconds deadline, std::stop_token cancel) const {
  auto client = client_for(settings_, deadline, std::move(cancel));
  if (!client) return std::unexpected(client.error());
  std::string base = settings_.release_host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A manifest is a few kilobytes; anything past this bound is not one of ours.
  std::string body;
  bool too_large = false;
  const net::ResponseStart start = [](long status, const std::vector<net::Header>&) { return status == 200; };
  const net::BodySink sink = [&](std::span<const std::uint8_t> piece) {
    // Tested before the piece is appended, so the body never grows past the bound.
    if (body.size() + piece.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto response = client->send(net::HttpRequest("GET", base + std::string(kManifestPath)), start, sink);
  // Must come before the response is looked at: a transfer our own sink stopped would otherwise be
  // reported as a network fault.
  if (too_large) return failure(FailureKind::Other);
  if (!response) return failure(net::timed_out(response.error()) ? FailureKind::TimedOut : FailureKind::Network);
  if (response->status != 200) return failure(FailureKind::Network);
  return read_manifest(body, settings_.current_version, settings_.target);
}

// Works on the text alone, without the network. The version is judged before the platform entry,
// so a manifest that is not newer gives an empty result even when it lists nothing for this
// target.
UpdaterResult<std::optional<Release>> read_manifest(std::string_view body, std::string_view current_version,
                                                    std::string_view target) {
  const auto ours = parse_version(current_version);
  if (!ours) return failure(FailureKind::Other);
  // With exceptions turned off, a parse error comes back as a discarded value, tested on the next
  // line.
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return failure(FailureKind::Other);
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return failure(FailureKind::Other);
  Release release;
  release.version = version->get<std::string>();
  // "v1.5.0" becomes "1.5.0", and this form is the one used from here on: in the bundle's file
  // name and against the signature's comment, which must therefore say "version:1.5.0".
  if (release.version.starts_with('v')) release.version.erase(0, 1);
  const auto offered = parse_version(release.version);
  if (!offered) return failure(FailureKind::Other);
  bool bad = false;
  release.notes = optional_string(manifest, "notes", bad);
  release.pub_date = optional_string(manifest, "pub_date", bad);
  if (bad) return failure(FailureKind::Other);
  if (!is_newer(*offered, *ours)) return std::optional<Release>();

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return failure(FailureKind::Other);
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return failure(FailureKind::UnsupportedTarget);
  if (!entry->is_object()) return failure(FailureKind::Other);
  const auto url = optional_string(*entry, "url", bad);
  const auto signature = optional_string(*entry, "signature", bad);
  if (bad || !url || !signature) return failure(FailureKind::Other);
  // The manifest wraps the whole multi-line signature text in base64. This removes that outer
  // layer; the signature lines inside are base64 themselves and are decoded when the signature is
  // checked.
  const auto text = base64_decode_strict(*signature);
  if (!text) return std::unexpected(UpdaterFailure{FailureKind::Signature, minisign::SignatureFault::NotBase64, {}});
  release.url = *url;
  release.signature.assign(text->begin(), text->end());
  release.target = std::string(target);
  return std::optional<Release>(std::move(release));
}

namespace {

// SHA-512 (the release signature's) and BLAKE2b-512 (the updater's) of one byte stream.
class StreamDigests {
 public:
  StreamDigests() {
    // The contexts are tested before they are used, so a failed allocation ends here. `ok_` then
    // stays false: later calls do nothing and `finish` reports it.
    ok_ = sha_ && blake_ && EVP_DigestInit_ex(sha_.get(), EVP_sha512(), nullptr) == 1 &&
          EVP_DigestInit_ex(blake_.get(), EVP_blake2b512(), nullptr) == 1;
  }
  void add(std::span<const std::uint8_t> bytes) {
    ok_ = ok_ && EVP_DigestUpdate(sha_.get(), bytes.data(), bytes.size()) == 1 &&
          EVP_DigestUpdate(blake_.get(), bytes.data(), bytes.size()) == 1;
  }
  // Ends both digests, so it can be called once per stream. It fills in the digests only; the
  // caller keeps the size.
  bool finish(BundleFile& into) {
    unsigned int a = 0, b = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(sha_.get(), into.sha512.data(), &a) == 1 &&
          EVP_DigestFinal_ex(blake_.get(), into.blake2b512.data(), &b) == 1 && a == 64 && b == 64;
    return ok_;
  }

 private:
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Context sha_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Context blake_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  bool ok_ = false;
};

// Writes the bundle to its file and takes its two digests on three threads of its own while the
// transfer goes on, so the receiving thread only hands each piece over. At most kQueuedPieces
// wait; a piece is shared by the three and freed when all are done with it. The threads are
// joined by `finish` or the destructor.
class BundleWriter {
 public:
  // Does not take over `fd`, which must stay open until the threads are joined.
  explicit BundleWriter(int fd) : fd_(fd) {
    threads_[0] = std::jthread([this] { run(lanes_[0], nullptr, nullptr); });
    threads_[1] = std::jthread([this] { run(lanes_[1], EVP_blake2b512(), &blake2b512_); });
    threads_[2] = std::jthread([this] { run(lanes_[2], EVP_sha512(), &sha512_); });
  }
  BundleWriter(const BundleWriter&) = delete;
  BundleWriter& operator=(const BundleWriter&) = delete;
  ~BundleWriter() { close(); }

  // False once a write or a digest failed.
  bool add(std::span<const std::uint8_t> bytes) {
    if (failed_.load()) return false;
    // The bytes are copied once, into a vector all three lanes share, so the caller may reuse its
    // buffer on return.
    auto piece = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    // Blocks while a lane is full, so the slowest of disk and digests sets the pace of the
    // transfer and memory stays bounded: 8 queued pieces of 512 KiB are 4 MiB.
    for (auto& lane : lanes_) lane.push(piece);
    // The threads work behind the caller, so a failure may show at a later `add` or only in
    // `finish`.
    return !failed_.load();
  }
  // Joins first, then reads: the failure flag is final and the digests complete only once the
  // threads have ended. Do not call `add` afterwards; nothing empties the lanes any more, and a
  // full one would block for ever.
  bool finish(BundleFile& into) {
    close();
    if (failed_.load()) return false;
    into.blake2b512 = blake2b512_;
    into.sha512 = sha512_;
    return true;
  }

 private:
  static constexpr std::size_t kQueuedPieces = 8;
  using Piece = std::shared_ptr<const std::vector<std::uint8_t>>;
  struct Lane {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;
    bool closed = false;
    void push(Piece piece) {
      std::unique_lock lock(mutex);
      // One condition variable serves both directions: `pop` signals room, `push` and `close`
      // signal work or the end.
      changed.wait(lock, [&] { return pieces.size() < kQueuedPieces; });
      pieces.push_back(std::move(piece));
      changed.notify_all();
    }
    // None once closed and empty.
    Piece pop() {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !pieces.empty() || closed; });
      // Pieces queued before the close are still handed out, so closing loses no data.
      if (pieces.empty()) return nullptr;
      auto piece = std::move(pieces.front());
      pieces.pop_front();
      changed.notify_all();
      return piece;
    }
    void close() {
      std::lock_guard lock(mutex);
      closed = true;
      changed.notify_all();
    }
  };

  // The file's lane writes (`md` none); each digest's lane hashes into `out`.
  void run(Lane& lane, const EVP_MD* md, std::array<std::uint8_t, 64>* out) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(md ? EVP_MD_CTX_new() : nullptr, EVP_MD_CTX_free);
    // A digest that cannot be set up does not raise the flag here; its lane runs empty first and
    // the last line of this function reports it.
    bool ok = !md || (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1);
    // After a failure the lane is still drained, so the receiving side never waits on it.
    while (auto piece = lane.pop()) {
      if (!ok) continue;
      ok = md ? EVP_DigestUpdate(ctx.get(), piece->data(), piece->size()) == 1
              : process::write_all(fd_, piece->data(), piece->size());
      if (!ok) failed_.store(true);
    }
    // The file's lane has nothing to finalise, and a failed write has already set the flag in the
    // loop.
    if (!md) return;
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), out->data(), &length) != 1 || length != 64) failed_.store(true);
  }
  void close() {
    // The destructor calls this again after `finish`. The flag needs no lock because only the
    // thread that owns the writer touches it.
    if (closed_) return;
    closed_ = true;
    for (auto& lane : lanes_) lane.close();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  int fd_;
  std::atomic<bool> failed_{false};
  std::array<Lane, 3> lanes_;
  // Each is written by its own lane's thread and read by the owner after the join, which makes a
  // lock needless.
  std::array<std::uint8_t, 64> blake2b512_{};
  std::array<std::uint8_t, 64> sha512_{};
  bool closed_ = false;
  // Declared last so that the lanes, flag and digests the threads use exist before the threads
  // start and outlive them.
  std::array<std::jthread, 3> threads_;
};

// The digests of a file, read again from disk.
std::optional<BundleFile> hash_file(const std::filesystem::path& path) {
  // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link, so the
  // digests are those of a real file at that name.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  StreamDigests digests;
  BundleFile out{path, 0, {}, {}};
  std::vector<std::uint8_t> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const auto got = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is repeated; it is neither an error nor the end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    digests.add({buffer.data(), static_cast<std::size_t>(got)});
    out.size += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  if (!ok || !digests.finish(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error and a file above the bound both end in none; a partly read file is never
    // returned.
    if (got < 0 || bytes.size() + static_cast<std::size_t>(std::max<ssize_t>(got, 0)) > kMaxBundleBytes) ok = false;
    if (got <= 0 || !ok) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

UpdaterResult<BundleFile> Updater::download(const Release& release, const ChunkProgress& on_chunk,
                                            const std::function<void()>& on_end, std::stop_token cancel) const {
  const auto parts = parse_url(release.url);
  if (!parts || parts->scheme != "https") return failure(FailureKind::NotConfigured);
  // The version becomes part of a file name below, so it must be plain numbers and dots even if
  // the release was not made by the manifest reader.
  if (!parse_version(release.version)) return failure(FailureKind::Other);
  // No whole-request limit: a large bundle on a slow line may take long. A stalled one ends by
  // the idle bound.
  net::HttpClientOptions options;  // no redirect policy: a redirect is answered, never followed
  options.receive_buffer_bytes = kDownloadPiece;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = settings_.download_idle;
  options.trust_anchors_pem = settings_.trust_anchors_pem;
  // Copied, not moved, because the token is asked again after the transfer.
  options.cancel = cancel;
  auto client = net::build_http_client(std::move(options));
  if (!client) return failure(FailureKind::Network);

  std::error_code made;
  std::filesystem::create_directories(settings_.install_root, made);
  if (made) return failure(FailureKind::Other);
  const auto path = bundle_file_path(settings_.install_root, release.version);
  ::unlink(path.c_str());  // an earlier attempt's
  // O_EXCL demands a new file: should something appear at the name after the unlink, the open
  // fails instead of writing into it. Mode 0600 keeps the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(FailureKind::Other);
  // Every return from here on closes the file and deletes it unless `keep` was set, so a failed or
  // cancelled download leaves no partial bundle behind.
  struct Remove {
    const std::filesystem::path& path;
    int fd;
    bool keep = false;
    ~Remove() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } owned{path, fd};

  BundleWriter writer(fd);  // joined before `owned` closes the file
  BundleFile bundle{path, 0, {}, {}};
  std::optional<std::uint64_t> total;
  bool too_large = false;
  bool write_failed = false;
  using Clock = std::chrono::steady_clock;
  // Starts at now rather than at zero, so a server that never sends a byte is also measured
  // against the idle bound.
  auto last_byte = Clock::now();
  const net::ResponseStart start = [&](long status, const std::vector<net::Header>& headers) {
    if (status != 200) return false;
    for (const auto& [name, value] : headers) {
      // An exact comparison, so it matches the name in lower case only. A value that is not wholly
      // a number leaves `total` unset; progress then has no total and the final size check is
      // skipped.
      if (name != "content-length") continue;
      std::uint64_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && end == value.data() + value.size()) total = length;
    }
    // Refuses an oversized bundle on its announced length, before any of the body is written.
    if (total && *total > kMaxBundleBytes) {
      too_large = true;
      return false;
    }
    return true;
  };
  const net::BodySink sink = [&](std::span<const std::uint8_t> chunk) {
    last_byte = Clock::now();
    // Counted again while receiving, since the length may be absent or wrong.
    if (bundle.size + chunk.size() > kMaxBundleBytes) {
      too_large = true;
      return false;
    }
    if (!writer.add(chunk)) {
      write_failed = true;
      return false;
    }
    // Counts only what the writer took. The callback gets the size of this chunk, not the running
    // sum, and the transfer waits while it runs.
    bundle.size += chunk.size();
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  auto response = client->send(net::HttpRequest("GET", release.url), start, sink);
  // The order decides the reported reason. Cancelling or refusing a chunk can also surface as a
  // failed response, so our own causes are tested before the network's.
  if (cancel.stop_requested()) return failure(FailureKind::Cancelled);
  if (too_large || write_failed) return failure(FailureKind::Other);
  if (!response) {
    // The stall is told by the clock: with an idle bound of 30 s, an error 31 s after the last
    // chunk is Stalled, one after 2 s is Network.
    if (Clock::now() - last_byte >= settings_.download_idle) return failure(FailureKind::Stalled);
    return failure(FailureKind::Network);
  }
  if (response->status != 200) return failure(FailureKind::Network);
  // Catches a body that ended with fewer or more bytes than announced.
  if (total && bundle.size != *total) return failure(FailureKind::Network);
  // Not flushed: a bundle cut by a crash is removed at the next start, and the install reads it
  // again before it unpacks it.
  if (!writer.finish(bundle)) return failure(FailureKind::Other);
  if (on_end) on_end();
  // Set last, after the callback, so that even an exception thrown there removes the file. The
  // descriptor is closed either way.
  owned.keep = true;
  return bundle;
}

UpdaterResult<void> Updater::verify(const Release& release, std::span<const std::uint8_t> bundle) const {
  if (auto checked = minisign::verify(key_, bundle, release.signature, release.version); !checked)
    return std::unexpected(UpdaterFailure{FailureKind::Signature, checked.error(), {}});
  return {};
}

// Works from the digest in `bundle` and reads the file only for a signature over the bytes
// themselves. The answer is thus about the moment the digest was taken, which is why installing
// hashes anew.
UpdaterResult<void> Updater::verify(const Release& release, const BundleFile& bundle) const {
  const auto whole = [&] { return read_whole(bundle.path); };
  if (auto checked = minisign::verify_digest(key_, bundle.blake2b512, whole, release.signature, release.version);
      !checked)
    return std::unexpected(UpdaterFailure{FailureKind::Signature, checked.error(), {}});
  return {};
}

UpdaterResult<void> Updater::install(const Release& release, const BundleFile& bundle, const InstallHook& hook) const {
  // The file is read again: what is unpacked is what is checked now.
  const auto again = hash_file(bundle.path);
  // The install step finds its file by version, not by this path. Requiring the two to agree
  // ensures that the file hashed here is the one unpacked.
  if (!again || bundle.path != bundle_file_path(settings_.install_root, release.version))
    return failure(FailureKind::Other);
  // Checks the fresh digests, not those the caller brought from the download. A bundle that fails
  // is deleted, so trying again needs a new download.
  if (auto verified = verify(release, *again); !verified) {
    ::unlink(bundle.path.c_str());
    return verified;
  }
  // Damaged means the bundle itself is bad; other install faults, such as a full disk, become
  // Other.
  if (auto installed = install_bundle_file(settings_.install_root, release.version, hook); !installed)
    return failure(installed.error().damaged ? FailureKind::Damaged : FailureKind::Other);
  return {};
}

// On success this does not return: the new program replaces this one under the same process id.
// Returning at all means `execv` failed, and the caller is still the old program.
void restart_into(const std::filesystem::path& install_root, const std::vector<std::string>& args) {
  // Goes through the link rather than a version folder, so the path stays the same across installs
  // and resolves to the version linked at this moment.
  const auto program = install_root / kCurrentLink / "bin" / "talvorin";
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `argv` points into the strings of `owned`, so nothing may be added to `owned` after this loop.
  // `execv` needs the closing null to find the end.
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

}  // namespace talvorin::platform::updater
