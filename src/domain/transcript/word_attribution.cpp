/*
 * Gives each recognised word a speaker and then groups the words into lines. The attribution first
 * settles which diarizer channels may be used, picks a channel for each word through channel_of,
 * and names channels as they first turn up. The resulting list of speaker ids runs parallel to the
 * words, and build_lines depends on that pairing to see where the speaker changes. The JSON
 * functions at the end write and read the finished speakers and lines.
 */
#include "domain/transcript/word_attribution.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::transcript::attribution {
namespace {

using session::SessionSpeakerRecord;
using session::SpeakerRole;
using session::TranscriptLineRecord;

// NaN and infinity become 0, so later comparisons and sums stay meaningful.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double overlap(double a_start, double a_end, double b_start, double b_end) {
  return std::max(0.0, std::min(a_end, b_end) - std::max(a_start, b_start));
}

// The channel a word belongs to among `allowed` channels (all when empty), or none.
std::optional<std::uint32_t> channel_of(const RawWord& word, const std::vector<RawSpeakerTurn>& turns,
                                        const std::set<std::uint32_t>& allowed) {
  const auto permitted = [&](std::uint32_t channel) { return allowed.empty() || allowed.contains(channel); };
  const double start = finite_or_zero(word.start);
  // A word whose end lies before its start is treated as having no length; it then overlaps
  // nothing and is placed by probability or distance.
  const double end = std::max(start, finite_or_zero(word.end));

  std::map<std::uint32_t, double> overlaps;
  for (const auto& turn : turns) {
    if (!permitted(turn.channel)) continue;
    const double o = overlap(start, end, finite_or_zero(turn.start), finite_or_zero(turn.end));
    // Overlap is summed per channel, so two short turns of 0.2 s each outweigh one turn of 0.3 s
    // from another channel.
    if (o > 0) overlaps[turn.channel] += o;
  }
  if (!overlaps.empty()) {
    // max_element returns the first maximum and the map is ordered by channel, so a tie goes to
    // the lower channel number.
    return std::max_element(overlaps.begin(), overlaps.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
  }

  std::optional<std::uint32_t> best;
  double best_probability = 0;
  for (std::uint32_t channel = 0; channel < word.speaker_probabilities.size(); ++channel) {
    const double p = word.speaker_probabilities[channel];
    // The best value starts at 0 and must be exceeded, so a zero probability is not chosen and
    // equal probabilities keep the lower channel.
    if (!permitted(channel) || !std::isfinite(p) || p <= best_probability) continue;
    best = channel;
    best_probability = p;
  }
  if (best) return best;

  const double middle = (start + end) / 2;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& turn : turns) {
    if (!permitted(turn.channel)) continue;
    const double t_start = finite_or_zero(turn.start);
    const double t_end = std::max(t_start, finite_or_zero(turn.end));
    // Distance runs from the word's middle to the nearer edge of the turn, and is 0 inside it. For
    // a word from 4 to 5 the middle is 4.5: a turn ending at 3 is 1.5 away, one starting at 5.5 is
    // 1.0 away and wins.
    const double distance = middle < t_start ? t_start - middle : (middle > t_end ? middle - t_end : 0);
    // At equal distance the lower channel wins, which makes the result independent of the order of
    // the turns.
    if (distance < best_distance || (distance == best_distance && best && turn.channel < *best)) {
      best_distance = distance;
      best = turn.channel;
    }
  }
  return best;
}

// The `limit` channels with the most turn time among every channel a turn or a word's
// probabilities name; ties go to the lower channel number.
std::set<std::uint32_t> kept_channels(const std::vector<RawWord>& words, const std::vector<RawSpeakerTurn>& turns,
                                      std::uint32_t limit) {
  std::map<std::uint32_t, double> speech;
  for (const auto& turn : turns) {
    speech[turn.channel] += std::max(0.0, finite_or_zero(turn.end) - finite_or_zero(turn.start));
  }
  for (const auto& word : words) {
    for (std::uint32_t channel = 0; channel < word.speaker_probabilities.size(); ++channel) {
      if (std::isfinite(word.speaker_probabilities[channel]) && word.speaker_probabilities[channel] > 0) {
        // A channel known only from probabilities enters with zero speech: it counts towards the
        // limit but ranks behind channels with turn time. try_emplace leaves a time already summed
        // untouched.
        speech.try_emplace(channel, 0.0);
      }
    }
  }
  // The empty set means "no restriction" to channel_of, so nothing is filtered when the channels
  // already fit the limit.
  if (speech.size() <= limit) return {};
  std::vector<std::pair<std::uint32_t, double>> ranked(speech.begin(), speech.end());
  // The stable sort keeps the map's channel order among equals. With limit 2 and times 5, 9 and 5
  // for channels 0, 1 and 2, the ranking is 1, 0, 2 and channels 0 and 1 are kept.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::set<std::uint32_t> kept;
  for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) kept.insert(ranked[i].first);
  return kept;
}

std::string number_text(std::size_t n) { return std::to_string(n); }

}  // namespace

