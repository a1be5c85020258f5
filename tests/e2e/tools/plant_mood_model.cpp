// Installs a random-weight emotion model into a models folder as if downloaded and verified, for
// the application to prepare and the real worker to run. Writes the model table that describes
// these files: the table the test started with, with the emotion entry's files given the written
// sizes and digests. The application must then read that table (TALVORIN_MODEL_MANIFEST).
// Usage: TALVORIN_MODEL_MANIFEST=<table> e2e_plant_mood_model <models folder> <model table out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/e2e/tools/random_emotion_model.hpp"
#include "ondevice/models/model_install.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "tests/e2e/tools/planted_models.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::ondevice::models;
using nlohmann::ordered_json;
using talvorin::e2e::sha256_of;

int main(int argc, char** argv) {
  const char* source = std::getenv("TALVORIN_MODEL_MANIFEST");
  if (argc != 3 || source == nullptr) {
    std::fprintf(stderr, "usage: TALVORIN_MODEL_MANIFEST=<table> %s <models folder> <table out>\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  auto table = ordered_json::parse(text.str());
  const fs::path staging = folder / ".mood-model";
  talvorin::e2e::write_random_emotion_model(staging);

  ordered_json* emotion = nullptr;
  for (auto& model : table["models"])
    if (model["id"] == models::kEmotionId) emotion = &model;
  if (emotion == nullptr) {
    std::fprintf(stderr, "the model table has no emotion model\n");
    return 1;
  }
  for (auto& file : (*emotion)["sources"][0]["files"]) {
    const fs::path written = staging / file["path"].get<std::string>();
    file["size"] = fs::file_size(written);
    file["sha256"] = sha256_of(written);
  }
  auto entries = models::parse_manifest(ordered_json{{"format", table["format"]}, {"models", {*emotion}}}.dump());
  if (!entries || entries->size() != 1) {
    std::fprintf(stderr, "the emotion entry does not read back\n");
    return 1;
  }
  const auto& entry = entries->front();
  const auto ready = models::model_ready_dir(folder, entry);
  fs::create_directories(ready);
  for (const auto& file : (*emotion)["sources"][0]["files"])
    fs::rename(staging / file["path"].get<std::string>(), ready / file["path"].get<std::string>());
  fs::remove_all(staging);
  const models::VerifiedReceipt receipt{entry.id, entry.installation_revision(), "2026-01-01T00:00:00+00:00",
                                        entry.total_bytes, entry.file_count};
  std::ofstream(ready / models::kVerifiedReceiptName) << models::receipt_text(receipt);
  if (!models::is_model_installed(folder, entry)) {
    std::fprintf(stderr, "%s does not read as installed\n", entry.id.c_str());
    return 1;
  }
  std::ofstream(argv[2]) << table.dump(2);
  return 0;
}
