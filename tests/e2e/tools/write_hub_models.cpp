// Writes the files a test model hub serves, in the hub's layout
// (<hub folder>/<repository>/resolve/<revision>/<path>), with models the real worker prepares: a tiny
// random-weight Parakeet recogniser, Silero's voice activity converted from the pinned ONNX weights
// (TALVORIN_SILERO_ONNX), a tiny random-weight vocabulary (CTC) model and a full-size random-weight
// CAM++ speaker model in their hosted layouts, a random-weight emotion model in its published files,
// and tiny random-weight summary, embedder and reranker models. A row with no writer here gets
// zero-filled files of its table sizes. Writes the model table that describes the written files: the table the test
// started with, its files given the written sizes and digests.
// Usage: TALVORIN_MODEL_MANIFEST=<table> TALVORIN_SILERO_ONNX=<onnx> TALVORIN_SOURCE_DIR=<tree>
//        e2e_write_hub_models <hub folder> <table out>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/e2e/tools/random_emotion_model.hpp"
#include "sidecars/speech/tests/campplus_test_model.hpp"
#include "sidecars/speech/tests/ctc_test_model.hpp"
#include "sidecars/speech/tests/parakeet_test_model.hpp"
#include "sidecars/speech/tests/silero_vad_conversion.hpp"
#include "sidecars/speech/tests/tiny_knowledge_models.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"
#undef TRY
#include "ondevice/models/model_manifest.hpp"
#include "tests/e2e/tools/planted_models.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::ondevice::models;
using nlohmann::ordered_json;

namespace {

// Writes a row's files into `staging` under their table paths.
using Writer = std::function<void(const fs::path& staging, const ordered_json& files)>;

// A writer for a row of one file whose writer names its own output.
Writer single(std::function<fs::path(const fs::path&)> write) {
  return [write](const fs::path& staging, const ordered_json& files) {
    const fs::path scratch = staging / ".written";
    const fs::path written = write(scratch);
    fs::rename(written, staging / files.at(0).at("path").get<std::string>());
    fs::remove_all(scratch);
  };
}

std::map<std::string, Writer, std::less<>> writers(const fs::path& onnx) {
  return {
      {std::string(models::kTranscriptionId), single([](const fs::path& scratch) {
         // The preparation's warm-up decodes seconds of audio one decoder step at a time: every step
         // eight frames long keeps the steps few, and blanks favoured less than silence would keep
         // words in what a recording transcribes to.
         auto shape = speech::testing::tiny_parakeet_shape();
         shape.blank_bias = 2.0F;
         shape.durations = {8};
         speech::testing::write_parakeet_model(scratch / "model.bin", shape);
         return scratch / "model.bin";
       })},
      {std::string(models::kVoiceActivityId), single([onnx](const fs::path& scratch) {
         fs::create_directories(scratch);
         speech::testing::convert_silero_onnx(onnx, scratch / "vad.bin");
         return scratch / "vad.bin";
       })},
      {std::string(models::kVocabularyId), single([](const fs::path& scratch) {
         speech::testing::write_ctc_model(scratch / "vocabulary.gguf", speech::testing::tiny_ctc_shape());
         return scratch / "vocabulary.gguf";
       })},
      {std::string(models::kVoiceId), single([](const fs::path& scratch) {
         speech::testing::write_campplus_model(scratch / "campplus.gguf");
         return scratch / "campplus.gguf";
       })},
      {std::string(models::kSummaryId), single([](const fs::path& scratch) {
         speech::testing::write_tiny_model(scratch);
         return scratch / "model.gguf";
       })},
      {std::string(models::kEmbeddingId), single([](const fs::path& scratch) {
         speech::testing::write_tiny_embedder(scratch);
         return scratch / "embedder.gguf";
       })},
      {std::string(models::kRerankerId), single([](const fs::path& scratch) {
         speech::testing::write_tiny_reranker(scratch);
         return scratch / "reranker.gguf";
       })},
      {std::string(models::kEmotionId),
       [](const fs::path& staging, const ordered_json&) { talvorin::e2e::write_random_emotion_model(staging); }},
  };
}

void zero_filled(const fs::path& staging, const ordered_json& files) {
  for (const auto& file : files) {
    const fs::path path = staging / file.at("path").get<std::string>();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, file.at("size").get<std::uint64_t>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* source = std::getenv("TALVORIN_MODEL_MANIFEST");
  const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
  if (argc != 3 || source == nullptr || onnx == nullptr) {
    std::fprintf(stderr,
                 "usage: TALVORIN_MODEL_MANIFEST=<table> TALVORIN_SILERO_ONNX=<onnx> %s <hub folder> <table out>\n",
                 argv[0]);
    return 2;
  }
  const fs::path hub = argv[1];
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  auto table = ordered_json::parse(text.str());
  const auto known = writers(onnx);
  for (auto& model : table.at("models")) {
    if (model.at("sources").size() != 1) {
      std::fprintf(stderr, "%s has more than one source\n", model.at("id").get<std::string>().c_str());
      return 1;
    }
    auto& row = model.at("sources").at(0);
    auto& files = row.at("files");
    const fs::path staging =
        hub / row.at("repository").get<std::string>() / "resolve" / row.at("revision").get<std::string>();
    fs::create_directories(staging);
    const auto writer = known.find(model.at("id").get<std::string>());
    if (writer != known.end()) {
      writer->second(staging, files);
    } else {
      zero_filled(staging, files);
    }
    for (auto& file : files) {
      const fs::path written = staging / file.at("path").get<std::string>();
      if (!fs::is_regular_file(written)) {
        std::fprintf(stderr, "%s was not written\n", written.c_str());
        return 1;
      }
      file["size"] = fs::file_size(written);
      file["sha256"] = talvorin::e2e::sha256_of(written);
    }
  }
  if (!models::parse_manifest(table.dump())) {
    std::fprintf(stderr, "the written model table does not read back\n");
    return 1;
  }
  std::ofstream(argv[2]) << table.dump(2);
  return 0;
}
