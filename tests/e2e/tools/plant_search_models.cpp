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

#include "ondevice/models/model_install.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "planted_receipts.hpp"
#include "tests/e2e/tools/planted_models.hpp"
#include "sidecars/speech/tests/tiny_knowledge_models.hpp"

namespace fs = std::filesystem;
namespace models = talvorin::ondevice::models;
using nlohmann::ordered_json;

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
  if (!talvorin::e2e::install_planted(folder, table, std::string(models::kEmbeddingId),
                                      staging / "embedder" / "embedder.gguf") ||
      !talvorin::e2e::install_planted(folder, table, std::string(models::kRerankerId),
                                      staging / "reranker" / "reranker.gguf")) {
    std::fprintf(stderr, "the search models do not read as installed\n");
    return 1;
  }
  fs::remove_all(staging);
  std::ofstream(argv[2]) << table.dump(2);
  if (!talvorin::e2e::write_planted_receipt(folder, talvorin::domain::speech::ModelCapability::SearchAndLearning)) {
    std::fprintf(stderr, "the preparation receipt could not be written\n");
    return 1;
  }
  return 0;
}
