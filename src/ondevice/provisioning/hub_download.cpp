/*
 * Downloads one model's files over HTTPS into a staging folder and promotes the folder once each
 * file has the size and SHA-256 its table entry names. For each file `resume_point` opens and
 * rehashes what is already staged, then `fetch_file` requests the rest: the calling thread
 * receives and fills chunks, while a writer thread hashes and appends them. The two threads share
 * the `Staging` object, a bounded `ChunkQueue` and an atomic byte count, and the writer's result
 * may be read only after it is joined. Failures come back marked cancelled, fatal or retryable,
 * and nothing here loops over attempts. Redirects are judged one by one against the hub settings.
 */
#include "ondevice/provisioning/hub_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <curl/curl.h>

#include "core/base/hex.hpp"
#include "ondevice/models/hub_settings.hpp"
#include "ondevice/models/model_install.hpp"
#include "vault/open.hpp"

namespace talvorin::ondevice::provisioning {

namespace fs = std::filesystem;
using core::net::client::RedirectAction;
using core::net::client::RedirectAttempt;

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::size_t kMaxRedirectChain = 4;  // URLs requested before a redirect is refused
constexpr std::string_view kHubCannotStart = "The model downloader could not start.";

WorkspaceError write_failed() { return WorkspaceError::vault(std::string(models::kModelWriteFailed)); }
WorkspaceError connection_failed() { return WorkspaceError::model_unavailable(std::string(kConnectionFailed)); }

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // empty when the URL names none
};

// Splits a URL with libcurl's parser, so the settings and the redirect check read URLs alike. No
// flags are passed, so text without a scheme is refused instead of getting a guessed one.
std::optional<UrlParts> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    // libcurl reports an absent part as an error, which becomes none here; that is how a URL
    // without a port ends up with an empty `port`. The returned string is libcurl's to free, hence
    // the copy before `curl_free`.
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return UrlParts{*scheme, *host, part(CURLUPART_PORT).value_or(std::string())};
}

// Ends the hash and returns it in lower-case hex, or an empty string on failure. The context is
// spent afterwards: `fresh_digest` must run before more bytes are fed to it.
std::string finish_digest(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) return {};
  return core::base::lower_hex(std::span(digest, length));
}

// Starts a new SHA-256, allocating the context on first use and reusing it on later restarts.
bool fresh_digest(Staging& staging) {
  if (!staging.digest) staging.digest.reset(EVP_MD_CTX_new());
  return staging.digest && EVP_DigestInit_ex(staging.digest.get(), EVP_sha256(), nullptr) == 1;
}

