// The handle on one child's reader thread: a stop request plus an event descriptor that
// wakes the thread from a blocking read, so that an abort takes effect at its next wait.
// The handle joins the thread; dropped or aborted on that thread, it hands it to the runtime.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "ondevice/capture/capture_client.hpp"

namespace talvorin::ondevice::capture {

struct CaptureClient::Reader {
  static std::shared_ptr<Reader> create();
  ~Reader();

  void start(std::function<void()> body);
  // Stops the thread at its next wait and waits for it to end.
  void abort_and_join();

  std::stop_source stop;
  int wake_fd = -1;

 private:
  std::mutex thread_mutex;
  std::jthread thread;
};

}  // namespace talvorin::ondevice::capture
