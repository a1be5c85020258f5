/*
 * Carries requests from the input to the dispatcher across two threads that share the queue and
 * the cancellation registry. The reader registers a cancellable request's id and then queues it;
 * the main loop takes it out, starts it under a stop token and finishes it. Cancel frames act
 * straight from the reader, so they can reach a request while the main loop is still busy serving
 * it.
 */
#include "engine/engine_loop.hpp"

#include <stop_token>
#include <thread>

#include "frames/frame_reader.hpp"

namespace speech::engine {

void read_requests(frames::InputStream& input, MainQueue& queue, RequestCancellation& cancellation) {
  for (;;) {
    auto read = frames::read_request(input);
    if (!read) return queue.fail(std::move(read).error());
    if (!*read) return queue.end();
    frames::Request request = std::move(**read);
    if (request.type() == frames::RequestType::CancelRequest) {
      // A cancel frame that does not decode is dropped without a reply, and reading goes on.
      if (auto target = request.decode<frames::request::CancelRequest>()) cancellation.cancel(target->target_id);
      continue;
    }
    // The id is registered before the push, so a cancel read while the request still waits in the
    // queue finds it. A refusal ends the reading altogether, not just this request.
    if (frames::is_cancellable(request.type()) && !cancellation.register_request(request.id()))
      return queue.fail(frames::Failure::worker("Too many active inference requests."));
    queue.push(std::move(request));
  }
}

std::jthread start_reader(std::shared_ptr<frames::InputStream> input, std::shared_ptr<MainQueue> queue,
                          std::shared_ptr<RequestCancellation> cancellation) {
  return std::jthread([input, queue, cancellation](std::stop_token stop) {
    // The main loop may end while the desktop keeps the input open: the stop ends the read.
    std::stop_callback wake(stop, [&input] { input->interrupt(); });
    read_requests(*input, *queue, *cancellation);
  });
}

namespace {

// Runs one request; false ends the main loop.
bool serve(const frames::Request& request, RequestCancellation& cancellation, Worker& worker, Dispatcher& dispatcher,
           frames::FrameWriter& writer) {
  frames::Result<bool> outcome = true;
  if (frames::is_cancellable(request.type())) {
    std::stop_token token = cancellation.start(request.id());
    outcome = dispatcher.handle(request, token);
    // Runs whether handle succeeded or failed, before the failure is routed.
    cancellation.finish(request.id());
  } else {
    outcome = dispatcher.handle(request, {});
  }
  if (outcome) return *outcome;
  return route_failure(worker, writer, request, outcome.error());
}

}  // namespace

void run_main_loop(MainQueue& queue, RequestCancellation& cancellation, Worker& worker, Dispatcher& dispatcher,
                   frames::FrameWriter& writer, frames::Clock& clock) {
  for (;;) {
    std::optional<std::chrono::nanoseconds> wait;
    // Worked out afresh on each pass, since the event just served may have moved the deadline. A
    // deadline 2 s past gives a wait of 0, not a negative one.
    if (auto deadline = worker.next_deadline()) wait = std::max(*deadline - clock.now(), std::chrono::nanoseconds{0});
    MainEvent event = queue.next(wait);
    if (std::holds_alternative<WaitElapsed>(event)) {
      worker.fire_due_releases();
    } else if (auto* level = std::get_if<capture::MemoryPressureLevel>(&event)) {
      worker.on_memory_pressure(*level);
    } else if (std::holds_alternative<StreamEnded>(event)) {
      return;
    } else if (auto* failed = std::get_if<StreamFailed>(&event)) {
      (void)writer.send("", frames::response::Error{failed->failure.description()});
      return;
    } else if (!serve(std::get<frames::Request>(event), cancellation, worker, dispatcher, writer)) {
      return;
    }
  }
}

}  // namespace speech::engine