WordAttribution attribute_word_speakers_with_limit(const std::vector<RawWord>& words,
                                                   const std::vector<RawSpeakerTurn>& turns,
                                                   std::optional<std::uint32_t> channel_limit) {
  // Empty means every channel is allowed.
  const std::set<std::uint32_t> allowed =
      channel_limit && *channel_limit > 0 ? kept_channels(words, turns, *channel_limit) : std::set<std::uint32_t>{};

  WordAttribution out;
  std::map<std::uint32_t, std::string> ids;
  bool unassigned_used = false;
  out.word_speakers.reserve(words.size());
  for (const auto& word : words) {
    const auto channel = channel_of(word, turns, allowed);
    if (!channel) {
      unassigned_used = true;
      out.word_speakers.emplace_back(kUnassignedSpeakerId);
      continue;
    }
    auto it = ids.find(*channel);
    if (it == ids.end()) {
      // Numbers follow the first word of each channel, not the channel number: if channel 3 speaks
      // first, it becomes "speaker-1". Unassigned words use up no number.
      const std::size_t n = ids.size() + 1;
      it = ids.emplace(*channel, "speaker-" + number_text(n)).first;
      out.transcript.speakers.push_back(
          SessionSpeakerRecord{it->second, "Speaker " + number_text(n), SpeakerRole::Unassigned, std::nullopt});
    }
    out.word_speakers.push_back(it->second);
  }
  // The unassigned speaker is added once, after the numbered ones, and has no entry in the channel
  // map because no channel stands behind it.
  if (unassigned_used) {
    out.transcript.speakers.push_back(SessionSpeakerRecord{
        std::string(kUnassignedSpeakerId), std::string(kUnassignedSpeakerName), SpeakerRole::Unassigned, std::nullopt});
  }
  out.channel_map = ChannelMap(ids.begin(), ids.end());
  out.transcript.lines = build_lines(words, out.word_speakers);
  return out;
}

std::vector<TranscriptLineRecord> build_lines(const std::vector<RawWord>& words,
                                              const std::vector<std::string>& speaker_ids) {
  std::vector<TranscriptLineRecord> lines;
  // Should the two lists differ in length, the surplus of the longer one is ignored.
  const std::size_t count = std::min(words.size(), speaker_ids.size());
  double last_end = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const RawWord& word = words[i];
    const double start = finite_or_zero(word.start);
    const double end = std::max(start, finite_or_zero(word.end));
    // The empty check must come first, since back() needs a line. The pause must exceed the limit:
    // after speech ending at 3.0, a word of the same speaker at 5.0 stays on the line, one at 5.1
    // opens a new one.
    const bool new_line =
        lines.empty() || lines.back().speaker != speaker_ids[i] || start - last_end > kLinePauseSeconds;
    if (new_line) {
      TranscriptLineRecord line;
      line.id = "line-" + number_text(lines.size() + 1);
      // Line starts never run backwards: if the previous line starts at 5 and this word at 4, the
      // new line also starts at 5.
      line.start_seconds = lines.empty() ? start : std::max(start, lines.back().start_seconds);
      line.end_seconds = std::max(line.start_seconds, end);
      line.time = session::clock_text(line.start_seconds);
      line.speaker = speaker_ids[i];
      line.original_speaker = speaker_ids[i];
      lines.push_back(std::move(line));
    }
    TranscriptLineRecord& line = lines.back();
    line.end_seconds = std::max(line.end_seconds, end);
    // The latest end so far is kept across lines, so a short word inside a longer one does not
    // make the next pause look bigger.
    last_end = std::max(last_end, end);
    const std::string_view piece = domain::trim(word.text);
    // A blank word adds no text or mark, but it has already extended the line's end and may have
    // opened a line.
    if (piece.empty()) continue;
    if (!line.text.empty()) line.text.push_back(' ');
    // Marks count UTF-16 units, not bytes, and are measured after the joining space. Adding
    // "aspirin" to "take" gives a mark from 5 to 12.
    const auto mark_start = static_cast<std::uint32_t>(domain::utf16_length(line.text));
    line.text.append(piece);
    if (word.vocabulary) {
      line.vocabulary_marks.push_back(session::TranscriptVocabularyMark{
          word.vocabulary->source, mark_start, static_cast<std::uint32_t>(domain::utf16_length(line.text)),
          word.vocabulary->original, word.vocabulary->term});
    }
    // No correction exists at this point, so the original text follows the text as it grows.
    line.original_text = line.text;
  }
  return lines;
}

nlohmann::ordered_json to_json(const AttributedTranscript& transcript) {
  nlohmann::ordered_json out;
  auto speakers = nlohmann::ordered_json::array();
  for (const auto& s : transcript.speakers) speakers.push_back(session::to_json(s));
  out["speakers"] = std::move(speakers);
  auto lines = nlohmann::ordered_json::array();
  for (const auto& l : transcript.lines) lines.push_back(session::to_json(l));
  out["lines"] = std::move(lines);
  return out;
}

Result<AttributedTranscript> attributed_transcript_from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"speakers", "lines"}, UnknownKeys::Refuse));
  AttributedTranscript out;
  for (const auto& s : *TRY(required_array(value, "speakers")))
    out.speakers.push_back(TRY(session::speaker_from_json(s)));
  for (const auto& l : *TRY(required_array(value, "lines"))) out.lines.push_back(TRY(session::line_from_json(l)));
  return out;
}

}  // namespace talvorin::domain::transcript::attribution
