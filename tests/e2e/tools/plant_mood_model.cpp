// Makes a models folder look as if the emotion model were downloaded, verified and prepared on this
// computer, so the application offers mood analysis with a scripted engine in the real one's place.
// Its "config.json" and "tokenizer.json" are real ones with a small vocabulary, padded to the sizes
// the model table names; the weights file is empty, as the scripted engine reads none.
// Usage: e2e_plant_mood_model <models folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "models/model_install.hpp"
#include "models/model_manifest.hpp"
#include "models/preparation_receipts.hpp"
#include "tests/mood/emotion_files.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::speech::models;
namespace receipts = talvorin::speech::receipts;
namespace mood_files = talvorin::mood::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <models folder>\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const auto& entry = models::manifest_entry(models::kEmotionId);
  if (!entry.pinned()) {
    std::fprintf(stderr, "%s is not pinned in this model table\n", entry.id.c_str());
    return 1;
  }
  const auto ready = models::model_ready_dir(folder, entry);
  fs::create_directories(ready);
  for (const auto& [source, file] : entry.files()) {
    const fs::path path = ready / file->path;
    bool written = true;
    if (file->path == "config.json") {
      written = mood_files::write_padded(path, mood_files::emotion_config(), file->size);
    } else if (file->path == "tokenizer.json") {
      written = mood_files::write_padded(path, mood_files::emotion_tokenizer(), file->size);
    } else {
      std::ofstream(path, std::ios::binary).close();
      fs::resize_file(path, file->size);
    }
    if (!written) {
      std::fprintf(stderr, "%s does not fit in %llu bytes\n", file->path.c_str(),
                   static_cast<unsigned long long>(file->size));
      return 1;
    }
  }
  const models::VerifiedReceipt receipt{entry.id, entry.installation_revision(), "2026-01-01T00:00:00+00:00",
                                        entry.total_bytes, entry.file_count};
  std::ofstream(ready / models::kVerifiedReceiptName) << models::receipt_text(receipt);
  if (!models::is_model_installed(folder, entry)) {
    std::fprintf(stderr, "%s does not read as installed\n", entry.id.c_str());
    return 1;
  }
  auto preparation = receipts::CapabilityPreparation::current(talvorin::domain::speech::ModelCapability::MoodAnalysis);
  if (!preparation || !preparation->write(folder, nlohmann::ordered_json::object())) {
    std::fprintf(stderr, "the preparation receipt could not be written\n");
    return 1;
  }
  return 0;
}
