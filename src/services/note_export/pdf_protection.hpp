// Protecting a rendered note PDF with the clinician's password: the PDF standard security
// handler at its strongest (AES-256, revision 6, PDF 2.0), metadata encrypted, every
// permission granted, and an owner password of 32 random bytes that nobody ever learns, so the
// permissions can never be changed. Works in memory; fresh key and owner password per call.
// No shared state; any thread.
#pragma once

#include <cstddef>
#include <span>

#include "core/ipc/workspace_error.hpp"
#include "core/secret/secret_bytes.hpp"

namespace talvorin::services::note_export {

inline constexpr std::size_t kMaxProtectedPdfBytes = 8'388'608;

// Inputs and outputs over 8 MiB, bytes that are not a PDF and any failure of the protection
// end with internal "The PDF could not be protected. Try again.".
Result<core::secret::SecretBytes> encrypt_pdf(std::span<const std::uint8_t> pdf,
                                              const core::secret::SecretString& password);

}  // namespace talvorin::services::note_export
