// Exporting a session's stored audio as M4A: the stored stream checked against its description,
// staged privately, remuxed by the real worker, checked and published without overwriting.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ondevice/client_audio_export/client_audio_export.hpp"
#include "ondevice/document/document_test_support.hpp"

namespace talvorin::ondevice::client_audio_export {
namespace {

using namespace document::testing;
using Bytes = std::vector<std::uint8_t>;

// Exports three seconds of encoded tone through remux and checks the published file, the errors
// and what is left on disk. SetUp encodes the tone with ffmpeg and derives a description that fits
// it; a test then varies the description, stream, worker or destination and calls export_to, which
// hands the stream over through MemoryReader. The executable comes from resolve_, which points at
// the real worker until a test replaces it. The last test calls validate_m4a directly on files it
// makes itself.
class MemoryReader final : public core::audio::MediaSource {
 public:
  explicit MemoryReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, core::audio::ReadError> read(std::span<std::uint8_t> buffer) override {
    // at_ never passes the end, since seek refuses larger offsets, so the subtraction cannot wrap.
    // At the end n is 0, which reports end of stream and not an error.
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<long>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }
  std::expected<std::uint64_t, core::audio::ReadError> seek(core::audio::SeekFrom from, std::int64_t offset) override {
    // Only offsets from the start are served. An offset equal to the size is allowed and leaves
    // nothing to read.
    if (from != core::audio::SeekFrom::Start || offset < 0 || static_cast<std::uint64_t>(offset) > bytes_.size()) {
      return std::unexpected(
          core::audio::ReadError{core::audio::ReadErrorKind::InvalidInput, "seek outside the stream", {}});
    }
    at_ = static_cast<std::size_t>(offset);
    return at_;
  }
  bool is_seekable() const override { return true; }
  std::optional<std::uint64_t> byte_len() const override { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Offsets of ADTS frames 0, 64, 128, ... as little-endian 32-bit values, and the frame count.
std::pair<Bytes, std::uint64_t> seek_index_of(const Bytes& stream) {
  // Expects well-formed ADTS from the first byte, since no sync word is checked. An offset of
  // 0x1234 is stored as 34 12 00 00.
  Bytes index;
  std::uint64_t frames = 0;
  for (std::size_t at = 0; at + 7 <= stream.size(); ++frames) {
    if (frames % 64 == 0)
      for (int shift = 0; shift < 32; shift += 8) index.push_back(static_cast<std::uint8_t>(at >> shift));
    // The 13-bit frame length, header included, spans three header bytes: for 40 0C 9F it is 0 +
    // (12 << 3) + 4 = 100, so the next frame starts 100 bytes on.
    at += (std::size_t{stream[at + 3] & 0x03u} << 11) | (std::size_t{stream[at + 4]} << 3) | (stream[at + 5] >> 5);
  }
  return {index, frames};
}

class ClientAudioExport : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto aac = folder_ / "session.aac";
    // Starts as a failure, so a status that is never filled in cannot pass for success.
    int status = -1;
    command_output(
        "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 -ar 48000 -ac 1 -c:a aac "
        "-b:a 64k -f adts " +
            quoted(aac),
        &status);
    ASSERT_EQ(status, 0);
    stream_ = read_file(aac);
    auto [index, frames] = seek_index_of(stream_);
    // Each ADTS frame holds 1,024 samples, and the first 1,024 are encoder priming that the
    // description leaves out. With 142 frames that gives 145,408 - 1,024 = 144,384.
    stored_ = {stream_.size(), frames * 1024 - 1024, 48'000, 1'024, index};
    std::filesystem::create_directory(folder_ / "export");
  }

  Status export_to(const std::filesystem::path& destination, const StoredAudioDescription& stored, Bytes stream,
                   std::stop_token stop = {}) {
    // A new reader for each call, so a second export reads from the first byte again.
    MemoryReader reader(std::move(stream));
    return remux(resolve_, reader, stored, destination, stop);
  }

  bool staging_left() const {
    // Looks only at the top level of the export folder, which SetUp has to create first because
    // the iterator throws on a missing one.
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "export"))
      if (entry.path().filename().string().starts_with(".talvorin")) return true;
    return false;
  }

  TempFolder folder_;
  Bytes stream_;
  StoredAudioDescription stored_;
  ResolveExecutable resolve_ = [] { return Result<std::filesystem::path>(real_worker().program); };
};

