// Makes a models folder look as if the speech models were downloaded, verified and prepared on
// this computer, so the application offers transcription with a scripted engine in the real
// one's place. No model files are written: the scripted engine needs none.
// Usage: e2e_plant_transcription_models <models folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "models/model_manifest.hpp"
#include "models/preparation_receipts.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::speech::models;
namespace receipts = talvorin::speech::receipts;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <models folder>\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  for (const auto& entry : models::manifest()) {
    if (entry.capability != talvorin::domain::speech::ModelCapability::Transcription) continue;
    const auto ready = models::model_ready_dir(folder, entry);
    fs::create_directories(ready);
    std::ofstream(ready / "verified.json") << nlohmann::json{
        {"modelId", entry.id},
        {"revision", entry.installation_revision()},
        {"verifiedAt", "2026-01-01T00:00:00+00:00"},
        {"totalBytes", entry.total_bytes},
        {"fileCount", entry.file_count}}.dump();
  }
  auto preparation = receipts::CapabilityPreparation::current(talvorin::domain::speech::ModelCapability::Transcription);
  if (!preparation || !preparation->write(folder, nlohmann::ordered_json::object())) {
    std::fprintf(stderr, "the preparation receipt could not be written\n");
    return 1;
  }
  return 0;
}
