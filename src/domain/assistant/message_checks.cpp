/*
 * Checks message text without changing it, and builds chat titles as new strings. The two
 * validating functions stop at the first rule broken and report that error alone, while
 * first_question_title accepts whatever it is given.
 */
#include "domain/assistant/message_checks.hpp"

#include "core/base/try.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/single_line.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant {

bool has_disallowed_control(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](char32_t c) {
    if (is_control(c) && c != U'\t' && c != U'\n') found = true;
  });
  return found;
}

// The order decides the error: 48,001 spaces are reported as too long, not as empty.
Status validate_message_text(std::string_view text) {
  if (text.size() > kMessageByteLimit) return fail(AssistantError::MessageTooLong);
  if (trim(text).empty()) return fail(AssistantError::MessageEmpty);
  if (has_disallowed_control(text)) return fail(AssistantError::MessageControl);
  return {};
}

Result<std::string> validated_chat_title(std::string_view title) {
  std::string cleaned = TRY(clean_single_line(title, kChatTitleLimit, "Chat title"));
  if (cleaned.empty()) return fail(AssistantError::ChatTitleEmpty);
  return cleaned;
}

std::string first_question_title(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  bool gap = false;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = decode_at(text, i);
    if (is_white_space(c)) {
      // A gap is only remembered here and written before the next visible character, so leading
      // and trailing white space leaves nothing: "  a \n b " becomes "a b".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(' ');
    gap = false;
    joined.append(text.substr(start, i - start));
  }
  return std::string(first_chars(joined, kFirstQuestionTitleChars));
}

}  // namespace talvorin::domain::assistant
