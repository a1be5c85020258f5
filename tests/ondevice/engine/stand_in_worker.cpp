// A scripted stand-in for the engine worker: speaks the framed protocol on stdin/stdout and
// replays the frames a test wrote into "script.json" beside the path it was started as.
//
// Script: {"version": "0.18.3", "hardware": {...}, "runs": [[step, ...], ...]}.
// Each process start takes the next run (the last one repeats) and answers one step per
// request other than `hello` and `shutdown`, which are answered by themselves. A step:
//   "reply": [frame, ...]      frames are header objects without `protocolVersion`; `id`
//                              defaults to the request's; "payload" (text) follows the header;
//                              a JSON payload (object or array) is sent as its text, with
//                              `payloadBytes` set to its length
//   "garbage": "text"          then these bytes as they are
//   "action": "die"            then exit with status 3 (anything else: keep reading, so a
//                              step without a terminal reply leaves the request hanging)
//   "gate": "<path>"           while the path is a named pipe, the step waits until something is
//                              written to it (the engine stays busy with the request meanwhile)
//   "forward": "<program>"     the request goes as it came to that worker program (started
//                              once, kept for the run) and its one reply frame comes back as
//                              it was written: the real models answer where a test has them
// A reply's string value "$<field>" becomes the request's value of that field.
// `transcribeBegin` and `audioChunk` expect no reply and take no step. "answers": {type: step}
// answers every request of that type with the same step, in every run, without taking one.
// Every request is appended to "requests.log" as "<run> <type> <id>" and its header, with the
// run added as "run", to "requests.jsonl"; each run writes its environment to "environment-<run>".
// "tokenCounter": [program, arg, ...] counts the payload of a request whose step names "$promptTokens":
// the program reads it on stdin and prints that number.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

bool read_exact_from(int fd, void* data, std::size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_all_to(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ::_exit(4);
    done += static_cast<std::size_t>(n);
  }
}

// One frame as it travelled: the length prefix, the header and its payload.
struct Frame {
  json header;
  std::string bytes;
  std::string payload;
};

// Reads a frame; a payload follows when the header announces one.
std::optional<Frame> read_frame(int fd) {
  unsigned char prefix[4];
  if (!read_exact_from(fd, prefix, 4)) return std::nullopt;
  const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t(prefix[3]) << 24);
  std::string header(length, '\0');
  if (!read_exact_from(fd, header.data(), length)) return std::nullopt;
  Frame frame{json::parse(header), std::string(reinterpret_cast<char*>(prefix), 4) + header};
  if (frame.header.contains("payloadBytes")) {
    std::string payload(frame.header["payloadBytes"].get<std::size_t>(), '\0');
    if (!read_exact_from(fd, payload.data(), payload.size())) return std::nullopt;
    frame.bytes += payload;
    frame.payload = std::move(payload);
  }
  return frame;
}

// The real worker a "forward" step hands its request to, started on first use.
class Forward {
 public:
  ~Forward() {
    if (pid_ <= 0) return;
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string exchange(const std::string& program, const Frame& request) {
    if (pid_ <= 0) start(program);
    write_all_to(to_, request.bytes);
    auto reply = read_frame(from_);
    if (!reply) ::_exit(5);
    return reply->bytes;
  }

 private:
  void start(const std::string& program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) ::_exit(6);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

void write_all(const std::string& bytes) { write_all_to(STDOUT_FILENO, bytes); }

json with_request_values(json value, const json& request) {
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (text.size() > 1 && text[0] == '$' && request.contains(text.substr(1))) return request[text.substr(1)];
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) item = with_request_values(item, request);
  }
  return value;
}

void send(const json& frame, const std::string& request_id) {
  json header = {{"id", frame.value("id", request_id)}, {"protocolVersion", 30}};
  for (const auto& [key, value] : frame.items()) {
    if (key != "id" && key != "payload") header[key] = value;
  }
  std::string payload;
  if (frame.contains("payload")) {
    payload = frame["payload"].is_string() ? frame["payload"].get<std::string>() : frame["payload"].dump();
    if (!frame["payload"].is_string()) header["payloadBytes"] = payload.size();
  }
  const std::string text = header.dump();
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
  bytes += text;
  bytes += payload;
  write_all(bytes);
}

