/*
 * Turns a stored AAC stream into a published M4A. remux() checks the description, copies the
 * stream into a staging folder, has a worker child write the M4A beside that copy, decodes the
 * start of the result and copies it to the destination. The length and seek index are verified
 * before the worker is started, so it only gets bytes that match the description. The steps share
 * the staged paths and the stop token, and the first error ends the run. The staging folder
 * belongs to remux()'s stack frame and goes on each return.
 */
#include "ondevice/client_audio_export/client_audio_export.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/secret/secret_bytes.hpp"
#include "core/audio/seek_index.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace talvorin::ondevice::client_audio_export {
namespace {

// At 48,000 frames a second this is 9,000 seconds, or two and a half hours.
constexpr std::uint64_t kMaxFrames = 432'000'000;
// Caps the stored stream in within_bounds() and the finished M4A in validate_m4a().
constexpr std::uint64_t kMaxBytes = 2'147'483'648ull;
constexpr std::size_t kPiece = 65'536;

WorkspaceError failed() { return WorkspaceError::internal("The session audio could not be exported. Try again."); }
WorkspaceError cancelled() { return WorkspaceError::cancelled("The client export was cancelled."); }

Status check_cancel(const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(cancelled());
  return {};
}

// Owns one descriptor. A negative value means none, so the result of a failed open can be wrapped
// directly and tested through get().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up the descriptor before closing it, so the destructor cannot close the same number
  // again even when close() reports an error. Used after writing, because close() can still report
  // a write failure.
  bool close_checked() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than offered, so the loop goes on with the rest. EINTR means
// nothing was taken and the same bytes are offered again.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The private staging folder; removed with everything in it, whatever the outcome.
class StagingFolder {
 public:
  // Needs a destination with both a folder and a file name; a bare "a.m4a" is refused. The folder
  // must exist, as canonical() fails otherwise.
  static std::optional<StagingFolder> create(const std::filesystem::path& destination) {
    std::error_code error;
    if (!destination.has_parent_path() || !destination.has_filename()) return std::nullopt;
    const auto folder = std::filesystem::canonical(destination.parent_path(), error);
    if (error) return std::nullopt;
    std::string pattern = (folder / ".talvorin-audio-export-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) return std::nullopt;  // mode 0700
    return StagingFolder(pattern);
  }
  // Empties the source's path, which its destructor takes as nothing to remove; otherwise the
  // moved-from object would delete the folder still in use.
  StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

bool within_bounds(const StoredAudioDescription& stored) {
  return stored.sample_rate == 48'000 && stored.frames >= 1 && stored.frames <= kMaxFrames && stored.byte_length >= 1 &&
         stored.byte_length <= kMaxBytes && stored.encoder_delay_frames <= kMaxFrames;
}

// Copies the stored stream into `input`, checking its length and rebuilding its seek index.
Status stage_stream(core::audio::MediaSource& reader, const StoredAudioDescription& stored,
                    const std::filesystem::path& input, const std::stop_token& stop) {
  // O_EXCL makes the open fail if the name already exists, so the copy always starts as a new,
  // empty file.
  Fd file(::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0 || !reader.seek(core::audio::SeekFrom::Start, 0)) return std::unexpected(failed());
  core::secret::SecretBytes buffer(kPiece);
  core::audio::index::SeekIndexBuilder index;
  std::uint64_t total = 0;
  for (;;) {
    TRY_VOID(check_cancel(stop));
    auto got = reader.read(buffer.span());
    if (!got) return std::unexpected(failed());
    if (*got == 0) break;
    if (__builtin_add_overflow(total, *got, &total)) return std::unexpected(failed());
    // Checked before the write, so the staged file never grows past the described length. With
    // 100,000 bytes described and 65,536 read, the next read may add at most 34,464.
    if (total > stored.byte_length) return std::unexpected(WorkspaceError::audio_unreadable());
    const auto piece = buffer.span().first(*got);
    TRY_VOID(index.push(piece));
    if (!write_all(file.get(), piece)) return std::unexpected(failed());
  }
  if (total != stored.byte_length) return std::unexpected(WorkspaceError::audio_unreadable());
  auto rebuilt = TRY(index.finish_recovered());
  // The right length alone does not prove the right content: the index rebuilt from the copied
  // bytes must also equal the stored one.
  if (rebuilt != stored.seek_index) return std::unexpected(WorkspaceError::audio_unreadable());
  // Cuts the copy to the length the index builder reports as complete, then flushes and closes it
  // before the worker opens it by path.
  if (::ftruncate(file.get(), static_cast<off_t>(index.complete_bytes())) != 0 || ::fsync(file.get()) != 0 ||
      !file.close_checked()) {
    return std::unexpected(failed());
  }
  return {};
}

// Writes the destination through a private temporary file in its folder, synced, then moved
// into place without replacing anything there.
Status publish(const std::filesystem::path& source, const std::filesystem::path& destination,
               const std::stop_token& stop) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(failed());
  std::error_code error;
  const auto folder = std::filesystem::canonical(destination.parent_path(), error);
  if (error) return std::unexpected(failed());
  // The temporary file sits in the destination's own folder because a rename cannot cross file
  // systems.
  std::string temp = (folder / ".talvorin-export-XXXXXX").string();
  Fd out(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
  if (out.get() < 0) return std::unexpected(failed());
  // For errors before the rename only; after it the temporary name no longer exists.
  const auto give_up = [&](WorkspaceError e) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  core::secret::SecretBytes buffer(kPiece);
  for (;;) {
    if (stop.stop_requested()) return give_up(cancelled());
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(failed());
    if (n == 0) break;
    if (!write_all(out.get(), buffer.span().first(static_cast<std::size_t>(n)))) return give_up(failed());
  }
  // The data is flushed before the final name appears, so that name does not come to stand for
  // content still waiting to be written.
  if (::fsync(out.get()) != 0 || !out.close_checked()) return give_up(failed());
  const auto target = folder / destination.filename();
  // The kernel tests for an existing target and moves the file in one step, so a file created
  // there meanwhile is kept and the export fails.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) return give_up(failed());
  Fd placed(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  // Flushing the file does not cover its new directory entry, so the folder is flushed too.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (placed.get() < 0 || ::fsync(placed.get()) != 0 || dir.get() < 0 || ::fsync(dir.get()) != 0) {
    return std::unexpected(failed());
  }
  return {};
}

// FFmpeg's free functions take the address of a pointer in order to null it; this deleter and the
// three below pass their own by-value copy.
struct InputFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Reads the sequence length from the lead byte, then requires that many continuation bytes. For C3
// A9, C3 gives one extra byte, A9 matches the 10xxxxxx pattern, and i moves on by two.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t extra = c < 0x80             ? 0
                              : (c & 0xE0) == 0xC0 ? 1
                              : (c & 0xF0) == 0xE0 ? 2
                              : (c & 0xF8) == 0xF0 ? 3
                                                   : 4;
    // Four marks a byte that cannot lead a sequence. The second test catches a sequence cut off by
    // the end: a final C3 leaves 1 byte, which is not more than the 1 extra it needs.
    if (extra == 4 || text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

Status validate_m4a(const std::filesystem::path& path) {
  struct stat info;
  // lstat() does not follow a link, so a link fails the regular-file test.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 1 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxBytes) {
    return std::unexpected(failed());
  }
  AVFormatContext* raw = nullptr;
  const AVInputFormat* mp4 = av_find_input_format("m4a");
  if (avformat_open_input(&raw, path.c_str(), mp4, nullptr) < 0) return std::unexpected(failed());
  std::unique_ptr<AVFormatContext, InputFree> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return std::unexpected(failed());
  const AVCodec* codec = nullptr;
  const int track = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (track < 0 || !codec || input->streams[track]->codecpar->codec_id != AV_CODEC_ID_AAC) {
    return std::unexpected(failed());
  }
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), input->streams[track]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return std::unexpected(failed());
  }
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  // Tries at most 64 packets, those of other streams included. The decoder may take several
  // packets before it gives a frame; the first frame with samples decides the result, and the rest
  // of the file is not decoded.
  for (int read = 0; read < 64 && av_read_frame(input.get(), packet.get()) >= 0; ++read) {
    const bool ours = packet->stream_index == track;
    if (ours && avcodec_send_packet(decoder.get(), packet.get()) < 0) return std::unexpected(failed());
    // av_read_frame() does not release the previous payload, so it is dropped here for packets of
    // other streams as well.
    av_packet_unref(packet.get());
    if (!ours) continue;
    if (avcodec_receive_frame(decoder.get(), frame.get()) == 0 && frame->nb_samples > 0) {
      if (frame->sample_rate == 48'000 && frame->ch_layout.nb_channels == 1) return {};
      return std::unexpected(failed());
    }
  }
  return std::unexpected(failed());
}

Status remux(const ResolveExecutable& resolve_executable, core::audio::MediaSource& reader,
             const StoredAudioDescription& stored, const std::filesystem::path& destination, std::stop_token stop) {
  // Runs before the other checks, so a missing worker is reported ahead of a bad description.
  const std::filesystem::path program = TRY(resolve_executable());
  if (!within_bounds(stored)) return std::unexpected(WorkspaceError::audio_unreadable());
  TRY_VOID(check_cancel(stop));
  auto staging = StagingFolder::create(destination);
  if (!staging) return std::unexpected(failed());
  const auto input = staging->path() / "input.aac";
  const auto output = staging->path() / "output.m4a";
  TRY_VOID(stage_stream(reader, stored, input, stop));
  // Linux paths may hold arbitrary bytes, but the request carries them as text.
  if (!is_valid_utf8(input.string()) || !is_valid_utf8(output.string())) return std::unexpected(failed());

  const document::DocumentCommand command{program, {}};
  const worker_codec::request::RemuxAudio request{input.string(), output.string(), stored.frames,
                                                  stored.encoder_delay_frames};
  TRY_VOID(document::remux_with_command(command, request, stop));
  TRY_VOID(check_cancel(stop));
  TRY_VOID(validate_m4a(output));
  auto published = publish(output, destination, stop);
  // A publish that fails once a stop is requested counts as cancelled, whatever the failure was.
  // One that succeeded stays a success even if the stop came late.
  if (!published && stop.stop_requested()) return std::unexpected(cancelled());
  return published;
}

}  // namespace talvorin::ondevice::client_audio_export
