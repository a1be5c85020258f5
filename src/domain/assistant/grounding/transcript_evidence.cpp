/*
 * Renders transcript lines and speaker rosters as prefixed JSON text, and shortens long text to a
 * token budget. Saved speakers are looked up by id and their roles mapped to excerpt words; names,
 * ids and words pass through neutral_record_text before being quoted. The two bounding functions
 * try the full text, then the marker alone, and then search the character cut points for the
 * longest piece that fits beside the marker.
 */
#include "domain/assistant/grounding/transcript_evidence.hpp"

#include <set>

#include "domain/assistant/grounding/source_text.hpp"

namespace talvorin::domain::assistant::grounding {
namespace {

// Indexed by the ExcerptRole value in both directions, so the words must stay in the order of the
// enumerators.
constexpr std::string_view kRoleWords[] = {"unknown", "therapist", "client", "other"};

// The first match wins. The pointer refers into the caller's span and lasts no longer than its
// storage.
const session::SessionSpeakerRecord* saved_speaker(std::string_view id,
                                                   std::span<const session::SessionSpeakerRecord> speakers) {
  for (const auto& speaker : speakers)
    if (speaker.id == id) return &speaker;
  return nullptr;
}

Result<bool> count_fits(const TokenCounter& count, std::string_view text, std::size_t budget) {
  return TRY(count(text)) <= budget;
}

}  // namespace

std::string_view as_str(ExcerptRole role) { return kRoleWords[static_cast<std::size_t>(role)]; }

std::optional<ExcerptRole> excerpt_role_from(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kRoleWords); ++i)
    if (kRoleWords[i] == word) return static_cast<ExcerptRole>(i);
  return std::nullopt;
}

ExcerptRole excerpt_role(const session::SessionSpeakerRecord& speaker,
                         const std::optional<std::string>& self_speaker_id) {
  // Tested before the saved role, so the clinician's own speaker reads as therapist even if saved
  // as client or unassigned.
  if (self_speaker_id && speaker.id == *self_speaker_id) return ExcerptRole::Therapist;
  switch (speaker.role) {
    case session::SpeakerRole::Therapist:
      return ExcerptRole::Therapist;
    case session::SpeakerRole::Client:
      return ExcerptRole::Client;
    case session::SpeakerRole::Other:
      return ExcerptRole::Other;
    case session::SpeakerRole::Unassigned:
      return ExcerptRole::Unknown;
  }
  return ExcerptRole::Unknown;
}

std::string render_transcript_excerpt(const std::optional<std::string>& name, ExcerptRole role,
                                      std::string_view words) {
  std::string out(kExcerptPrefix);
  out += "{\"speaker\":{\"name\":";
  // A missing name gives a bare JSON null, distinct from a speaker whose name is the quoted word
  // "null".
  out += name ? json_string(neutral_record_text(*name)) : std::string("null");
  out += ",\"role\":";
  out += json_string(as_str(role));
  out += "},\"words\":";
  out += json_string(neutral_record_text(words));
  out += '}';
  return out;
}

std::string render_saved_transcript_excerpt(std::string_view speaker_id,
                                            std::span<const session::SessionSpeakerRecord> speakers,
                                            const std::optional<std::string>& self_speaker_id, std::string_view words) {
  if (const auto* speaker = saved_speaker(speaker_id, speakers))
    return render_transcript_excerpt(speaker->name, excerpt_role(*speaker, self_speaker_id), words);
  return render_transcript_excerpt(std::string(speaker_id), ExcerptRole::Unknown, words);
}

std::string transcript_speaker_roster(std::span<const session::TranscriptLineRecord> lines,
                                      std::span<const session::SessionSpeakerRecord> speakers,
                                      const std::optional<std::string>& self_speaker_id) {
  // The set removes repeats and sorts the ids, so the roster does not depend on who spoke first.
  // No lines give an empty array after the prefix.
  std::set<std::string> ids;
  for (const auto& line : lines) ids.insert(line.speaker);
  std::string out(kRosterPrefix);
  out += '[';
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ',';
    first = false;
    const auto* speaker = saved_speaker(id, speakers);
    out += "{\"id\":";
    out += json_string(neutral_record_text(id));
    out += ",\"name\":";
    // An id without a saved speaker stays in the roster with a null name and the role "unknown".
    out += speaker ? json_string(neutral_record_text(speaker->name)) : std::string("null");
    out += ",\"role\":";
    out += json_string(as_str(speaker ? excerpt_role(*speaker, self_speaker_id) : ExcerptRole::Unknown));
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::string> bounded_tokens(std::string_view text, std::size_t budget, const TokenCounter& count) {
  return TRY(bounded_source_prefix(text, budget, count)).text;
}

Result<BoundedText> bounded_source_prefix(std::string_view text, std::size_t budget, const TokenCounter& count) {
  if (TRY(count_fits(count, text, budget))) return BoundedText{std::string(text), {0, text.size()}};
  // When even the marker exceeds the budget, the result is empty text with an empty range, not an
  // error.
  if (!TRY(count_fits(count, kShorteningMarker, budget))) return BoundedText{{}, {0, 0}};
  const auto points = character_cut_points(text);
  std::size_t low = 0;
  std::size_t high = points.size() - 1;
  while (low < high) {
    // Rounds up so that low = middle makes progress: with low 3 and high 4, rounding down would
    // try 3 forever. Finding the longest prefix relies on the count not falling as text grows.
    const std::size_t middle = (low + high + 1) / 2;
    std::string candidate(text.substr(0, points[middle]));
    candidate += kShorteningMarker;
    if (TRY(count_fits(count, candidate, budget))) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::string out(text.substr(0, points[low]));
  out += kShorteningMarker;
  // The range covers the source bytes kept and leaves out the marker.
  return BoundedText{std::move(out), {0, points[low]}};
}

Result<BoundedText> bounded_source_tail(std::string_view text, std::size_t budget, const TokenCounter& count) {
  if (TRY(count_fits(count, text, budget))) return BoundedText{std::string(text), {0, text.size()}};
  if (!TRY(count_fits(count, kEarlierLinesMarker, budget))) return BoundedText{{}, {text.size(), text.size()}};
  const auto points = character_cut_points(text);
  std::size_t low = 0;
  std::size_t high = points.size() - 1;
  while (true) {
    // Here a higher index means a shorter tail, so the search seeks the lowest index that fits and
    // rounds down. With low 3 and high 4 it tries 3: a fit ends the loop there, a miss moves low
    // to 4 and ends it.
    const std::size_t middle = (low + high) / 2;
    std::string candidate(kEarlierLinesMarker);
    candidate += text.substr(points[middle]);
    if (TRY(count_fits(count, candidate, budget))) {
      if (low >= middle) break;
      high = middle;
    } else {
      low = middle + 1;
      if (low >= high) break;
    }
  }
  std::string out(kEarlierLinesMarker);
  out += text.substr(points[low]);
  return BoundedText{std::move(out), {points[low], text.size()}};
}

}  // namespace talvorin::domain::assistant::grounding
