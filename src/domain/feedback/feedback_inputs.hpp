// What the clinician sends as feedback or a bug report, read strictly from the page and checked
// before it is sent. A value; its reader shares the kinds' words with feedback.cpp.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/feedback/feedback.hpp"
#include "domain/json_input.hpp"

namespace talvorin::domain::feedback {

struct FeedbackInput {
  FeedbackKind kind = FeedbackKind::Feedback;
  std::string subject;
  std::string message;
  bool allow_contact = false;

  static domain::Decoded<FeedbackInput> from_json(const nlohmann::json& value);
  // The subject comes back trimmed; everything else unchanged.
  std::expected<FeedbackInput, FeedbackFailure> validate() const;
};

}  // namespace talvorin::domain::feedback
