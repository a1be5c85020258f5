// Drives a running worker one request at a time: frames are collected as they arrive, and a test
// waits for the frame it expects (with a generous limit) instead of feeding everything at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "worker_process.hpp"

namespace speech::testing {

class WorkerSession {
 public:
  // Starts the worker with `args` and the test's environment plus `extra_env` ("NAME=value").
  explicit WorkerSession(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const std::string path = worker_path();
    std::vector<std::string> argv_store{path};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The first of two equal names wins, so the extra entries go first.
    std::vector<std::string> env_store = extra_env;
    for (char** entry = environ; *entry; ++entry) env_store.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : env_store) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_frames(fd); });
    errors_ = std::thread([this, fd = err[0]] {
      char buffer[4096];
      for (long n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard guard(lock_);
        standard_error_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  ~WorkerSession() {
    if (pid_ > 0 && exit_status_ < 0) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  WorkerSession(const WorkerSession&) = delete;
  WorkerSession& operator=(const WorkerSession&) = delete;

  pid_t pid() const { return pid_; }

  void send(const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const long n = ::write(input_, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0) << "the worker stopped reading";
      at += static_cast<std::size_t>(n);
    }
  }

  // The first frame from `from` on that matches, or none after `limit`.
  std::optional<ResponseFrame> wait_for(const std::function<bool(const ResponseFrame&)>& match, std::size_t from = 0,
                                        std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock guard(lock_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t at = from;;) {
      for (; at < frames_.size(); ++at)
        if (match(frames_[at])) return frames_[at];
      if (closed_) return std::nullopt;
      if (arrived_.wait_until(guard, deadline) == std::cv_status::timeout && at == frames_.size()) return std::nullopt;
    }
  }

  // The reply to request `id`.
  std::optional<ResponseFrame> reply(const std::string& id) {
    return wait_for([&](const ResponseFrame& f) { return f.header.value("id", "") == id; });
  }

  // Sends the request and waits for its reply.
  std::optional<ResponseFrame> ask(const std::string& id, const std::string& type,
                                   nlohmann::json extra = nlohmann::json::object(), const Bytes& payload = {}) {
    send(request(id, type, std::move(extra), payload));
    return reply(id);
  }

  std::size_t count() {
    std::lock_guard guard(lock_);
    return frames_.size();
  }

  std::vector<ResponseFrame> frames() {
    std::lock_guard guard(lock_);
    return frames_;
  }

  std::string standard_error() {
    std::lock_guard guard(lock_);
    return standard_error_;
  }

  // Waits for the worker to close its output (it exits) while the input stays open; false when
  // `limit` passes first.
  bool output_closes(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, limit, [this] { return closed_; });
  }

  // Ends the input and waits for the worker to exit; returns its exit status.
  int finish() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (errors_.joinable()) errors_.join();
    if (exit_status_ < 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_status_;
  }

 private:
  void read_frames(int fd) {
    Bytes pending;
    std::uint8_t buffer[65536];
    for (long n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      pending.insert(pending.end(), buffer, buffer + n);
      std::size_t whole = complete_prefix(pending);
      if (whole == 0) continue;
      auto parsed = split_frames(Bytes(pending.begin(), pending.begin() + static_cast<long>(whole)));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole));
      std::lock_guard guard(lock_);
      for (auto& f : parsed) frames_.push_back(std::move(f));
      arrived_.notify_all();
    }
    ::close(fd);
    std::lock_guard guard(lock_);
    closed_ = true;
    arrived_.notify_all();
  }

  // Bytes of `data` that form whole frames (header and, for audio events, payload).
  static std::size_t complete_prefix(const Bytes& data) {
    std::size_t at = 0;
    for (;;) {
      if (data.size() - at < 4) return at;
      const std::uint32_t n = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t{data[at + 3]} << 24;
      if (data.size() - at - 4 < n) return at;
      const auto header =
          nlohmann::json::parse(data.begin() + static_cast<long>(at + 4), data.begin() + static_cast<long>(at + 4 + n));
      std::size_t payload = 0;
      if (carries_payload(header)) payload = header["payloadBytes"].get<std::size_t>();
      if (data.size() - at - 4 - n < payload) return at;
      at += 4 + n + payload;
    }
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int exit_status_ = -1;
  std::thread reader_;
  std::thread errors_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<ResponseFrame> frames_;
  std::string standard_error_;
  bool closed_ = false;
};

// The model locations a worker over scripted models is loaded with: the paths are placeholders the
// scripted models ignore, so tests differ only in these few values.
struct ScriptedModelPaths {
  std::string live_asr_dir = "/m/live";
  int parallel_chunks = 1;
  std::string live_encoder_units = "cpuOnly";
};

inline nlohmann::json scripted_model_paths(const ScriptedModelPaths& with = {}) {
  return {{"ctcDir", "/m/ctc"},
          {"liveAsrDir", with.live_asr_dir},
          {"asrDir", "/m/asr"},
          {"diarizerDir", "/m/diarizer"},
          {"diarizerComponent", "diarizer.bin"},
          {"diarizerPreset", "vad-campp-ahc-v1"},
          {"voiceActivityDir", "/m/vad"},
          {"computeUnits", "cpuOnly"},
          {"encoderComputeUnits", "cpuOnly"},
          {"liveEncoderComputeUnits", with.live_encoder_units},
          {"asrParallelChunks", with.parallel_chunks}};
}

inline Bytes text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A request's progress frames and its one other reply.
struct Exchange {
  std::vector<ResponseFrame> progress;
  std::optional<ResponseFrame> reply;
};

inline Exchange exchange(WorkerSession& worker, const std::string& id, const std::string& type,
                         nlohmann::json extra = nlohmann::json::object(), const Bytes& payload = {}) {
  const auto from = worker.count();
  worker.send(request(id, type, std::move(extra), payload));
  Exchange out;
  out.reply = worker.wait_for(
      [&](const ResponseFrame& f) { return f.header.value("id", "") == id && f.header["type"] != "progress"; }, from);
  for (const auto& f : worker.frames())
    if (f.header.value("id", "") == id && f.header["type"] == "progress") out.progress.push_back(f);
  return out;
}

// The stages the request reported, without its fraction-only progress.
inline std::vector<std::string> stages(const Exchange& e) {
  std::vector<std::string> out;
  for (const auto& f : e.progress)
    if (!f.header.contains("completedFraction")) out.push_back(f.header["stage"]);
  return out;
}

}  // namespace speech::testing
