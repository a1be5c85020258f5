// Installs random-weight search models (the embedder and the reranker in the pinned files' layouts)
// into a models folder as if downloaded, verified and prepared, and writes the model table that
// describes them: the table the test started with, with the two entries' files given the written
// sizes and digests. The application must then read that table (TALVORIN_MODEL_MANIFEST).
// Usage: e2e_plant_search_models <models folder> <model table out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "models/model_install.hpp"
#include "models/model_manifest.hpp"
#include "models/preparation_receipts.hpp"
#include "sidecars/speech/tests/tiny_knowledge_models.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::speech::models;
namespace receipts = talvorin::speech::receipts;
using nlohmann::ordered_json;

namespace {

std::string sha256_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Writes the entry's one file from `written` into its ready folder and records it in `table`.
bool install(const fs::path& folder, ordered_json& table, const std::string& id, const fs::path& written) {
  for (auto& model : table["models"]) {
    if (model["id"] != id) continue;
    auto& file = model["sources"][0]["files"][0];
    file["size"] = fs::file_size(written);
    file["sha256"] = sha256_of(written);
    auto entries = models::parse_manifest(ordered_json{{"format", table["format"]}, {"models", {model}}}.dump());
    if (!entries || entries->size() != 1) return false;
    const auto& entry = entries->front();
    const auto ready = models::model_ready_dir(folder, entry);
    fs::create_directories(ready);
    fs::rename(written, ready / file["path"].get<std::string>());
    const models::VerifiedReceipt receipt{entry.id, entry.installation_revision(), "2026-01-01T00:00:00+00:00",
                                          entry.total_bytes, entry.file_count};
    std::ofstream(ready / models::kVerifiedReceiptName) << models::receipt_text(receipt);
    return models::is_model_installed(folder, entry);
  }
  return false;
}

}  // namespace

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
  const fs::path staging = folder / ".search-models";
  speech::testing::write_tiny_embedder(staging / "embedder");
  speech::testing::write_tiny_reranker(staging / "reranker");
  if (!install(folder, table, std::string(models::kEmbeddingId), staging / "embedder" / "embedder.gguf") ||
      !install(folder, table, std::string(models::kRerankerId), staging / "reranker" / "reranker.gguf")) {
    std::fprintf(stderr, "the search models do not read as installed\n");
    return 1;
  }
  fs::remove_all(staging);
  std::ofstream(argv[2]) << table.dump(2);
  auto preparation =
      receipts::CapabilityPreparation::current(talvorin::domain::speech::ModelCapability::SearchAndLearning);
  if (!preparation || !preparation->write(folder, nlohmann::ordered_json::object())) {
    std::fprintf(stderr, "the preparation receipt could not be written\n");
    return 1;
  }
  return 0;
}