// The scripted counter's number for `payload`, or -1.
long long counted_tokens(const json& counter, const std::filesystem::path& folder, const std::string& payload) {
  const auto input = folder / "counted-payload";
  std::ofstream(input, std::ios::binary) << payload;
  std::string command;
  for (const auto& part : counter) command += "'" + part.get<std::string>() + "' ";
  command += "< '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  long long count = -1;
  if (std::fscanf(pipe, "%lld", &count) != 1) count = -1;
  ::pclose(pipe);
  return count;
}

int next_run(const std::filesystem::path& folder) {
  const auto starts = folder / "starts";
  int run = 0;
  {
    std::ifstream in(starts);
    std::string line;
    while (std::getline(in, line)) ++run;
  }
  std::ofstream(starts, std::ios::app) << ::getpid() << '\n';
  std::ofstream environment(folder / ("environment-" + std::to_string(run)));
  for (char** entry = environ; *entry != nullptr; ++entry) environment << *entry << '\n';
  return run;
}

}  // namespace

int main(int, char** argv) {
  const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
  std::ifstream script_file(folder / "script.json");
  const json script = json::parse(std::string(std::istreambuf_iterator<char>(script_file), {}));
  const int run = next_run(folder);
  const json& runs = script.at("runs");
  const json& steps = runs.at(std::min<std::size_t>(static_cast<std::size_t>(run), runs.size() - 1));
  std::size_t next_step = 0;
  Forward forward;

  for (;;) {
    auto frame = read_frame(STDIN_FILENO);
    if (!frame) return 0;
    json* request = &frame->header;
    const std::string type = request->value("type", "");
    const std::string id = request->value("id", "");
    std::ofstream(folder / "requests.log", std::ios::app) << run << ' ' << type << ' ' << id << std::endl;
    {
      json logged = *request;
      logged["run"] = run;
      std::ofstream(folder / "requests.jsonl", std::ios::app) << logged.dump() << std::endl;
    }
    if (type == "hello") {
      json hello = {{"type", "hello"}, {"speechEngineVersion", script.value("version", "0.18.3")}};
      if (script.contains("hardware")) hello["hardware"] = script["hardware"];
      send(hello, id);
      continue;
    }
    if (type == "shutdown") {
      send(json{{"type", "shutdown"}}, id);
      return 0;
    }
    const json* answer = nullptr;
    if (script.contains("answers") && script["answers"].contains(type)) {
      answer = &script["answers"][type];
    } else if (type == "transcribeBegin" || type == "audioChunk") {
      continue;
    }
    if (answer == nullptr && next_step >= steps.size()) {
      send(json{{"type", "error"}, {"message", "no scripted reply"}}, id);
      continue;
    }
    const json& step = answer != nullptr ? *answer : steps[next_step++];
    // A test holds this answer back while the gate is a pipe: until it writes to it.
    if (step.contains("gate") && std::filesystem::is_fifo(step["gate"].get<std::string>())) {
      std::ifstream(step["gate"].get<std::string>()).get();
    }
    if (step.contains("forward")) {
      write_all(forward.exchange(step["forward"].get<std::string>(), *frame));
      continue;
    }
    // Counting starts a tokenizer: only for the replies that name the count, not for each audio batch.
    if (script.contains("tokenCounter") && !frame->payload.empty() &&
        step.dump().find("\"$promptTokens\"") != std::string::npos) {
      (*request)["promptTokens"] = counted_tokens(script["tokenCounter"], folder, frame->payload);
    }
    for (const json& frame : step.value("reply", json::array())) send(with_request_values(frame, *request), id);
    if (step.contains("garbage")) write_all(step["garbage"].get<std::string>());
    if (step.value("action", "") == "die") ::_exit(3);
    // "hang": nothing more; the next request (or the end of input) is awaited.
  }
}
