// Installs speech models the real worker loads into a models folder as if downloaded, verified and
// prepared, and writes the model table that describes them: a tiny random-weight Parakeet
// recogniser, a tiny random-weight vocabulary (CTC) model (live drafts run on it), a full-size
// random-weight CAM++ speaker model, and the Silero voice-activity model converted from the pinned ONNX weights
// (TALVORIN_SILERO_ONNX), each in its own ready folder. Any other transcription entry gets a
// zero-filled file of its table size. The application must then read that table (TALVORIN_MODEL_MANIFEST).
// With --voice, voice recognition (served by the speaker model among them) reads as prepared too.
// Usage: TALVORIN_MODEL_MANIFEST=<table> TALVORIN_SILERO_ONNX=<onnx> e2e_plant_speech_engines <models folder> <table
// out> [--voice]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ondevice/models/model_install.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "planted_receipts.hpp"
#include "sidecars/speech/tests/campplus_test_model.hpp"
#include "sidecars/speech/tests/ctc_test_model.hpp"
#include "sidecars/speech/tests/parakeet_test_model.hpp"
#include "sidecars/speech/tests/silero_vad_conversion.hpp"
#include "tests/e2e/tools/planted_models.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::ondevice::models;
using nlohmann::ordered_json;

int main(int argc, char** argv) {
  const char* source = std::getenv("TALVORIN_MODEL_MANIFEST");
  const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
  const bool voice = argc == 4 && std::string_view(argv[3]) == "--voice";
  if ((argc != 3 && !voice) || source == nullptr || onnx == nullptr) {
    std::fprintf(stderr,
                 "usage: TALVORIN_MODEL_MANIFEST=<table> TALVORIN_SILERO_ONNX=<onnx> %s <models folder> "
                 "<table out> [--voice]\n",
                 argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  auto table = ordered_json::parse(text.str());
  const fs::path staging = folder / ".speech-engines";
  for (const auto& entry : models::manifest()) {
    if (!entry.serves(talvorin::domain::speech::ModelCapability::Transcription)) continue;
    if (entry.file_count != 1) {
      std::fprintf(stderr, "%s has more than one file\n", entry.id.c_str());
      return 1;
    }
    const fs::path written = staging / entry.id;
    fs::create_directories(written.parent_path());
    if (entry.id == models::kTranscriptionId) {
      speech::testing::write_parakeet_model(written, speech::testing::tiny_parakeet_shape());
    } else if (entry.id == models::kVoiceActivityId) {
      speech::testing::convert_silero_onnx(onnx, written);
    } else if (entry.id == models::kVocabularyId) {
      // Live drafts decode on this model. With most seeds random weights read the test tone as
      // blanks only, or as one word that never ends (which the desktop refuses past 256
      // characters); this one gives short words.
      auto shape = speech::testing::tiny_ctc_shape();
      shape.seed = 28;
      speech::testing::write_ctc_model(written, shape);
    } else if (entry.id == models::kVoiceId) {
      speech::testing::write_campplus_model(written);
    } else {
      std::ofstream(written, std::ios::binary).close();
      fs::resize_file(written, entry.total_bytes);
    }
    if (!talvorin::e2e::install_planted(folder, table, entry.id, written)) {
      std::fprintf(stderr, "%s does not read as installed\n", entry.id.c_str());
      return 1;
    }
  }
  fs::remove_all(staging);
  std::ofstream(argv[2]) << table.dump(2);
  using talvorin::domain::speech::ModelCapability;
  for (const auto capability : {ModelCapability::Transcription, ModelCapability::VoiceRecognition}) {
    if (capability == ModelCapability::VoiceRecognition && !voice) continue;
    if (!talvorin::e2e::write_planted_receipt(folder, capability)) {
      std::fprintf(stderr, "the preparation receipt could not be written\n");
      return 1;
    }
  }
  return 0;
}
