// The private sound server of the test environment (PULSE_SERVER, TALVORIN_TEST_PULSE=1): each
// test loads its own sinks and sources under names of its own, so tests running at the same time
// never hear each other, and unloads them when it ends.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

#include "audio_helpers.hpp"

namespace speech::testing {

inline bool pulse_available() {
  const char* flag = std::getenv("TALVORIN_TEST_PULSE");
  return flag && std::string(flag) == "1";
}

// A name no other test process uses.
inline std::string unique_name(const std::string& what) {
  static int counter = 0;
  return "talvorin_test_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

inline std::filesystem::path scratch_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("talvorin-capture-tests-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs a program with arguments (no shell); its standard output, or none when it failed.
inline std::optional<std::string> run_program(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> store = args;
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (long n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A module of the test server, unloaded when it goes out of scope.
class PulseModule {
 public:
  explicit PulseModule(std::vector<std::string> arguments) {
    std::vector<std::string> args{"pactl", "load-module"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto index = run_program(args);
    EXPECT_TRUE(index) << "pactl could not load " << arguments.front();
    if (index) index_ = std::stoi(*index);
  }
  ~PulseModule() { unload(); }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;

  bool loaded() const { return index_ >= 0; }
  void unload() {
    if (index_ < 0) return;
    (void)run_program({"pactl", "unload-module", std::to_string(index_)});
    index_ = -1;
  }

 private:
  int index_ = -1;
};

// A null sink to play into, and a microphone-like source that hears it (the sink's monitor
// remapped, so it is not a monitor itself) at its own rate and channel count.
struct TestMicrophone {
  std::string sink = unique_name("sink");
  std::string source = unique_name("mic");
  std::string description = "Talvorin Test Microphone";
  PulseModule sink_module{{"module-null-sink", "sink_name=" + sink, "rate=48000", "channels=1"}};
  std::unique_ptr<PulseModule> source_module;

  TestMicrophone(std::uint32_t rate = 32000, std::uint32_t channels = 2) { plug(rate, channels); }

  void plug(std::uint32_t rate, std::uint32_t channels) {
    source_module = std::make_unique<PulseModule>(std::vector<std::string>{
        "module-remap-source", "source_name=" + source, "master=" + sink + ".monitor", "rate=" + std::to_string(rate),
        "channels=" + std::to_string(channels), "source_properties=\"device.description='" + description + "'\""});
  }
  void unplug() { source_module->unload(); }
  // The sink goes, and with its monitor the source that hears it.
  void remove_sink() { sink_module.unload(); }
};

// Kills the worker's streams on the server, as the server does when it drops a client's stream.
enum class StreamKind { Record, Playback };

inline int kill_streams_of(pid_t worker, StreamKind kind) {
  struct Query {
    pa_mainloop* loop;
    std::string pid;
    std::vector<std::uint32_t> found;
    bool done = false;
    int killed = 0;
    int pending = 0;
  };
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "talvorin-test");
  Query query{loop, std::to_string(worker), {}};
  auto iterate_until = [&](auto done) {
    for (int i = 0; i < 100000 && !done(); ++i)
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
  };
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    iterate_until([&] {
      return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || pa_context_get_state(context) == PA_CONTEXT_READY;
    });
  }
  if (pa_context_get_state(context) == PA_CONTEXT_READY) {
    pa_operation* listed = nullptr;
    if (kind == StreamKind::Record)
      listed = pa_context_get_source_output_info_list(
          context,
          [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (eol)
              q->done = true;
            else if (info) {
              const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
              if (pid && q->pid == pid) q->found.push_back(info->index);
            }
          },
          &query);
    else
      listed = pa_context_get_sink_input_info_list(
          context,
          [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (eol)
              q->done = true;
            else if (info) {
              const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
              if (pid && q->pid == pid) q->found.push_back(info->index);
            }
          },
          &query);
    iterate_until([&] { return query.done; });
    if (listed) pa_operation_unref(listed);
    for (std::uint32_t index : query.found) {
      ++query.pending;
      auto on_killed = [](pa_context*, int success, void* data) {
        auto* q = static_cast<Query*>(data);
        --q->pending;
        if (success) ++q->killed;
      };
      pa_operation* killed = kind == StreamKind::Record
                                 ? pa_context_kill_source_output(context, index, on_killed, &query)
                                 : pa_context_kill_sink_input(context, index, on_killed, &query);
      if (killed)
        pa_operation_unref(killed);
      else
        --query.pending;
    }
    iterate_until([&] { return query.pending == 0; });
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return query.killed;
}

// A 16-bit mono WAV file.
inline void write_wav(const std::filesystem::path& path, std::uint32_t rate, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  const Bytes pcm = pcm16_payload(samples);
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
}

// Spoken words as a WAV file made by espeak-ng; false when it is not installed.
inline bool speech_wav(const std::filesystem::path& path, const std::string& text) {
  return run_program({"espeak-ng", "-w", path.string(), text}).has_value() && std::filesystem::file_size(path) > 44;
}

// A child process the test started; killed and reaped when it goes out of scope.
class Child {
 public:
  // `output`: a file that receives the child's standard output.
  explicit Child(std::vector<std::string> args, const std::filesystem::path& output = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int wait() {
    if (status_ >= 0) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  void stop() {
    if (status_ < 0) ::kill(pid_, SIGTERM);
    (void)wait();
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Plays a WAV file on a sink in real time; `wait` returns once it has been played.
inline std::unique_ptr<Child> play_on(const std::string& sink, const std::filesystem::path& wav) {
  return std::make_unique<Child>(std::vector<std::string>{"paplay", "-d", sink, wav.string()});
}

// Frequency of a steady tone by its rising zero crossings.
inline double tone_frequency(const std::vector<float>& samples, std::size_t from, std::size_t to, double rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t i = from + 1; i < to && i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace speech::testing
