// The chat routes (which system text the model gets and which tools it is offered for one
// question) and the state machine that counts an answer's rounds of record lookups and refuses
// any step out of order. Pure values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::assistant {

enum class ChatRoute : std::uint8_t { Greeting, WorkspaceOnly, General, WorkspaceAndGeneral, Grounded };

inline constexpr std::uint64_t kToolRounds = 4;
inline constexpr std::size_t kCallsPerRound = 4;

// The first part of the grounded route's text, shared by every grounded request.
std::string shared_static_system_text();
std::string route_system(ChatRoute route);
// Record tools (search only with a search service), and the final-answer tool on the grounded
// route once the turn has citations.
Result<std::vector<nlohmann::json>> route_tools(ChatRoute route, bool with_search, bool with_citations);

enum class AgentState : std::uint8_t { Start, ModelWithTools, AnswerOnly, ToolsRunning, Done, Cancelled, Failed };

struct AgentEvent {
  enum class Kind : std::uint8_t { Start, FinishLookups, AnswerAccepted, ToolCalls, ToolsCompleted, Cancel, Fail };
  Kind kind;
  std::size_t calls = 0;  // ToolCalls only
};

class AgentStateMachine {
 public:
  explicit AgentStateMachine(std::uint64_t max_rounds) : max_rounds_(max_rounds) {}
  // A step out of order moves the machine to Failed; a terminal state ignores every event.
  std::pair<AgentState, std::uint64_t> step(AgentEvent event);
  AgentState state() const { return state_; }
  std::uint64_t rounds() const { return rounds_; }
  bool terminal() const {
    return state_ == AgentState::Done || state_ == AgentState::Cancelled || state_ == AgentState::Failed;
  }

 private:
  AgentState state_ = AgentState::Start;
  std::uint64_t rounds_ = 0;
  std::uint64_t max_rounds_;
};

}  // namespace talvorin::services::assistant
