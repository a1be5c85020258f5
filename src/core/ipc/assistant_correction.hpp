// The corrections the assistant's answer checks can ask for; carried inside a
// WorkspaceError so the correction round uses the right instruction. Never serialised.
// A plain enumeration: usable from any thread.
#pragma once

#include <string_view>

namespace talvorin::core::ipc {

enum class AssistantCorrection { Audience, SourceFields, Anchors, Schema, Narration };

constexpr std::string_view debug_name(AssistantCorrection correction) {
  switch (correction) {
    case AssistantCorrection::Audience:
      return "Audience";
    case AssistantCorrection::SourceFields:
      return "SourceFields";
    case AssistantCorrection::Anchors:
      return "Anchors";
    case AssistantCorrection::Schema:
      return "Schema";
    case AssistantCorrection::Narration:
      return "Narration";
  }
  return "Audience";
}

}  // namespace talvorin::core::ipc
