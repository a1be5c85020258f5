// The checks on the assistant's free text: a question or an answer's text, a chat title typed by
// the clinician and the title taken from a chat's first question. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::assistant {

inline constexpr std::size_t kMessageByteLimit = 48000;
inline constexpr std::size_t kChatTitleLimit = 100;
inline constexpr std::size_t kFirstQuestionTitleChars = 40;

// A control character other than tab and line feed anywhere in the text.
bool has_disallowed_control(std::string_view text);
// At most 48,000 bytes, then not blank, then no control character but tab and line feed.
// The text is not changed.
Status validate_message_text(std::string_view text);
// Trimmed; at most 100 characters, no control character, not empty.
Result<std::string> validated_chat_title(std::string_view title);
// The question's words joined by single spaces, cut to 40 characters; never fails.
std::string first_question_title(std::string_view text);

}  // namespace talvorin::domain::assistant
