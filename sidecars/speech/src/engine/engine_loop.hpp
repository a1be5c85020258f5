// The engine worker: a reader thread that reads every frame as it arrives and queues it, and the
// main loop that serves the queue one request at a time on the main thread.
#pragma once

#include <memory>
#include <thread>

#include "engine/dispatcher.hpp"
#include "engine/main_queue.hpp"
#include "engine/request_cancellation.hpp"
#include "frames/input_stream.hpp"

namespace speech::engine {

// Reads until the input ends, a read fails, or a cancellable request is refused; cancelRequest
// frames are consumed here and never reach the main loop.
void read_requests(frames::InputStream&, MainQueue&, RequestCancellation&);

// Starts the reader thread over `input`; it runs until the input ends or the thread is asked
// to stop (which interrupts the input), so dropping the thread ends and joins it.
std::jthread start_reader(std::shared_ptr<frames::InputStream> input, std::shared_ptr<MainQueue> queue,
                          std::shared_ptr<RequestCancellation> cancellation);

// Serves the queue until it ends or fails, shutdown, or a failure after which the worker must
// not go on.
void run_main_loop(MainQueue&, RequestCancellation&, Worker&, Dispatcher&, frames::FrameWriter&, frames::Clock&);

}  // namespace speech::engine
