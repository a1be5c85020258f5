/*
 * Moves requests from the input to the dispatcher over two threads that meet in the queue and the
 * cancellation registry. The reader queues each request in arrival order but acts on cancellations
 * itself, so they can reach a request that the main loop is still serving. The main loop
 * alternates between queue events and the worker's release deadlines, and stops when the input
 * ends or fails or when serve returns false.
 */
#include "engine_loop.hpp"

#include <thread>

#include "frame_reader.hpp"

namespace speech {

void read_requests(InputStream& input, MainQueue& queue, RequestCancellation& cancellation) {
  for (;;) {
    auto read = read_request(input);
    if (!read) return queue.fail(std::move(read).error());
    if (!*read) return queue.end();
    Request request = std::move(**read);
    if (request.type() == RequestType::CancelRequest) {
      // A cancel frame that cannot be decoded is dropped without ending the reader.
      if (auto target = request.decode<CancelTarget>()) cancellation.cancel(target->target_id);
      continue;
    }
    // Registered before it is queued, so a cancel frame read right afterwards finds the id even if
    // the request has not started.
    if (is_cancellable(request.type()) && !cancellation.register_request(request.id()))
      return queue.fail(Failure::worker("Too many active inference requests."));
    queue.push(std::move(request));
  }
}

void start_reader(std::shared_ptr<InputStream> input, std::shared_ptr<MainQueue> queue,
                  std::shared_ptr<RequestCancellation> cancellation) {
  // Detached: the process does not wait for a reader blocked on its input.
  std::thread([input, queue, cancellation] { read_requests(*input, *queue, *cancellation); }).detach();
}

namespace {

// Runs one request; false ends the main loop.
bool serve(const Request& request, RequestCancellation& cancellation, Worker& worker, Dispatcher& dispatcher,
           FrameWriter& writer) {
  Result<bool> outcome = true;
  if (is_cancellable(request.type())) {
    std::stop_token token = cancellation.start(request.id());
    outcome = dispatcher.handle(request, token);
    // Runs for failed requests too, before the failure is routed, so the registration does not
    // outlive the request.
    cancellation.finish(request.id());
  } else {
    // A default stop_token never reports a stop, so these requests run to their end.
    outcome = dispatcher.handle(request, {});
  }
  if (outcome) return *outcome;
  return route_failure(worker, writer, request, outcome.error());
}

}  // namespace

void run_main_loop(MainQueue& queue, RequestCancellation& cancellation, Worker& worker, Dispatcher& dispatcher,
                   FrameWriter& writer, Clock& clock) {
  for (;;) {
    std::optional<std::chrono::nanoseconds> wait;
    // An overdue deadline becomes a wait of zero: due at 5 s with the clock at 7 s gives 0, not
    // -2. With no deadline the wait stays empty.
    if (auto deadline = worker.next_deadline()) wait = std::max(*deadline - clock.now(), std::chrono::nanoseconds{0});
    MainEvent event = queue.next(wait);
    if (std::holds_alternative<WaitElapsed>(event)) {
      worker.fire_due_releases();
    } else if (auto* level = std::get_if<MemoryPressureLevel>(&event)) {
      worker.on_memory_pressure(*level);
    } else if (std::holds_alternative<StreamEnded>(event)) {
      return;
    } else if (auto* failed = std::get_if<StreamFailed>(&event)) {
      (void)writer.send("error", "", Body{{"message", failed->failure.description()}});
      return;
    } else if (!serve(std::get<Request>(event), cancellation, worker, dispatcher, writer)) {
      return;
    }
  }
}

}  // namespace speech
