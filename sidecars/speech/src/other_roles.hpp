// The capture and encoder roles of the worker.
#pragma once

#include "frame_writer.hpp"
#include "input_stream.hpp"

namespace speech {

// Serves capture (or, encoder-only, encoding) requests until the input ends or a read fails.
void run_capture_worker(InputStream&, FrameWriter&, bool encoder_only);

}  // namespace speech
