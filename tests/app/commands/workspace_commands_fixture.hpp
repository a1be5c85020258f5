// The page's commands on a real audited workspace, routed exactly as the page calls them:
// the registered command table, the router, a desktop handle whose managed state holds the
// vault, the job table, the transcript edits and a knowledge index that records what it was
// told (and can be made to refuse). Answers are waited for with a deadline.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands/all_commands.hpp"
#include "app/commands/router.hpp"
#include "fakes/recording_app.hpp"
#include "workflow/jobs/job_cancellers.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/knowledge/knowledge_changes.hpp"
#include "services/transcription/transcript_edits.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"

namespace talvorin::app::commands::testing {

using Json = nlohmann::ordered_json;

// Remembers every notice as "<kind> <id>"; refuses all of them while `refusal` is set.
class RecordingKnowledge final : public services::knowledge::KnowledgeChanges {
 public:
  Status client_state_changed(std::string_view id) override { return note("client", id); }
  Status session_removed(std::string_view id) override { return note("removed", id); }
  Status source_changed(std::string_view id) override { return note("source", id); }
  Status roster_metadata_changed(std::string_view id) override { return note("roster", id); }

  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    notices_.clear();
  }
  void refuse(std::optional<WorkspaceError> error) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(error);
  }

 private:
  Status note(std::string_view kind, std::string_view id) {
    std::lock_guard lock(mutex_);
    if (refusal_) return std::unexpected(*refusal_);
    notices_.push_back(std::string(kind) + " " + std::string(id));
    return {};
  }
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::optional<WorkspaceError> refusal_;
};

// What the page receives: a value, or a refusal {code, message} (code "invalid_args" for the
// framework's argument text).
struct Answer {
  bool ok = false;
  Json value;

  std::string code() const { return !ok && value.is_object() ? value.value("code", "") : ""; }
  std::string message() const {
    if (ok) return "";
    return value.is_object() ? value.value("message", "") : value.is_string() ? value.get<std::string>() : "";
  }
  bool argument_error() const { return code() == "invalid_args"; }
};

inline nlohmann::json client_fields(const std::string& name, const std::string& preference = "Allowed");

inline void expect_refused(const Answer& answer, const std::string& code, const std::string& message);

class WorkspaceCommandsTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    jobs_ = workflow::jobs::JobManager::create(std::make_shared<workflow::events::WorkspaceEvents>());
    edits_ = std::make_shared<services::transcription::TranscriptEdits>(vault_, knowledge_);
    app_.state().manage(vault_);
    app_.state().manage(jobs_);
    app_.state().manage(edits_);
    app_.state().manage(cancellers_);
    app_.state().manage<services::knowledge::KnowledgeChanges>(knowledge_);
    CommandTable table;
    auto registered = register_service_commands(table);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    router_ = std::make_unique<CommandRouter>(std::move(table));
  }

  Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
              const std::string& window = "main") {
    auto resolver = std::make_shared<talvorin::testing::RecordingResolver>();
    const bool known = router_->route(app_, {command, std::move(args), window, resolver});
    EXPECT_TRUE(known) << command << " is not registered";
    auto answer = resolver->wait();
    EXPECT_TRUE(answer.has_value()) << command << " gave no answer";
    if (!answer) return {};
    return {answer->ok, answer->value};
  }
  Answer input(const std::string& command, nlohmann::json value) {
    return call(command, {{"input", std::move(value)}});
  }

  // Every workspace command answers the main window only, then an open vault only: each call
  // is refused from another window, then the vault is locked and each is refused again.
  void expect_gated(std::span<const std::pair<std::string, nlohmann::json>> commands) {
    for (const auto& [command, args] : commands) {
      SCOPED_TRACE(command);
      expect_refused(call(command, args, "settings"), "unauthorized_window",
                     "Workspace commands are only available from the main window.");
    }
    ASSERT_TRUE(vault_->lock().has_value());
    for (const auto& [command, args] : commands) {
      SCOPED_TRACE(command);
      expect_refused(call(command, args), "vault_locked", "The workspace is locked.");
    }
  }

  // A client made through the page's own command.
  Json create_client(const std::string& name, const std::string& preference = "Allowed") {
    auto created = input("create_client", client_fields(name, preference));
    EXPECT_TRUE(created.ok) << created.value;
    return created.value;
  }

  talvorin::testing::RecordingApp app_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  std::shared_ptr<RecordingKnowledge> knowledge_ = std::make_shared<RecordingKnowledge>();
  std::shared_ptr<services::transcription::TranscriptEdits> edits_;
  std::shared_ptr<workflow::jobs::JobCancellers> cancellers_ = std::make_shared<workflow::jobs::JobCancellers>();
  std::unique_ptr<CommandRouter> router_;
};

// The fields of a new client as the page sends them.
inline nlohmann::json client_fields(const std::string& name, const std::string& preference) {
  return {{"name", name}, {"reference", ""}, {"pronouns", ""}, {"email", ""},
          {"phone", ""},  {"focus", ""},     {"notes", ""},    {"recordingPreference", preference}};
}

// Checks one answer against the page's expectation: `code` empty for the framework's argument
// error (code "invalid_args", a message that starts with `message`).
inline void expect_refused(const Answer& answer, const std::string& code, const std::string& message) {
  ASSERT_FALSE(answer.ok) << answer.value;
  if (code.empty()) {
    EXPECT_TRUE(answer.argument_error()) << answer.value;
    EXPECT_TRUE(answer.message().starts_with(message)) << answer.value;
    return;
  }
  EXPECT_EQ(answer.code(), code) << answer.value;
  EXPECT_EQ(answer.message(), message) << answer.value;
}

}  // namespace talvorin::app::commands::testing
