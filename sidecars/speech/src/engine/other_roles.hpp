// The capture and encoder roles of the worker.
#pragma once

#include "frames/frame_writer.hpp"
#include "frames/input_stream.hpp"

namespace speech::engine {

// Serves capture (or, encoder-only, encoding) requests until the input ends or a read fails.
void run_capture_worker(frames::InputStream&, frames::FrameWriter&, bool encoder_only);

}  // namespace speech::engine
