#include "services/assistant/request_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "platform/log/log.hpp"
#include "services/chosen_file/private_file.hpp"
#include "vault/assistant/chats.hpp"

namespace talvorin::services::assistant {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordBytes = 256;

std::string_view kind_word(RunningRequest::Kind kind) {
  switch (kind) {
    case RunningRequest::Kind::Answer:
      return "answer";
    case RunningRequest::Kind::Draft:
      return "draft";
    case RunningRequest::Kind::Brief:
      return "brief";
  }
  return "answer";
}

std::string record_text(const RunningRequest& request) {
  std::string text(kind_word(request.kind));
  if (request.kind == RunningRequest::Kind::Answer) text += " " + request.chat_id + " " + request.question_id;
  return text + "\n";
}

// The final newline tells a whole record from one cut while it was written.
std::optional<RunningRequest> parse_record(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const auto word_end = text.find(' ');
  const std::string_view word = text.substr(0, word_end);
  RunningRequest request;
  if (word == "draft" || word == "brief") {
    if (word_end != std::string_view::npos) return std::nullopt;
    request.kind = word == "draft" ? RunningRequest::Kind::Draft : RunningRequest::Kind::Brief;
    return request;
  }
  if (word != "answer" || word_end == std::string_view::npos) return std::nullopt;
  const std::string_view ids = text.substr(word_end + 1);
  const auto space = ids.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto chat = domain::validate_uuid_id(ids.substr(0, space), "Chat ID");
  auto question = domain::validate_uuid_id(ids.substr(space + 1), "Message ID");
  if (!chat || !question) return std::nullopt;
  request.chat_id = std::move(*chat);
  request.question_id = std::move(*question);
  return request;
}

}  // namespace

RequestRecord::Hold::~Hold() {
  if (!file_.empty() && ::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    platform::log::warning("assistant: request record not removed errno={}", errno);
  }
}

RequestRecord::Hold RequestRecord::keep(const RunningRequest& request) const {
  // Staged, synced and renamed over the record with its folder synced, so the record is always
  // whole or absent, and there once the request's first write is.
  const std::string text = record_text(request);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written =
          chosen_file::write_private_file_with(file_, [&](int fd) { return chosen_file::write_all(fd, bytes); });
      !written) {
    platform::log::warning("assistant: request record not written errno={}", written.error().value());
    return Hold();
  }
  return Hold(file_);
}

fs::path RequestRecord::previous() const {
  fs::path path = file_;
  path += ".previous";
  return path;
}

void RequestRecord::set_aside_previous() const {
  // A record set aside by a run that ended before telling it stays to be told; a newer one
  // replaces it, and tells as much.
  if (::rename(file_.c_str(), previous().c_str()) != 0 && errno != ENOENT) {
    platform::log::warning("assistant: request record not set aside errno={}", errno);
  }
  // A kill between a record's staging file and its rename leaves the staging file behind; nothing
  // else stages in this folder while the program starts.
  if (const auto removed = chosen_file::remove_staging_leftovers(file_.parent_path()); removed > 0) {
    platform::log::info("assistant: staging files of a cut-off record removed count={}", removed);
  }
}

void RequestRecord::forget_previous() const {
  if (::unlink(previous().c_str()) != 0 && errno != ENOENT) {
    platform::log::warning("assistant: request record not removed errno={}", errno);
  }
}

std::optional<RunningRequest> RequestRecord::read_previous() const {
  const fs::path path = previous();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, kMaxRecordBytes + 1> buffer{};
  std::size_t got = 0;
  for (;;) {
    const auto n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == buffer.size()) break;
  }
  ::close(fd);
  if (got > kMaxRecordBytes) return std::nullopt;
  return parse_record(std::string_view(buffer.data(), got));
}

Result<std::optional<RunningRequest>> take_cut_off_request(vault::Vault& vault, const fs::path& record) {
  const RequestRecord records(record);
  auto request = records.read_previous();
  if (request && request->kind == RunningRequest::Kind::Answer) {
    // A failed read keeps the record for the next take.
    if (!TRY(vault::assistant::assistant_question_unanswered(vault, request->chat_id, request->question_id)))
      request.reset();
  }
  records.forget_previous();
  return request;
}

}  // namespace talvorin::services::assistant
