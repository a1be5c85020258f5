// Cancellation trees: a stop source whose stop is also requested when a parent token stops.
// The link lives as long as the ChildStopSource; copies of its source and tokens share the
// one stop state. Safe to use from any thread.
#pragma once

#include <memory>
#include <stop_token>

namespace talvorin::ondevice::engine {

class ChildStopSource {
 public:
  ChildStopSource() = default;
  explicit ChildStopSource(const std::stop_token& parent) {
    if (parent.stop_possible()) link_ = std::make_unique<Link>(parent, Stopper{source_});
  }

  std::stop_source source() const { return source_; }
  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }
  bool stop_requested() const { return source_.stop_requested(); }

 private:
  struct Stopper {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };
  using Link = std::stop_callback<Stopper>;

  std::stop_source source_;
  std::unique_ptr<Link> link_;
};

}  // namespace talvorin::ondevice::engine
