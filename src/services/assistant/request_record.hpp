// The assistant request a run was in when it ended, kept in one private file while the request
// runs: an answer (its chat and the question's id) or a document (a draft or a preparation
// brief). Nothing clinical is written, only the kind and record ids. The file is written before
// the request's first write and removed when the request ends however it ends, so one that is
// still there at the next start names a request that a kill or a crash cut off. Private chats
// leave no record.
//
// One request at a time (the assistant's admission), so one file. Blocking (file I/O): call from
// a blocking step. The next start moves the last run's file aside (`set_aside_previous`) before
// any request can run; the recovery notice reads it from there and forgets it once told.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::assistant {

struct RunningRequest {
  enum class Kind { Answer, Draft, Brief };
  Kind kind = Kind::Answer;
  std::string chat_id;      // an answer's
  std::string question_id;  // an answer's

  friend bool operator==(const RunningRequest&, const RunningRequest&) = default;
};

class RequestRecord {
 public:
  explicit RequestRecord(std::filesystem::path file) : file_(std::move(file)) {}

  // Removes the record when it goes.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::filesystem::path file) : file_(std::move(file)) {}
    Hold(Hold&& other) noexcept : file_(std::exchange(other.file_, {})) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    std::filesystem::path file_;
  };

  // A record that cannot be written is logged and the request goes on: the record only feeds a
  // notice, and refusing the clinician's question for it would lose more than it saves.
  Hold keep(const RunningRequest& request) const;
  // At start, before any request: the last run's record, when there is one, waits beside it, and
  // what a write cut off by a kill left in the folder goes.
  void set_aside_previous() const;
  // The last run's record; none when there was none or it was cut while being written.
  std::optional<RunningRequest> read_previous() const;
  // Once the notice has it.
  void forget_previous() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path previous() const;
  std::filesystem::path file_;
};

// The last run's request as the notice tells it, then forgotten: an answer only while its question
// is in the workspace with nothing after it (an answer saved just before the end, or a chat
// deleted since, is not told). Under a share of the workspace access.
Result<std::optional<RunningRequest>> take_cut_off_request(vault::Vault& vault, const std::filesystem::path& record);

}  // namespace talvorin::services::assistant
