// A keyring kept in files of one folder, so that a child process that dies mid-write and the
// parent that reopens after it see the same items. Each write replaces its file atomically.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/keychain/keychain.hpp"

namespace talvorin::vault::testing {

class FileKeychain final : public platform::keychain::Keychain {
 public:
  // An existing folder is accepted, so parent and child can each construct a keyring on the same
  // path.
  explicit FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }

  std::expected<std::optional<platform::keychain::WipingString>, platform::keychain::KeychainError> read(
      std::string_view service, std::string_view account) override {
    std::ifstream in(file(service, account), std::ios::binary);
    // A file that cannot be opened reads as an absent item, an empty optional, and not as an
    // error.
    if (!in) return std::optional<platform::keychain::WipingString>{};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::optional<platform::keychain::WipingString>{platform::keychain::WipingString(text)};
  }

  std::expected<void, platform::keychain::KeychainError> write(std::string_view service, std::string_view account,
                                                               std::string_view secret) override {
    const auto target = file(service, account);
    // The temporary file sits beside its target, which keeps the rename within one file system.
    const auto temporary = target.string() + ".new";
    {
      // The inner block closes the stream before the rename. Otherwise the target could appear
      // while the end of the secret was still in the stream's buffer.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(secret.data(), static_cast<std::streamsize>(secret.size()));
      if (!out)
        return std::unexpected(
            platform::keychain::KeychainError{platform::keychain::KeychainFailure::AccessFailed, "write"});
    }
    std::filesystem::rename(temporary, target);
    return {};
  }

  std::expected<bool, platform::keychain::KeychainError> remove(std::string_view service,
                                                                std::string_view account) override {
    // Removing an item that does not exist gives false, not an error.
    return std::filesystem::remove(file(service, account));
  }

 private:
  // A slash would point into a subfolder that was never created, so it becomes an underscore:
  // service a/b with account c is kept in a_b__c.
  std::filesystem::path file(std::string_view service, std::string_view account) const {
    std::string name = std::string(service) + "__" + std::string(account);
    for (char& c : name)
      if (c == '/') c = '_';
    return folder_ / name;
  }
  std::filesystem::path folder_;
};

}  // namespace talvorin::vault::testing
