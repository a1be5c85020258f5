// The one-shot document worker: reads one request, performs its action (PDF, rich-text copy,
// recovery-key print, audio remux), writes one reply and returns. Every failure ends in the one
// error reply; its cause is never sent. Runs entirely on the calling thread.
#pragma once

#include "document_clipboard.hpp"
#include "frame_writer.hpp"
#include "input_stream.hpp"
#include "recovery_key_printing.hpp"

namespace speech {

struct DocumentWorkerParts {
  InputStream& input;
  FrameWriter& writer;
  RecoveryKeyPrintWriting& printer;
};

void run_document_worker(const DocumentWorkerParts& parts);

// With the process's own parts: standard input and output, the GTK printer.
void run_document_worker(InputStream& input, FrameWriter& writer);

}  // namespace speech