// A write may take fewer bytes than asked, so this goes on from where the last one stopped. An
// interrupted call is repeated; a result of 0 counts as failure, since repeating it could loop
// without end.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Hashes the first `length` bytes and leaves the file offset after them.
Status hash_prefix(Staging& staging, std::uint64_t length) {
  if (!fresh_digest(staging) || ::lseek(staging.fd, 0, SEEK_SET) != 0) return std::unexpected(write_failed());
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t left = length;
  // Reads at most 1 MiB at a time: a prefix of 2.5 MiB takes at least three reads. Reaching the
  // end of the file early is an error, because the hash would then cover fewer bytes than
  // `written` claims.
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const auto n = ::read(staging.fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(write_failed());
    EVP_DigestUpdate(staging.digest.get(), buffer.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  // The file offset, the hash and `written` now all stand at `length`, which the writer relies on
  // when it appends.
  staging.written = length;
  return {};
}

// Chunks between the receiving thread and the writer; spent buffers go back for reuse, so
// memory stays at about (queued + 2) chunks whatever the file's size.
class ChunkQueue {
 public:
  explicit ChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the writer has ended: nothing more will be written.
  bool push(std::vector<std::uint8_t> chunk) {
    std::unique_lock lock(mutex_);
    // Blocks the receiver while the queue is full, which is what slows the transfer to the disk's
    // speed. The wait also ends when the writer has gone; otherwise a failed write would leave the
    // receiver blocked for good.
    room_.wait(lock, [&] { return full_.size() < capacity_ || writer_ended_; });
    if (writer_ended_) return false;
    full_.push_back(std::move(chunk));
    data_.notify_one();
    return true;
  }
  std::optional<std::vector<std::uint8_t>> pop() {
    std::unique_lock lock(mutex_);
    data_.wait(lock, [&] { return !full_.empty() || closed_; });
    // Closing does not discard queued chunks: none is returned only once the queue is both closed
    // and empty.
    if (full_.empty()) return std::nullopt;
    auto chunk = std::move(full_.front());
    full_.pop_front();
    room_.notify_one();
    return chunk;
  }
  void recycle(std::vector<std::uint8_t> chunk) {
    // `clear` keeps the vector's allocation, so a recycled chunk can be filled again without
    // growing. With the default 8 queued chunks of 1 MiB, about 10 MiB are in use for one file.
    chunk.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(chunk));
  }
  std::vector<std::uint8_t> take_spare(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      auto chunk = std::move(spare_.back());
      spare_.pop_back();
      return chunk;
    }
    std::vector<std::uint8_t> chunk;
    chunk.reserve(capacity);
    return chunk;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    data_.notify_all();
  }
  // Called by the writer on success and on failure alike; from then on `push` refuses chunks.
  void writer_ended() {
    std::lock_guard lock(mutex_);
    writer_ended_ = true;
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable data_;
  std::condition_variable room_;
  std::deque<std::vector<std::uint8_t>> full_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t capacity_;
  bool closed_ = false;
  bool writer_ended_ = false;
};

// What the writer thread leaves behind. The fields have no lock: the receiver reads them only
// after joining the thread.
struct WriterEnd {
  std::optional<WorkspaceError> error;
  std::uint64_t written = 0;
  std::string digest;
};

// Hashes and appends every queued chunk; publishes the count for progress.
void write_staging_file(Staging& staging, ChunkQueue& queue, std::atomic<std::uint64_t>& counter, WriterEnd& end) {
  while (auto chunk = queue.pop()) {
    // The hash is updated before the write, so after a failed write it is ahead of `written` and
    // the object cannot be continued. A later attempt goes by the file's real length and rehashes
    // it in `resume_point`.
    EVP_DigestUpdate(staging.digest.get(), chunk->data(), chunk->size());
    if (!write_all(staging.fd, chunk->data(), chunk->size())) {
      end.error = write_failed();
      queue.writer_ended();
      return;
    }
    staging.written += chunk->size();
    // Published after the write, so progress counts bytes handed to the file and not bytes merely
    // received.
    counter.store(staging.written);
    queue.recycle(std::move(*chunk));
  }
  end.written = staging.written;
  end.digest = finish_digest(staging.digest.get());
  queue.writer_ended();
}

// Calls the progress callback at most once per interval, and always when forced.
class ProgressGate {
 public:
  // Keeps a reference to the callback, which must outlive the gate. There is no lock, so calls
  // must come from one thread; here that is the receiving one.
  ProgressGate(const std::function<void(std::uint64_t)>& report, std::chrono::milliseconds interval)
      : report_(report), interval_(interval) {}
  void operator()(std::uint64_t bytes, bool force = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && last_ && now - *last_ < interval_) return;
    // A forced report also restarts the interval. With 250 ms, an unforced call 100 ms after a
    // forced one is dropped.
    last_ = now;
    if (report_) report_(bytes);
  }

 private:
  const std::function<void(std::uint64_t)>& report_;
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

struct FetchContext {
  const core::net::client::HttpClient& client;
  const HubSettings& hub;
  const DownloadTuning& tuning;
  std::stop_token cancel;
  ProgressGate& progress;
  std::uint64_t done_before;  // the model's bytes of the files before this one
};

// Reads "bytes <first>-..." of a Content-Range header.
std::optional<std::uint64_t> range_start(std::optional<std::string_view> header) {
  // For "bytes 500-999/1000" the digits from index 6 give 500. A missing header, another unit or a
  // first character that is no digit gives none.
  if (!header || !header->starts_with("bytes ")) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = 6;
  if (i >= header->size() || (*header)[i] < '0' || (*header)[i] > '9') return std::nullopt;
  for (; i < header->size() && (*header)[i] >= '0' && (*header)[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>((*header)[i] - '0');
  }
  return value;
}

// Fetches one file from `staging.written` onwards and checks the finished whole. The callbacks
// note their reason in `failure` before returning false, so the checks after the transfer can
// report it in place of a general connection error.
models::DownloadResult fetch_file(FetchContext& context, const std::string& url, Staging& staging,
                                  const models::ModelFile& file) {
  // Copied before the writer starts, because `staging.written` moves as chunks are written while
  // the checks below need the original offset.
  const std::uint64_t resumed_from = staging.written;
  core::net::client::HttpRequest request("GET", url);
  // An open-ended range: with 500 bytes staged, "bytes=500-" asks for everything after them.
  if (resumed_from > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(resumed_from) + "-");

  ChunkQueue queue(context.tuning.queued_chunks);
  std::atomic<std::uint64_t> counter{resumed_from};
  WriterEnd writer_end;
  std::optional<models::DownloadError> failure;
  bool writer_gone = false;
  std::uint64_t received = resumed_from;
  std::vector<std::uint8_t> pending = queue.take_spare(context.tuning.chunk_bytes);
  std::jthread writer([&] { write_staging_file(staging, queue, counter, writer_end); });

  const auto start = [&](long status, const std::vector<core::net::client::Header>& headers) {
    if (status == 200 && resumed_from > 0) {
      // The server sent the whole file: start it again. The writer has not touched it yet.
      if (auto fresh = restart_staging(staging); !fresh) {
        // `restart_staging` can run here without a lock because the writer touches `staging` only
        // after taking a chunk or seeing the queue closed, and both come later, through the
        // queue's mutex.
        failure = models::DownloadError::fatal(fresh.error());
        return false;
      }
      received = 0;
      counter.store(0);
      // Forced, so that the shown count falls back at once when the staged bytes are dropped.
      context.progress(context.done_before, true);
      return true;
    }
    if (status == 200 && resumed_from == 0) return true;
    if (status == 206 && resumed_from > 0) {
      std::optional<std::string_view> content_range;
      for (const auto& [name, value] : headers) {
        // Only a lower-case name matches.
        if (name == "content-range") content_range = value;
      }
      // A part starting anywhere else would be appended at the wrong offset. A missing or
      // unreadable header gives none, which never equals the offset, so it is refused too.
      if (range_start(content_range) == resumed_from) return true;
      failure = models::DownloadError::retryable(connection_failed());
      return false;
    }
    failure = models::DownloadError::retryable(WorkspaceError::model_unavailable(server_status_message(status)));
    return false;
  };
  // Hands the filled buffer to the writer and takes an empty one. False means that the writer has
  // ended, after which `pending` must not be pushed again.
  const auto flush = [&] {
    if (pending.empty()) return true;
    if (!queue.push(std::move(pending))) {
      writer_gone = true;
      return false;
    }
    pending = queue.take_spare(context.tuning.chunk_bytes);
    return true;
  };
  const auto sink = [&](std::span<const std::uint8_t> piece) {
    if (context.cancel.stop_requested()) return false;
    // Counted before anything is copied: with a size of 1,000 and 900 received, a piece of 200
    // makes 1,100 and none of it is queued.
    received += piece.size();
    if (received > file.size) {
      failure = models::DownloadError::retryable(WorkspaceError::model_unavailable(std::string(kLargerThanExpected)));
      return false;
    }
    while (!piece.empty()) {
      // Pieces come in any size and are cut to fill chunks exactly. With 1 MiB chunks and 900 KiB
      // pending, a piece of 512 KiB gives 124 KiB to this chunk, which is flushed, and 388 KiB to
      // the next.
      const std::size_t room = context.tuning.chunk_bytes - pending.size();
      const std::size_t take = std::min(room, piece.size());
      pending.insert(pending.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (pending.size() == context.tuning.chunk_bytes && !flush()) return false;
    }
    context.progress(context.done_before + counter.load());
    return true;
  };

  auto response = context.client.send(request, start, sink);
  // Bytes that arrived before a cut stay staged for the next attempt to resume from.
  if (!writer_gone) flush();
  // Closing must follow the last flush and precede the join: the writer ends only when the queue
  // is closed and drained.
  queue.close();
  writer.join();

  // The order of these checks picks the reason reported. A cancel or a refusal by a callback also
  // cuts the transfer, so both are looked at before the general connection error.
  if (context.cancel.stop_requested()) return std::unexpected(models::DownloadError::cancelled());
  if (failure) return std::unexpected(*failure);
  if (writer_end.error) return std::unexpected(models::DownloadError::fatal(*writer_end.error));
  if (!response || writer_gone) return std::unexpected(models::DownloadError::retryable(connection_failed()));
  // An empty body never reached the start check.
  const long status = response->status;
  // With no body bytes the status is judged here instead: an empty 404 gives the message with
  // "HTTP 404", and an unfollowed redirect counts as a connection failure. An empty 200 to a fresh
  // request, or 206 to a resumed one, goes on to the size check.
  if (received == resumed_from && !(status == 200 && resumed_from == 0) && !(status == 206 && resumed_from > 0)) {
    if (status >= 300 && status < 400) return std::unexpected(models::DownloadError::retryable(connection_failed()));
    return std::unexpected(
        models::DownloadError::retryable(WorkspaceError::model_unavailable(server_status_message(status))));
  }
  // A transfer that ended early fails here and keeps its staged bytes, so another attempt can
  // continue from them.
  if (writer_end.written != file.size) return std::unexpected(models::DownloadError::retryable(connection_failed()));
  // The digest covers the resumed part as well, since `hash_prefix` fed those bytes to the same
  // context.
  if (writer_end.digest != file.sha256)
    return std::unexpected(
        models::DownloadError::retryable(WorkspaceError::model_unavailable(std::string(kDidNotVerify))));
  return {};
}

models::DownloadResult download_files(const core::net::client::HttpClient& client, const HubSettings& hub,
                                      const DownloadTuning& tuning, const fs::path& models,
                                      const models::ModelManifest& entry, std::stop_token cancel,
                                      const std::function<void(std::uint64_t)>& on_bytes) {
  const auto staging_folder = models::model_partial_dir(models, entry);
  ProgressGate progress(on_bytes, tuning.progress_interval);
  // `done` starts from the bytes already on disk. Each file's staged share is taken out before the
  // file is handled, then its full size is added. Starting at 150 with 50 of a 300-byte file
  // staged, `done` falls to 100, progress shows 150, and the finished file brings it to 400.
  std::uint64_t done = models::model_bytes_on_disk(models, entry);
  progress(done, true);
  for (const auto& [source, file] : entry.files()) {
    if (cancel.stop_requested()) return std::unexpected(models::DownloadError::cancelled());
    const auto staged = staging_folder / file->path;
    std::error_code ec;
    const auto length = fs::file_size(staged, ec);
    const std::uint64_t counted = ec ? 0 : std::min<std::uint64_t>(length, file->size);
    auto point = resume_point(staged, *file);
    if (!point) return std::unexpected(models::DownloadError::retryable(point.error()));
    // Held at zero, because an unsigned subtraction below it would wrap to a huge count.
    done = done > counted ? done - counted : 0;
    // None means that the staged file is already complete and verified, so no request is made.
    if (!point->has_value()) {
      done += file->size;
      progress(done, true);
      continue;
    }
    Staging& staging = **point;
    FetchContext context{client, hub, tuning, cancel, progress, done};
    progress(done + staging.written, true);
    auto fetched = fetch_file(context, model_file_url(hub.base_url, *source, *file), staging, *file);
    if (!fetched) {
      // A file that failed its digest has nothing worth resuming and is deleted; after other
      // failures it stays for the next attempt. The case is recognised by its message, so
      // `fetch_file` and this test must keep using the same constant.
      if (fetched.error().error.message() == kDidNotVerify) {
        std::error_code ignored;
        fs::remove(staged, ignored);
      }
      return fetched;
    }
    done += file->size;
    progress(done, true);
  }
  // Reached only when every file has passed its checks, so a partly fetched model is not promoted.
  if (auto promoted = models::promote(models, entry); !promoted) {
    return std::unexpected(models::DownloadError::retryable(promoted.error()));
  }
  return {};
}

}  // namespace

std::string server_status_message(long status) {
  return "On-device models couldn't be downloaded. The server returned HTTP " + std::to_string(status) + ".";
}

Result<HubSettings> hub_settings_from_build() {
  // The environment replaces these values only in builds with overrides enabled, and an unset or
  // empty variable changes nothing. Trailing slashes are then removed because `model_file_url`
  // adds its own.
  std::string base(models::hub::kBaseUrl);
  std::string ca_file(models::hub::kCaFile);
  if constexpr (models::hub::kEnvironmentOverrides) {
    if (const char* url = std::getenv("TALVORIN_MODEL_HUB_URL"); url != nullptr && *url != '\0') base = url;
    if (const char* ca = std::getenv("TALVORIN_MODEL_HUB_CA_FILE"); ca != nullptr && *ca != '\0') ca_file = ca;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto parts = parse_url(base);
  if (!parts || parts->scheme != "https") {
    return std::unexpected(WorkspaceError::internal(std::string(kHubCannotStart)));
  }
  HubSettings hub;
  hub.base_url = base;
  std::string_view hosts = models::hub::kContentHosts;
  while (!hosts.empty()) {
    const auto end = hosts.find(';');
    // Empty entries are skipped: "a;;b" gives a and b. The last entry has no separator, so `end`
    // is `npos` and `substr` takes the rest.
    if (end != 0) hub.content_hosts.emplace_back(hosts.substr(0, end));
    if (end == std::string_view::npos) break;
    hosts.remove_prefix(end + 1);
  }
  if (!ca_file.empty()) {
    // The client's anchors replace the system store, so the extra one joins the system's own.
    auto extra = read_text(ca_file.c_str());
    // A configured file that cannot be read is an error, whereas a missing system bundle only
    // leaves the extra anchors by themselves.
    if (!extra) return std::unexpected(WorkspaceError::internal(std::string(kHubCannotStart)));
    std::string anchors = read_text(kSystemBundle).value_or(std::string());
    // Without the line break, the bundle's last PEM line and the first of the extra file would run
    // together.
    if (!anchors.empty() && anchors.back() != '\n') anchors.push_back('\n');
    hub.trust_anchors_pem = anchors + *extra;
  }
  return hub;
}

std::string model_file_url(std::string_view base_url, const models::ModelSource& source,
                           const models::ModelFile& file) {
  std::string url(base_url);
  url += '/';
  url += source.repository;
  url += "/resolve/";
  url += source.revision;
  url += '/';
  url += file.path;
  return url;
}

RedirectAction redirect_decision(const HubSettings& hub, const RedirectAttempt& attempt) {
  // With `followed` at 3 the sum is 4 and the target is examined; at 4 it is 5 and the redirect
  // stops.
  if (attempt.followed + 1 > kMaxRedirectChain) return RedirectAction::Stop;
  const auto target = parse_url(attempt.to);
  const auto own = parse_url(hub.base_url);
  if (!target || !own || target->scheme != "https") return RedirectAction::Stop;
  // Host and port must both match the hub's own, so a hub on port 8443 may redirect to itself
  // there. A content host must name no port or 443.
  if (target->host == own->host && target->port == own->port) return RedirectAction::Follow;
  const bool content_host = std::ranges::find(hub.content_hosts, target->host) != hub.content_hosts.end();
  if (content_host && (target->port.empty() || target->port == "443")) return RedirectAction::Follow;
  return RedirectAction::Stop;
}

// The source's descriptor becomes -1, so its destructor does not close the file that the new
// object now owns.
Staging::Staging(Staging&& other) noexcept
    : fd(std::exchange(other.fd, -1)), written(other.written), digest(std::move(other.digest)) {}

Staging::~Staging() {
  if (fd >= 0) ::close(fd);
}

Result<std::optional<Staging>> resume_point(const fs::path& staged, const models::ModelFile& file) {
  TRY_VOID(vault::ensure_private_dir(staged.parent_path()));
  Staging staging;
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Creating exclusively and then opening without `O_CREAT` separates a new file from an existing
  // one. `O_NOFOLLOW` makes the second open fail on a symbolic link, and `O_NONBLOCK` keeps it
  // from waiting on a special file, which the type check then refuses.
  staging.fd = ::open(staged.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (staging.fd < 0 && errno == EEXIST) staging.fd = ::open(staged.c_str(), kFlags);
  if (staging.fd < 0) return std::unexpected(write_failed());
  struct stat info {};
  // The checks use the open descriptor and not the path, so they describe the very file that will
  // be written. A second hard link is refused because truncating or appending would change the
  // file under its other name too.
  if (::fstat(staging.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      ::fchmod(staging.fd, 0600) != 0) {
    return std::unexpected(write_failed());
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  // For a size of 1,000: 400 staged bytes are rehashed and resumed, 1,000 are rehashed and
  // accepted if the digest matches, and 0, 1,200 or a wrong digest lead to a restart from nothing.
  if (length >= 1 && length < file.size) {
    TRY_VOID(hash_prefix(staging, length));
    return std::optional<Staging>(std::move(staging));
  }
  if (length == file.size) {
    TRY_VOID(hash_prefix(staging, length));
    if (finish_digest(staging.digest.get()) == file.sha256) return std::optional<Staging>();
  }
  TRY_VOID(restart_staging(staging));
  return std::optional<Staging>(std::move(staging));
}

Status restart_staging(Staging& staging) {
  // File length, offset and hash are reset together, since the writer needs all three to agree. On
  // failure the descriptor is closed and set to -1, so the object must not be used further.
  if (::ftruncate(staging.fd, 0) != 0 || ::lseek(staging.fd, 0, SEEK_SET) != 0 || !fresh_digest(staging)) {
    ::close(std::exchange(staging.fd, -1));
    return std::unexpected(write_failed());
  }
  staging.written = 0;
  return {};
}

models::DownloadResult HubDownloader::download(const fs::path& models, const models::ModelManifest& entry,
                                               std::stop_token cancel,
                                               const std::function<void(std::uint64_t)>& on_bytes) {
  // Refused as fatal before a client is built or the folder is touched.
  if (!entry.pinned()) {
    return std::unexpected(
        models::DownloadError::fatal(WorkspaceError::model_unavailable(models::unpinned_refusal(entry))));
  }
  core::net::client::HttpClientOptions options;
  // The callback holds its own copy of the settings, and each call builds its own client, so
  // concurrent downloads share no changing state here.
  options.redirect = [hub = hub_](const RedirectAttempt& attempt) { return redirect_decision(hub, attempt); };
  options.connect_timeout = tuning_.connect_timeout;
  options.read_timeout = tuning_.read_timeout;
  options.trust_anchors_pem = hub_.trust_anchors_pem;
  options.cancel = cancel;
  options.receive_buffer_bytes = 512 * 1024;
  auto client = core::net::client::build_http_client(std::move(options));
  if (!client) {
    return std::unexpected(models::DownloadError::fatal(WorkspaceError::internal(std::string(kHubCannotStart))));
  }
  return download_files(*client, hub_, tuning_, models, entry, cancel, on_bytes);
}

models::DownloaderFactory hub_downloader_factory(DownloadTuning tuning) {
  // The settings are read when the factory is called, not when it is made, so a bad one appears as
  // the factory's error.
  return [tuning]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    auto hub = TRY(hub_settings_from_build());
    return std::make_shared<HubDownloader>(std::move(hub), tuning);
  };
}

models::DownloaderFactory hub_downloader_factory(HubSettings hub, DownloadTuning tuning) {
  // The captured settings are copied into each downloader, so the factory can be called
  // repeatedly.
  return [hub = std::move(hub), tuning]() -> Result<std::shared_ptr<models::ModelDownloader>> {
    return std::make_shared<HubDownloader>(hub, tuning);
  };
}

}  // namespace talvorin::ondevice::provisioning
