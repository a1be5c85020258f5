// Makes a models folder hold the summary model as if it were downloaded, verified and prepared,
// so that the application drafts notes with a scripted engine in the real one's place. The model
// file holds the real summary tokenizer's vocabulary and chat template and no weights: the
// application only counts tokens with it. Its size and digest differ from the table's, so the
// tool writes a copy of the model table that names them and uses it from then on.
// Usage: e2e_plant_summary_model <models folder> <model table> <model table to write>; prints the
// model's folder.
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "ondevice/models/model_install.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/model_paths.hpp"
#include "planted_receipts.hpp"
#include "tests/support/language_model_tokenizer_model.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::ondevice::models;
using talvorin::domain::speech::ModelCapability;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_hex(const std::string& bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <models folder> <model table> <model table to write>\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path table_in = argv[2];
  const fs::path table_out = argv[3];
  const fs::path staged = folder / "summary-tokenizer.gguf";
  fs::create_directories(folder);
  if (!talvorin::testing::write_language_model_tokenizer_model(TALVORIN_LLAMA_TREE, staged)) {
    std::fprintf(stderr, "the tokenizer model could not be written\n");
    return 1;
  }
  const std::string bytes = read_file(staged);

  auto table = nlohmann::json::parse(read_file(table_in));
  bool named = false;
  for (auto& entry : table.at("models")) {
    const auto& capabilities = entry.at("capabilities");
    if (std::find(capabilities.begin(), capabilities.end(), "Summary") == capabilities.end()) continue;
    for (auto& source : entry.at("sources")) {
      for (auto& file : source.at("files")) {
        file["size"] = bytes.size();
        file["sha256"] = sha256_hex(bytes);
        named = true;
      }
    }
  }
  if (!named) {
    std::fprintf(stderr, "the model table has no summary model\n");
    return 1;
  }
  std::ofstream(table_out) << table.dump(2);
  ::setenv("TALVORIN_MODEL_MANIFEST", table_out.c_str(), 1);

  for (const auto& entry : models::manifest()) {
    if (!entry.serves(ModelCapability::Summary)) continue;
    const auto ready = models::model_ready_dir(folder, entry);
    for (const auto& [source, file] : entry.files()) {
      fs::create_directories((ready / file->path).parent_path());
      fs::copy_file(staged, ready / file->path, fs::copy_options::overwrite_existing);
    }
    const models::VerifiedReceipt receipt{entry.id, entry.installation_revision(), "2026-01-01T00:00:00+00:00",
                                          entry.total_bytes, entry.file_count};
    std::ofstream(ready / models::kVerifiedReceiptName) << models::receipt_text(receipt);
    if (!models::is_model_installed(folder, entry)) {
      std::fprintf(stderr, "%s does not read as installed\n", entry.id.c_str());
      return 1;
    }
  }
  fs::remove(staged);
  if (!talvorin::e2e::write_planted_receipt(folder, ModelCapability::Summary)) {
    std::fprintf(stderr, "the preparation receipt could not be written\n");
    return 1;
  }
  std::printf("%s\n", talvorin::ondevice::models::language_model_directory(folder).c_str());
  return 0;
}
