// The document worker's remux of stored AAC into M4A, on AAC made by the real FFmpeg and
// checked back with ffprobe.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "audio_helpers.hpp"
#include "document_process.hpp"

namespace speech::documents {
namespace {

using namespace speech::testing;
using nlohmann::json;

// Encodes a fresh two-second tone into its own folder before a test and counts what the encoder
// really wrote. The tests then change single fields of a request that is complete as it stands.
class StoredAudioRemux : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = folder_ / "input.aac";
    // Starts as a failure, so a status that was not filled in cannot pass for success.
    int status = -1;
    command_output(
        "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=2 -ar 48000 -ac 1 "
        "-c:a aac -b:a 64k -f adts " +
            quoted(input_),
        &status);
    ASSERT_EQ(status, 0);
    std::ifstream in(input_, std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long packets = count_adts_frames(stream);
    ASSERT_GT(packets, 0);
    // An AAC packet here holds 1024 samples, and the total includes the encoder's priming. With 95
    // packets, for example, it is 97,280, and the default `frames` is 97,280 - 1024 = 96,256.
    samples_ = static_cast<std::uint64_t>(packets) * 1024;
  }

  DocumentRun remux(json fields) {
    json header = {{"inputPath", input_.string()},
                   {"outputPath", (folder_ / "output.m4a").string()},
                   {"frames", samples_ - kDelay},
                   {"encoderDelayFrames", kDelay}};
    // Fields given by the test replace the defaults of the same name and the rest stay, so a case
    // names just what it changes.
    header.update(fields);
    return run_document(request("audio-export", "remuxAudio", header));
  }

  static constexpr std::uint64_t kDelay = 1024;
  TempFolder folder_;
  std::filesystem::path input_;
  std::uint64_t samples_ = 0;
};

TEST_F(StoredAudioRemux, KeepsExactlyTheRecordedSamplesAfterThePriming) {
  // The first length uses up the whole recording. The second ends inside a packet: 1024 + 48,000 =
  // 49,024 samples are 47.875 packets, so dropping whole packets could not give the exact length.
  for (std::uint64_t frames : {samples_ - kDelay, std::uint64_t{48000}}) {
    SCOPED_TRACE(frames);
    // A name for each length, because an output that already exists is refused.
    const auto output = folder_ / ("out-" + std::to_string(frames) + ".m4a");
    DocumentRun run = remux({{"frames", frames}, {"outputPath", output.string()}});
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].header, (json{{"id", "audio-export"}, {"protocolVersion", 30}, {"type", "audioRemuxed"}}));
    const std::string probe = command_output(
        "ffprobe -v error -show_entries format=format_name,duration:stream=codec_name,sample_rate,channels,duration_ts "
        "-of default=noprint_wrappers=1 " +
        quoted(output));
    char expected[64];
    std::snprintf(expected, sizeof expected, "duration=%.6f", static_cast<double>(frames) / 48000.0);
    EXPECT_NE(probe.find(expected), std::string::npos) << probe;
    // The closing line break keeps a longer number from matching: without it, 48000 would also be
    // found in 480001.
    EXPECT_NE(probe.find("duration_ts=" + std::to_string(frames) + "\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("mp4"), std::string::npos) << probe;
    struct stat info;
    ASSERT_EQ(::stat(output.c_str(), &info), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(StoredAudioRemux, RefusesRequestsItCannotServe) {
  write_file(folder_ / "exists.m4a", {});
  write_file(folder_ / "notes.txt", bytes_of("not audio at all, just words\n"));
  std::filesystem::create_directory(folder_ / "other");
  struct Case {
    const char* name;
    json fields;
  };
  // The limit of 2.5 hours is 9,000 s * 48,000 = 432,000,000 frames, so the two cases past it are
  // over by one. The text file is sent with one frame and no delay, so that its counts are within
  // the limits and its content is what gets refused.
  const Case cases[] = {
      {"a relative input", {{"inputPath", "input.aac"}}},
      {"an output in another folder", {{"outputPath", (folder_ / "other" / "output.m4a").string()}}},
      {"the output is the input", {{"outputPath", input_.string()}}},
      {"an output that exists", {{"outputPath", (folder_ / "exists.m4a").string()}}},
      {"no frames", {{"frames", 0}}},
      {"frames past 2.5 hours", {{"frames", 432000001}}},
      {"a delay past 2.5 hours", {{"encoderDelayFrames", 432000001}}},
      {"one frame more than recorded", {{"frames", samples_ - kDelay + 1}}},
      {"a line break in a path", {{"outputPath", (folder_ / "out\nput.m4a").string()}}},
      {"a format character in a path", {{"outputPath", (folder_ / "out\u200Bput.m4a").string()}}},
      {"a path over 4 KiB", {{"outputPath", (folder_ / std::string(4100, 'a')).string()}}},
      {"an input that is not audio",
       {{"inputPath", (folder_ / "notes.txt").string()}, {"frames", 1}, {"encoderDelayFrames", 0}}},
      {"an input that does not exist", {{"inputPath", (folder_ / "missing.aac").string()}}},
      {"frames of the wrong type", {{"frames", "48000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentRun run = remux(c.fields);
    // A refusal is an ordinary reply: the worker still ends with status 0.
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].header["id"], "audio-export");
    EXPECT_EQ(run.replies[0].header["type"], "error");
  }
  // Cases that kept the default output must not leave a file behind, and the file that was already
  // there must still be empty.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "output.m4a"));
  EXPECT_EQ(std::filesystem::file_size(folder_ / "exists.m4a"), 0u);
}

}  // namespace
}  // namespace speech::documents
