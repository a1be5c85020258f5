// The capture, encoder and document roles of the worker.
#pragma once

#include "frame_writer.hpp"
#include "input_stream.hpp"

namespace speech {

// Reads one request and answers it with the document failure; nothing at end of input.
void run_document_worker(InputStream&, FrameWriter&);

// Serves capture (or, encoder-only, encoding) requests until the input ends or a read fails.
void run_capture_worker(InputStream&, FrameWriter&, bool encoder_only);

}  // namespace speech
