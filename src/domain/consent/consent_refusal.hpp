// Why a set of consents does not allow the work asked for. Missing consent is one kind;
// every other kind means the participants or records themselves are wrong.
#pragma once

#include <expected>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::consent {

enum class ConsentRefusal {
  Missing,         // a participant has not granted the scope
  NotParticipant,  // a change names someone who is not in this session
  InvalidRecord,   // malformed participant, decision, duplicate or count
};

// The sentence of each kind as the new-session checks show it.
constexpr std::string_view message(ConsentRefusal refusal) {
  switch (refusal) {
    case ConsentRefusal::Missing:
      return "Record consent before recording.";
    case ConsentRefusal::NotParticipant:
      return "Choose a participant in this session.";
    case ConsentRefusal::InvalidRecord:
      return "This consent record is invalid.";
  }
  return "This consent record is invalid.";
}

// The consent store's sentence: missing consent, or anything else about the participants.
constexpr std::string_view store_message(ConsentRefusal refusal) {
  return refusal == ConsentRefusal::Missing ? "Record consent before recording."
                                            : "Choose valid consent for this session's participants.";
}

}  // namespace talvorin::domain::consent
