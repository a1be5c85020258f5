// The one-shot document worker: reads one request, performs its action (PDF, rich-text copy,
// recovery-key print, audio remux), writes one reply and returns. Every failure ends in the one
// error reply; its cause is never sent. Runs entirely on the calling thread.
#pragma once

#include "documents/document_clipboard.hpp"
#include "documents/recovery_key_printing.hpp"
#include "frames/frame_writer.hpp"
#include "frames/input_stream.hpp"

namespace speech::documents {

struct DocumentWorkerParts {
  frames::InputStream& input;
  frames::FrameWriter& writer;
  RecoveryKeyPrintWriting& printer;
};

void run_document_worker(const DocumentWorkerParts& parts);

// With the process's own parts: standard input and output, the GTK printer.
void run_document_worker(frames::InputStream& input, frames::FrameWriter& writer);

}  // namespace speech::documents
