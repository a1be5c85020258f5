// Test support for the capture client: a scripted fake worker in a private folder, the real
// worker, and an owner thread that records what the client hands it and answers acks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ondevice/capture/capture_client.hpp"

namespace talvorin::ondevice::capture::testing {

using nlohmann::json;

inline std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("talvorin-capture-" + name + "-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::filesystem::path env_path(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::filesystem::path() : std::filesystem::path(value);
}

// A fake worker answering request n with `steps[n]`; its log records the environment first.
struct FakeWorker {
  std::filesystem::path dir;
  std::filesystem::path program;
  std::filesystem::path log;

  explicit FakeWorker(const json& steps, const std::string& name = "fake") {
    dir = fresh_dir(name);
    log = dir / "log.jsonl";
    program = dir / "worker";
    // The fake finds its script beside itself, so it needs no argument or variable.
    std::ofstream(dir / "worker.json") << json{{"log", log.string()}, {"steps", steps}}.dump();
    std::filesystem::create_symlink(env_path("TALVORIN_FAKE_CAPTURE_WORKER"), program);
  }
  ~FakeWorker() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  // Answers each request by its type from now on: `answers` maps a request type to its frames.
  void answer_by_type(const json& answers) const {
    std::ofstream(dir / "worker.json") << json{{"log", log.string()}, {"byType", answers}}.dump();
  }

  ExecutableLookup lookup() const {
    return [p = program]() -> Result<std::filesystem::path> { return p; };
  }
  std::vector<json> lines() const {
    std::vector<json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    for (auto& line : lines())
      if (line.contains("id")) out.push_back(line);
    return out;
  }
  std::size_t starts() const {
    std::size_t n = 0;
    for (auto& line : lines())
      if (line.contains("env")) ++n;
    return n;
  }
};

// Polls a state the code under test changes on another thread, for a generous time.
inline bool wait_until(const std::function<bool()>& state,
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!state()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // A short pause, not a spin: the state comes from other processes that need the CPU.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline json frame(const std::string& id, const std::string& type, json body = json::object()) {
  json header = {{"id", id}, {"protocolVersion", 30}, {"type", type}};
  header.update(body);
  return json{{"header", header}};
}

inline ExecutableLookup real_worker() {
  return []() -> Result<std::filesystem::path> { return env_path("TALVORIN_SPEECH_BIN"); };
}

// Receives the client's stream on its own thread; answers acks with `ack_reply()`.
class Owner {
 public:
  explicit Owner(std::size_t capacity = 64) {
    auto [sender, receiver] = core::tasks::bounded_channel<CaptureMessage>(capacity);
    events = std::move(sender);
    thread_ = std::jthread([this, receiver = std::move(receiver)](std::stop_token stop) mutable {
      for (;;) {
        std::optional<CaptureMessage> message;
        if (receiver.receive(message, stop) != core::tasks::WaitEnd::Ready) return;
        if (auto* drained = std::get_if<CaptureDrained>(&*message)) {
          record("Drained");
          drained->done.send({});
          continue;
        }
        auto& frame = std::get<CaptureFrame>(*message);
        std::string tag(worker_codec::response_tag(frame.response));
        if (const auto* failure = std::get_if<worker_codec::response::CaptureFailure>(&frame.response)) {
          tag += ":" + std::string(worker_codec::kCaptureFailureCode[static_cast<std::size_t>(failure->code)].second);
        }
        if (frame.ack) tag += "+ack";
        {
          std::lock_guard lock(mutex_);
          payload_bytes_ += frame.payload.size();
        }
        record(tag);
        if (frame.ack) frame.ack->send(ack_reply ? ack_reply() : Status{});
      }
    });
  }
  ~Owner() { thread_.request_stop(); }

  CaptureEvents events;
  std::function<Status()> ack_reply;

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until `predicate(seen)` holds; false after a generous time.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& predicate) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return predicate(seen_); });
  }
  bool wait_for_tag(const std::string& tag) {
    return wait_for([&](const auto& seen) { return std::find(seen.begin(), seen.end(), tag) != seen.end(); });
  }

 private:
  void record(std::string tag) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(tag));
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::size_t payload_bytes_ = 0;
  std::jthread thread_;
};

}  // namespace talvorin::ondevice::capture::testing
