/*
 * Turns a PDF in memory into one that opens with the given password. `encrypt_pdf` draws a random
 * owner password, closes both passwords with a NUL and hands them to `qpdf_encrypt_r6`, then
 * copies the result from a plain vector into a wiping buffer. A failure at any of these steps ends
 * in the same error.
 */
#include "services/note_export/pdf_protection.hpp"

#include <sys/random.h>

#include <array>
#include <vector>

#include "services/note_export/qpdf_encryption.hpp"

namespace talvorin::services::note_export {
namespace {

constexpr std::size_t kOwnerPasswordBytes = 32;

WorkspaceError not_protected() { return WorkspaceError::internal("The PDF could not be protected. Try again."); }

bool fill_random(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  // `getrandom` may return fewer bytes than asked or stop for a signal, so the loop goes on from
  // `filled`: 20 bytes of 32 leave 12 for the next call.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// 64 lowercase hexadecimal digits of fresh random bytes; the bytes are wiped here.
std::optional<core::secret::SecretString> random_owner_password() {
  std::array<std::uint8_t, kOwnerPasswordBytes> bytes{};
  if (!fill_random(bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits a byte make 64, and the extra place is for the NUL that `encrypt_pdf` appends. The
  // high half goes first: 0xA7 becomes "a7".
  auto out = core::secret::SecretString::with_capacity(2 * bytes.size() + 1);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  core::secret::wipe(bytes);
  return out;
}

// qpdf wants NUL-terminated passwords; the copy lives in a wiping buffer.
core::secret::SecretString terminated(const core::secret::SecretString& text) {
  auto out = core::secret::SecretString::with_capacity(text.size() + 1);
  out.append(text.view());
  out.push_back('\0');
  return out;
}

}  // namespace

Result<core::secret::SecretBytes> encrypt_pdf(std::span<const std::uint8_t> pdf,
                                              const core::secret::SecretString& password) {
  if (pdf.size() > kMaxProtectedPdfBytes) return std::unexpected(not_protected());
  auto owner = random_owner_password();
  if (!owner) return std::unexpected(not_protected());
  const auto user = terminated(password);
  owner->push_back('\0');
  std::vector<std::uint8_t> written;
  const bool encrypted = detail::qpdf_encrypt_r6(pdf.data(), pdf.size(), user.data(), owner->data(), written);
  const std::span<std::uint8_t> bytes(written);
  // The limit is checked again because encryption adds bytes: an input just under it can come out
  // over it.
  if (!encrypted || bytes.size() > kMaxProtectedPdfBytes) {
    core::secret::wipe(bytes);
    return std::unexpected(not_protected());
  }
  auto out = core::secret::SecretBytes::copy_of(bytes);
  core::secret::wipe(bytes);
  return out;
}

}  // namespace talvorin::services::note_export
