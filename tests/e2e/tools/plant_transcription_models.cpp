// Makes a models folder look as if the speech models were downloaded, verified and prepared on
// this computer, so the application offers transcription with a scripted engine in the real
// one's place. The files are empty ones of the table's sizes: the scripted engine reads none.
// With --voice, voice recognition (served by the speaker model among them) reads as prepared too.
// Usage: e2e_plant_transcription_models <models folder> [--voice]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ondevice/models/model_install.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "planted_receipts.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::ondevice::models;

int main(int argc, char** argv) {
  const bool voice = argc == 3 && std::string_view(argv[2]) == "--voice";
  if (argc != 2 && !voice) {
    std::fprintf(stderr, "usage: %s <models folder> [--voice]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  // The model table is the one the application reads (a test build honours TALVORIN_MODEL_MANIFEST).
  for (const auto& entry : models::manifest()) {
    if (!entry.serves(talvorin::domain::speech::ModelCapability::Transcription)) continue;
    if (!entry.pinned()) {
      std::fprintf(stderr, "%s is not pinned in this model table\n", entry.id.c_str());
      return 1;
    }
    const auto ready = models::model_ready_dir(folder, entry);
    for (const auto& [source, file] : entry.files()) {
      const fs::path path = ready / file->path;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary).close();
      fs::resize_file(path, file->size);
    }
    const models::VerifiedReceipt receipt{entry.id, entry.installation_revision(), "2026-01-01T00:00:00+00:00",
                                          entry.total_bytes, entry.file_count};
    std::ofstream(ready / models::kVerifiedReceiptName) << models::receipt_text(receipt);
    if (!models::is_model_installed(folder, entry)) {
      std::fprintf(stderr, "%s does not read as installed\n", entry.id.c_str());
      return 1;
    }
  }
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
