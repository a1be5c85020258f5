// The engine worker: a reader thread that reads every frame as it arrives and queues it, and the
// main loop that serves the queue one request at a time on the main thread.
#pragma once

#include <memory>

#include "dispatcher.hpp"
#include "input_stream.hpp"
#include "main_queue.hpp"
#include "request_cancellation.hpp"

namespace speech {

// Reads until the input ends, a read fails, or a cancellable request is refused; cancelRequest
// frames are consumed here and never reach the main loop.
void read_requests(InputStream&, MainQueue&, RequestCancellation&);

// Starts the reader thread over `input`; it lives until the input ends or the process exits.
void start_reader(std::shared_ptr<InputStream> input, std::shared_ptr<MainQueue> queue,
                  std::shared_ptr<RequestCancellation> cancellation);

// Serves the queue until it ends or fails, shutdown, or a failure after which the worker must
// not go on.
void run_main_loop(MainQueue&, RequestCancellation&, Worker&, Dispatcher&, FrameWriter&, Clock&);

}  // namespace speech
