/*
 * Loads a PDF from memory into qpdf, writes it encrypted to a second memory buffer and copies that
 * to the caller, with a standard exception on the way turned into false.
 */
#include "services/note_export/qpdf_encryption.hpp"

#include <cstring>
#include <exception>
#include <memory>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace talvorin::services::note_export::detail {

bool qpdf_encrypt_r6(const std::uint8_t* pdf, std::size_t size, const char* user, const char* owner,
                     std::vector<std::uint8_t>& out) noexcept {
  try {
    QPDF document;
    document.setSuppressWarnings(true);
    // qpdf reads from `pdf` in place and takes no copy, so the caller's bytes must stay valid and
    // unchanged until the writer is done.
    document.processMemoryFile("note", reinterpret_cast<const char*>(pdf), size);
    QPDFWriter writer(document);
    writer.setOutputMemory();
    writer.setR6EncryptionParameters(user, owner, /*allow_accessibility=*/true,
                                     /*allow_extract=*/true, /*allow_assemble=*/true,
                                     /*allow_annotate_and_form=*/true, /*allow_form_filling=*/true,
                                     /*allow_modify_other=*/true, qpdf_r3p_full, /*encrypt_metadata_aes=*/true);
    writer.forcePDFVersion("2.0");
    writer.write();
    // `getBuffer` may be called only after `write` and hands over ownership; the pointer frees the
    // buffer at the end of the block, after the loop below has overwritten it.
    const std::unique_ptr<Buffer> written(writer.getBuffer());
    unsigned char* bytes = written->getBuffer();
    const std::size_t length = written->getSize();
    out.assign(bytes, bytes + length);
    // Not optimised away: the buffer is read again through a volatile pointer.
    volatile unsigned char* wiped = bytes;
    for (std::size_t i = 0; i < length; ++i) wiped[i] = 0;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace talvorin::services::note_export::detail
