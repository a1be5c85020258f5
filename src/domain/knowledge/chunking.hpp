// Cutting record text into chunks that fit the embedding model: consecutive parts of a note,
// section or clinician note, and speaker windows of a transcript with a context prefix quoting
// the other speakers. Stateless; the token counter is the caller's and any error it gives ends
// the chunking unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/knowledge/knowledge_records.hpp"

namespace talvorin::domain::knowledge {

using TokenCounter = std::function<KResult<std::size_t>(std::string_view)>;

inline constexpr std::size_t kMaxSplitBytes = 262144;
inline constexpr std::size_t kMaxChunkTokens = 2048;
inline constexpr std::size_t kMaxCandidateBytes = 65536;
inline constexpr std::size_t kWindowWords = 250;

struct KnowledgeSourcePart {
  std::string text;
  KnowledgeSource source;
  TextHash text_hash{};
};

struct TranscriptSourceLine {
  std::string id;
  std::string speaker;
  std::string text;
  KnowledgeSpeakerRole role = KnowledgeSpeakerRole::Unknown;
};

struct TranscriptWindow {
  std::string text;
  TranscriptSource source;
  std::optional<std::string> context_prefix;
  TextHash text_hash{};
  KnowledgeSpeakerRole speaker_role = KnowledgeSpeakerRole::Unknown;
};

KResult<std::vector<std::string>> split_text(std::string_view text, std::size_t max_tokens, const TokenCounter& count);
KResult<std::vector<KnowledgeSourcePart>> source_parts(const KnowledgeSource& source, std::string_view text,
                                                       const TokenCounter& count);
std::vector<std::string_view> split_words(std::string_view text);
KResult<bool> fits_tokens(std::string_view text, const TokenCounter& count);
KResult<std::vector<TranscriptWindow>> windows(const std::vector<TranscriptSourceLine>& lines,
                                               const TokenCounter& count);

}  // namespace talvorin::domain::knowledge
