/*
 * Checks the size and characters of dictation batches and microphone ids.
 */
#include "ondevice/worker_codec/domain_records.hpp"

#include "ondevice/worker_codec/text_rules.hpp"

namespace talvorin::ondevice::worker_codec {

bool validate_dictation_batch(const std::vector<DictationDelta>& events) {
  if (events.size() > 2) return false;
  std::size_t total = 0;
  for (const DictationDelta& e : events) total += e.text.size();
  // Bounds the bytes before any text is scanned. Two texts of 4,096 four-byte characters come to
  // exactly 32,768 and pass; an empty batch passes too.
  if (total > 32'768) return false;
  for (const DictationDelta& e : events) {
    const auto count = scalar_count(e.text);
    // The limit is in characters, not bytes; a text that yields no count is refused.
    if (!count || *count > 4'096) return false;
    const bool clean = for_each_scalar(e.text, [](char32_t c) { return c == '\t' || c == '\n' || !is_control(c); });
    if (!clean) return false;
  }
  return true;
}

Result<std::string> validate_device_id(std::string_view id) {
  if (!is_clean_text(id, 1, 512)) return std::unexpected(WorkspaceError::validation("Choose an available microphone."));
  return std::string(id);
}

}  // namespace talvorin::ondevice::worker_codec
