/*
 * Turns receipts into JSON and back and swaps a finished staging folder into the ready place. The
 * receipt is written into staging before the rename, so the ready folder and its receipt appear
 * together, and is_model_installed later reads it back through read_receipt. During the swap the
 * previous ready folder waits under a ".replaced" name. A receipt that can't be read or parsed
 * counts as none.
 */
#include "ondevice/models/model_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vault/open.hpp"
#include "vault/time_text.hpp"

namespace talvorin::ondevice::models {

namespace fs = std::filesystem;

namespace {

WorkspaceError write_failed() { return WorkspaceError::vault(std::string(kModelWriteFailed)); }

// Created or replaced, mode 0600 from the start; not through a symbolic link.
Status write_private_file(const fs::path& file, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the file name itself is a link, so the text can't land in
  // the link's target.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(write_failed());
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, hence the running offset. A result of zero counts as
    // a failure, or the loop could spin without progress.
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(write_failed());
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result decides as well.
  if (::close(fd) != 0) return std::unexpected(write_failed());
  return {};
}

}  // namespace

std::string receipt_text(const VerifiedReceipt& receipt) {
  nlohmann::ordered_json out;
  out["modelId"] = receipt.model_id;
  out["revision"] = receipt.revision;
  out["verifiedAt"] = receipt.verified_at;
  out["totalBytes"] = receipt.total_bytes;
  out["fileCount"] = receipt.file_count;
  return out.dump(2);
}

std::optional<VerifiedReceipt> parse_receipt(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  VerifiedReceipt receipt;
  const auto text_of = [&](const char* key, std::string& into) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  const auto count_of = [&](const char* key, std::uint64_t& into) {
    const auto it = value.find(key);
    // Negative numbers and fractions are not unsigned in the parser's terms, so -1 and 2.5 are
    // both refused.
    if (it == value.end() || !it->is_number_unsigned()) return false;
    into = it->get<std::uint64_t>();
    return true;
  };
  if (!text_of("modelId", receipt.model_id) || !text_of("revision", receipt.revision) ||
      !text_of("verifiedAt", receipt.verified_at) || !count_of("totalBytes", receipt.total_bytes) ||
      !count_of("fileCount", receipt.file_count)) {
    return std::nullopt;
  }
  return receipt;
}

std::optional<VerifiedReceipt> read_receipt(const fs::path& ready_folder) {
  const int fd = ::open((ready_folder / kVerifiedReceiptName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  // The limit is tested between blocks, so at most one block beyond it is held: up to 69,632
  // bytes. A file of exactly 65,536 bytes still passes.
  while (text.size() <= 65536) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.size() > 65536) return std::nullopt;  // a receipt is a few hundred bytes
  return parse_receipt(text);
}

Status promote(const fs::path& models, const ModelManifest& entry) {
  const auto staging = model_partial_dir(models, entry);
  const auto ready = model_ready_dir(models, entry);
  const VerifiedReceipt receipt{entry.id, entry.installation_revision(), vault::now_rfc3339(), entry.total_bytes,
                                entry.file_count};
  const auto receipt_file = staging / kVerifiedReceiptName;
  TRY_VOID(write_private_file(receipt_file, receipt_text(receipt)));
  // The mode given to open counts only for a new file; a receipt left by an earlier attempt would
  // keep the mode it had.
  TRY_VOID(vault::restrict_file_permissions(receipt_file));
  fs::path replaced = ready;
  // Appends to the last name without a separator: "abc" becomes "abc.replaced", a sibling of the
  // ready folder.
  replaced += ".replaced";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(ready, ec))) {
    // A folder left from an interrupted swap would make the rename below fail, because a directory
    // can't be renamed onto a non-empty one. The rename then overwrites ec, so its result is the
    // one that counts.
    fs::remove_all(replaced, ec);
    fs::rename(ready, replaced, ec);
    if (ec) return std::unexpected(write_failed());
  }
  fs::rename(staging, ready, ec);
  if (!ec) {
    // The new folder is already in place, so a failed clean-up of the old one does not turn
    // success into an error.
    std::error_code ignored;
    fs::remove_all(replaced, ignored);
    return {};
  }
  std::error_code ignored;
  // Puts the previous folder back, so a failed swap leaves the earlier installation usable if this
  // second rename works.
  if (fs::exists(fs::symlink_status(replaced, ignored))) fs::rename(replaced, ready, ignored);
  return std::unexpected(WorkspaceError::vault(std::string(kModelInstallFailed)));
}

}  // namespace talvorin::ondevice::models
