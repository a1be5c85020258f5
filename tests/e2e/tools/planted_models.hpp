// Installs files written by a test tool into a models folder as if downloaded and verified, and
// records their sizes and digests in the model table the application will read.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "ondevice/models/model_install.hpp"
#include "ondevice/models/model_manifest.hpp"

namespace talvorin::e2e {

inline std::string sha256_of(const std::filesystem::path& file) {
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

// Moves `written` into the ready folder of entry `id` as its one file, gives that file the written
// size and digest in `table`, and writes the verified receipt. True when the entry then reads as
// installed.
inline bool install_planted(const std::filesystem::path& folder, nlohmann::ordered_json& table, const std::string& id,
                            const std::filesystem::path& written) {
  namespace models = talvorin::ondevice::models;
  for (auto& model : table["models"]) {
    if (model["id"] != id) continue;
    auto& file = model["sources"][0]["files"][0];
    file["size"] = std::filesystem::file_size(written);
    file["sha256"] = sha256_of(written);
    auto entries =
        models::parse_manifest(nlohmann::ordered_json{{"format", table["format"]}, {"models", {model}}}.dump());
    if (!entries || entries->size() != 1) return false;
    const auto& entry = entries->front();
    const auto ready = models::model_ready_dir(folder, entry);
    std::filesystem::create_directories(ready);
    std::filesystem::rename(written, ready / file["path"].get<std::string>());
    const models::VerifiedReceipt receipt{entry.id, entry.installation_revision(), "2026-01-01T00:00:00+00:00",
                                          entry.total_bytes, entry.file_count};
    std::ofstream(ready / models::kVerifiedReceiptName) << models::receipt_text(receipt);
    return models::is_model_installed(folder, entry);
  }
  return false;
}

}  // namespace talvorin::e2e
