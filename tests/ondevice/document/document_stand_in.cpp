// A stand-in for the document worker that misbehaves on purpose. It reads one request frame,
// records it (and whether its input then ended) under TALVORIN_STAND_IN_RECORD, and answers
// as TALVORIN_STAND_IN_MODE says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Reads one framed request from standard input, saves what it saw and then sends the reply, exit
// code or silence that the mode calls for. main uses read_exact for the length, header and
// payload, and waits for the input to end before it writes the record. The record comes before the
// reply, so a test can find it even when no answer follows.
bool read_exact(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(0, bytes, size);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A pipe may take only part of the bytes, so the loop carries on from where the last write
// stopped.
void write_all(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// The length prefix is little-endian and counts the JSON header only: a 300-byte header gives 2C
// 01 00 00. The payload size is whatever the caller put in payloadBytes and is not compared with
// the payload, which lets pdf-short announce too much.
void reply(const nlohmann::json& header, const std::string& payload = {}) {
  const std::string text = header.dump();
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  write_all(frame + text + payload);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main() {
  std::uint8_t length[4];
  if (!read_exact(length, 4)) return 3;
  // The top byte is widened first, because shifting a promoted int by 24 could run into its sign
  // bit.
  const std::uint32_t n = length[0] | length[1] << 8 | length[2] << 16 | std::uint32_t{length[3]} << 24;
  std::string header(n, '\0');
  if (!read_exact(header.data(), n)) return 3;
  const auto request = nlohmann::json::parse(header);
  std::string payload(request.value("payloadBytes", std::size_t{0}), '\0');
  if (!read_exact(payload.data(), payload.size())) return 3;
  char extra;
  // Blocks until the other side closes the pipe or sends another byte. A caller that keeps its end
  // open gets neither record nor reply.
  const bool input_ended = ::read(0, &extra, 1) == 0;

  const std::string mode = env("TALVORIN_STAND_IN_MODE");
  if (const std::string record = env("TALVORIN_STAND_IN_RECORD"); !record.empty()) {
    nlohmann::json seen = {
        {"request", request}, {"payload", payload}, {"inputEnded", input_ended}, {"pid", ::getpid()}};
    // Written beside the target and then renamed, so a test polling for the record never reads
    // half a JSON text.
    const std::string temp = record + ".part";
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
      std::fputs(seen.dump().c_str(), f);
      std::fclose(f);
      std::rename(temp.c_str(), record.c_str());
    }
  }
  const std::string id = request.value("id", "");
  const nlohmann::json base = {{"id", id}, {"protocolVersion", 30}};
  auto with = [&](nlohmann::json body) {
    nlohmann::json h = base;
    h.update(body);
    return h;
  };
  const std::string pdf = "%PDF-1.5 stand-in document body";
  if (mode == "silent") {
    // pause returns after a handled signal, hence the loop; only being killed ends the process.
    for (;;) ::pause();
  } else if (mode == "pdf") {
    reply(with({{"type", "pdfDocument"}, {"payloadBytes", pdf.size()}, {"pages", 1}}), pdf);
  } else if (mode == "pdf-19-bytes") {
    // Header and payload agree on 19 bytes, so the size itself is the only fault.
    reply(with({{"type", "pdfDocument"}, {"payloadBytes", 19}, {"pages", 1}}), pdf.substr(0, 19));
  } else if (mode == "pdf-no-dash") {
    std::string bad = pdf;
    bad[4] = 'x';
    reply(with({{"type", "pdfDocument"}, {"payloadBytes", bad.size()}, {"pages", 1}}), bad);
  } else if (mode == "pdf-short") {
    // Announces 100 bytes but sends the 31 of the body, then exits, so the reader meets the end
    // early.
    reply(with({{"type", "pdfDocument"}, {"payloadBytes", 100}, {"pages", 1}}), pdf);
  } else if (mode == "copied-exit-1") {
    reply(with({{"type", "documentCopied"}, {"payloadBytes", 1}, {"plainTextBytes", 1}, {"htmlBytes", 0}}), "x");
    // The reply is well formed; the exit code alone makes this a failure.
    return 1;
  } else if (mode == "wrong-id") {
    reply({{"id", "other"}, {"protocolVersion", 30}, {"type", "audioRemuxed"}});
  } else if (mode == "remuxed") {
    reply(with({{"type", "audioRemuxed"}}));
  } else if (mode == "remuxed-exit-1") {
    reply(with({{"type", "audioRemuxed"}}));
    return 1;
  } else if (mode == "printed" || mode == "not-printed") {
    reply(with({{"type", "recoveryPrinted"}, {"printed", mode == "printed"}}));
  } else if (mode == "printed-then-hang") {
    reply(with({{"type", "recoveryPrinted"}, {"printed", true}}));
    for (;;) ::pause();
  } else {
    // Also the answer for an unset or unknown mode. The process still exits with 0, so the failure
    // lies in the reply.
    reply(with({{"type", "error"}, {"message", "The document action could not be completed."}}));
  }
  return 0;
}
