// voice.embed from the desktop's request code to the real `talvorin-speech` and back, on a
// random-weight speaker model in the hosted file's layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <random>

#include "ondevice/engine/requests/voice_request.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "sidecar_fixture.hpp"
#include "sidecars/speech/tests/campplus_test_model.hpp"

namespace talvorin::ondevice::engine {
namespace {

namespace fs = std::filesystem;

// An unset TALVORIN_SPEECH_BIN stays a null pointer until locate_worker runs and is returned there
// as an error, since building a path from null is undefined.
std::shared_ptr<SidecarClient> real_client() {
  const char* program = std::getenv("TALVORIN_SPEECH_BIN");
  SidecarOptions options;
  options.work_folder = fs::temp_directory_path();
  options.locate_worker = [program]() -> Result<fs::path> {
    if (program == nullptr) return std::unexpected(WorkspaceError::internal("TALVORIN_SPEECH_BIN is not set"));
    return fs::path(program);
  };
  options.expected_engine_version = std::string(kExpectedEngineVersion);
  return SidecarClient::create(std::move(options));
}

// The seed sets both the noise and the tone: the sine advances 0.03 * seed radians per sample, so
// seed 1 repeats about every 209 samples and seed 2 about every 105. The clamp keeps samples
// within -1 to 1, which the noise on top of the 0.4 tone could otherwise exceed.
std::vector<float> speech_like(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0F, 0.1F);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::clamp(d(random) + 0.4F * float(std::sin(0.03 * double(seed) * double(i))), -1.0F, 1.0F);
  return out;
}

TEST(VoiceWorker, TheDesktopReceivesCheckedUnitVectorsFromTheWorker) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("talvorin-voice-round-trip-" + std::to_string(::getpid()));
  ::speech::testing::write_campplus_model(folder / "model" / "campplus.gguf");
  auto client = real_client();
  const models::VoicePaths paths{(folder / "model").string(), models::voice_fingerprint()};
  auto embedded = embed_voice(*client, {speech_like(32'000, 1), speech_like(64'000, 2)}, paths, {});
  ASSERT_TRUE(embedded.has_value()) << embedded.error().message();
  EXPECT_EQ(embedded->model_fingerprint, paths.model_fingerprint);
  ASSERT_EQ(embedded->vectors.size(), 2U);
  for (const auto& vector : embedded->vectors) {
    ASSERT_EQ(vector.size(), 192U);
    double squares = 0;
    for (float v : vector) squares += double(v) * v;
    // The length may be off by a thousandth, which leaves room for float rounding in 192
    // components.
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-3);
  }
  // A worker that ignored its audio could return the same unit vector twice and pass every check
  // above; two different voices must give different vectors.
  EXPECT_NE(embedded->vectors[0], embedded->vectors[1]);

  // A folder without the model: refused with the desktop's sentence.
  auto missing =
      embed_voice(*client, {speech_like(32'000, 3)}, {(folder / "none").string(), paths.model_fingerprint}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Voice recognition could not finish. Try again.");
  client->shutdown_for_exit();
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace talvorin::ondevice::engine