TEST_F(ClientAudioExport, WritesTheSessionAsM4aWithoutThePriming) {
  const auto destination = folder_ / "export" / "Session 1.m4a";
  auto result = export_to(destination, stored_, stream_);
  ASSERT_TRUE(result) << result.error().message();
  const std::string probe =
      command_output("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + quoted(destination));
  // ffprobe prints six decimals and a newline. 144,384 frames give 3.008000; with the priming left
  // in, the file would last 1,024 / 48,000 = 0.021333 seconds longer and the texts would differ.
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.6f\n", static_cast<double>(stored_.frames) / 48'000.0);
  EXPECT_EQ(probe, expected);
  EXPECT_TRUE(validate_m4a(destination));
  EXPECT_FALSE(staging_left());

  // Never over an existing file.
  const Bytes before = read_file(destination);
  EXPECT_FALSE(export_to(destination, stored_, stream_));
  EXPECT_EQ(read_file(destination), before);
  EXPECT_FALSE(staging_left());
}

TEST_F(ClientAudioExport, RefusesStoredAudioThatDoesNotMatchItsDescription) {
  const auto destination = folder_ / "export" / "out.m4a";
  struct Case {
    const char* name;
    StoredAudioDescription stored;
    Bytes stream;
  };
  // Changes a copy, so each row differs from the valid description in one field and stored_ stays
  // intact for the later rows.
  auto with = [&](auto change) {
    StoredAudioDescription s = stored_;
    change(s);
    return s;
  };
  Bytes longer = stream_;
  longer.push_back(0);
  Bytes shorter(stream_.begin(), stream_.end() - 1);
  // The numeric limits are tested one past the edge: 2.5 hours at 48 kHz is 9,000 x 48,000 =
  // 432,000,000 frames, and 2 GiB is 2,147,483,648 bytes. The last index byte is the high byte of
  // the final offset, so flipping its lowest bit moves that offset by 16,777,216.
  const Case cases[] = {
      {"44.1 kHz", with([](auto& s) { s.sample_rate = 44'100; }), stream_},
      {"no frames", with([](auto& s) { s.frames = 0; }), stream_},
      {"frames past 2.5 hours", with([](auto& s) { s.frames = 432'000'001; }), stream_},
      {"no bytes", with([](auto& s) { s.byte_length = 0; }), stream_},
      {"over 2 GiB", with([](auto& s) { s.byte_length = 2'147'483'649ull; }), stream_},
      {"a delay past 2.5 hours", with([](auto& s) { s.encoder_delay_frames = 432'000'001; }), stream_},
      {"a stream one byte longer", stored_, longer},
      {"a stream one byte shorter", stored_, shorter},
      {"a seek index differing by a byte", with([](auto& s) { s.seek_index.back() ^= 1; }), stream_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = export_to(destination, c.stored, c.stream);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), WorkspaceError::audio_unreadable());
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_FALSE(staging_left());
  }
  // A destination that cannot be written gives the general export sentence, not the
  // unreadable-audio error of the cases above.
  auto missing = export_to(folder_ / "no-such-folder" / "out.m4a", stored_, stream_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "The session audio could not be exported. Try again.");

  const WorkspaceError unavailable =
      WorkspaceError::model_unavailable("The speech engine is missing from this build of Talvorin.");
  // The resolver's own error has to come back unchanged, so the user learns that the engine is
  // missing and not that the export failed.
  resolve_ = [&] { return Result<std::filesystem::path>(std::unexpected(unavailable)); };
  EXPECT_EQ(export_to(destination, stored_, stream_).error(), unavailable);
}

TEST_F(ClientAudioExport, CancellingWhileTheWorkerRunsRemovesEverything) {
  StandInMode mode("silent", folder_ / "record");
  resolve_ = [] { return Result<std::filesystem::path>(stand_in().program); };
  std::stop_source source;
  std::jthread canceller([&] {
    if (wait_for_record(folder_ / "record")) source.request_stop();
  });
  auto result = export_to(folder_ / "export" / "out.m4a", stored_, stream_, source.get_token());
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WorkspaceError::cancelled("The client export was cancelled."));
  EXPECT_FALSE(staging_left());
  EXPECT_TRUE(process_gone((*wait_for_record(folder_ / "record"))["pid"].get<pid_t>()));
}

TEST_F(ClientAudioExport, TheM4aCheckAcceptsOnlyMono48kAac) {
  struct Case {
    const char* name;
    std::string ffmpeg;  // empty: the file is made otherwise
    bool accepted;
  };
  const Case cases[] = {
      {"mono 48 kHz AAC", "-ar 48000 -ac 1 -c:a aac", true},
      {"stereo", "-ar 48000 -ac 2 -c:a aac", false},
      {"44.1 kHz", "-ar 44100 -ac 1 -c:a aac", false},
      {"not AAC", "-ar 48000 -ac 1 -c:a alac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = folder_ / (std::string(c.name) + ".m4a");
    int status = -1;
    command_output("ffmpeg -loglevel error -y -f lavfi -i sine=duration=1 " + c.ffmpeg + " " + quoted(file), &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(validate_m4a(file).has_value(), c.accepted);
  }
  const auto empty = folder_ / "empty.m4a";
  std::ofstream(empty).close();
  EXPECT_FALSE(validate_m4a(empty));
  const auto link = folder_ / "link.m4a";
  // The target name must match the first row's name plus ".m4a". That file was accepted above, so
  // the refusal here is due to the link; a renamed row would leave a dangling link and prove
  // nothing.
  std::filesystem::create_symlink(folder_ / "mono 48 kHz AAC.m4a", link);
  EXPECT_FALSE(validate_m4a(link));
}

}  // namespace
}  // namespace talvorin::ondevice::client_audio_export
