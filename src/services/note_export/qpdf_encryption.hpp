// The one call into qpdf, kept apart: qpdf's headers only build as C++17 where the standard
// library checks element types strictly (clang), so its file is compiled as C++17 and this
// header holds nothing newer. Any thread; qpdf keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvorin::services::note_export::detail {

// The PDF encrypted with AES-256 (revision 6) for the two NUL-terminated passwords, written to
// `out`; false when qpdf refused the file. qpdf's own buffer is wiped; the caller wipes `out`.
bool qpdf_encrypt_r6(const std::uint8_t* pdf, std::size_t size, const char* user, const char* owner,
                     std::vector<std::uint8_t>& out) noexcept;

}  // namespace talvorin::services::note_export::detail
