// The receipt that marks a model's ready folder complete (`verified.json`) and the promotion
// that turns a fully verified staging folder into the ready folder in one rename. Synchronous
// file-system work for the blocking pool; a folder has one writer, the provisioning run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/models/model_manifest.hpp"

namespace talvorin::ondevice::models {

struct VerifiedReceipt {
  std::string model_id;
  std::string revision;
  std::string verified_at;
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;

  friend bool operator==(const VerifiedReceipt&, const VerifiedReceipt&) = default;
};

inline constexpr std::string_view kVerifiedReceiptName = "verified.json";
inline constexpr std::string_view kModelWriteFailed = "A speech model file could not be written.";
inline constexpr std::string_view kModelInstallFailed = "The verified speech model could not be installed.";

// Pretty-printed with two spaces, keys in order, no final newline.
std::string receipt_text(const VerifiedReceipt& receipt);
// All five keys with their JSON types; unknown keys are ignored, anything else refuses.
std::optional<VerifiedReceipt> parse_receipt(std::string_view text);
std::optional<VerifiedReceipt> read_receipt(const std::filesystem::path& ready_folder);

// Writes the receipt into the staging folder and renames the folder into place; a previous
// ready folder of the same revision is replaced, and kept when the rename fails.
Status promote(const std::filesystem::path& models, const ModelManifest& entry);

}  // namespace talvorin::ondevice::models
