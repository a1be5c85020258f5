/*
 * Groups recognised words into lines by their pauses and serves the result to readers as small
 * deltas or whole snapshots. The assembler keeps the confirmed lines between calls, rebuilds the
 * provisional ones each time and returns the first line that differs. The feed stores such an
 * index under a new revision, and `read` combines the stored indexes to find where a reader's copy
 * stops being current. Finalizing drops the provisional lines and the history, after which each
 * read gives a snapshot.
 */
#include "domain/recording/live_transcript.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::recording {

using transcript::attribution::RawWord;

nlohmann::ordered_json LiveTranscriptLine::to_json() const {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["startSeconds"] = start_seconds;
  out["text"] = text;
  out["confirmed"] = confirmed;
  return out;
}

// Unknown keys are refused, but the values are checked for type alone.
Result<LiveTranscriptLine> LiveTranscriptLine::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"id", "startSeconds", "text", "confirmed"}, UnknownKeys::Refuse));
  std::string id = TRY(required_string(value, "id"));
  const double start_seconds = TRY(required_double(value, "startSeconds"));
  std::string text = TRY(required_string(value, "text"));
  const bool confirmed = TRY(required_bool(value, "confirmed"));
  return LiveTranscriptLine{std::move(id), start_seconds, std::move(text), confirmed};
}

void LiveTranscript::discard_provisional() {
  std::erase_if(lines, [](const LiveTranscriptLine& line) { return !line.confirmed; });
}

namespace {
nlohmann::ordered_json lines_json(const std::vector<LiveTranscriptLine>& lines, std::size_t from = 0) {
  auto out = nlohmann::ordered_json::array();
  for (std::size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].to_json());
  return out;
}
}  // namespace

nlohmann::ordered_json LiveTranscript::to_json() const {
  nlohmann::ordered_json out;
  out["sessionId"] = session_id;
  out["finalized"] = finalized;
  out["lines"] = lines_json(lines);
  out["diarized"] = diarized ? transcript::attribution::to_json(*diarized) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<LiveTranscript> LiveTranscript::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"sessionId", "finalized", "lines", "diarized"}, UnknownKeys::Refuse));
  LiveTranscript out;
  out.session_id = TRY(required_string(value, "sessionId"));
  out.finalized = TRY(required_bool(value, "finalized"));
  // Lines are kept in the order given, and one bad line fails the whole transcript.
  for (const auto& line : *TRY(required_array(value, "lines")))
    out.lines.push_back(TRY(LiveTranscriptLine::from_json(line)));
  if (const auto* diarized = member(value, "diarized")) {
    out.diarized = TRY(transcript::attribution::attributed_transcript_from_json(*diarized));
  }
  return out;
}

namespace {

// NaN would make each comparison below false and infinity would spoil the running end, so both
// count as 0.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// Adds one word to `lines`, starting a new line after a long pause; returns whether a line
// was started.
bool add_word(std::vector<LiveTranscriptLine>& lines, const RawWord& word, double& last_end, bool confirmed,
              std::size_t id_offset) {
  const std::string_view piece = domain::trim(word.text);
  const double start = finite_or_zero(word.start);
  // A word whose end lies before its start is treated as having no length.
  const double end = std::max(start, finite_or_zero(word.end));
  // The pause runs from the latest end so far, and a gap exactly as long as the limit stays on the
  // line.
  const bool new_line = lines.empty() || start - last_end > transcript::attribution::kLinePauseSeconds;
  if (new_line) {
    const double line_start = lines.empty() ? start : std::max(start, lines.back().start_seconds);
    // Ids count from 1 and include the offset: after three confirmed lines the first provisional
    // line is "live-4", the id a fourth confirmed line would get later.
    lines.push_back(
        LiveTranscriptLine{"live-" + std::to_string(id_offset + lines.size() + 1), line_start, {}, confirmed});
  }
  // A short word inside a longer one must not pull the end back, or the next word would seem to
  // follow a longer pause.
  last_end = std::max(last_end, end);
  // A blank word adds no text, but it has already moved the end and may have started a line.
  if (!piece.empty()) {
    auto& text = lines.back().text;
    if (!text.empty()) text.push_back(' ');
    text.append(piece);
  }
  return new_line;
}

}  // namespace

// Needs the same transcript on each call, because confirmed lines that no new word touched are
// assumed to be in it already and are not compared. The provisional list must be complete each
// time, as it replaces the earlier one.
std::size_t LiveTranscriptAssembler::apply(LiveTranscript& transcript, const std::vector<RawWord>& confirmed,
                                           const std::vector<RawWord>& provisional) {
  std::size_t first_touched = confirmed_lines_.size();
  for (const auto& word : confirmed) {
    add_word(confirmed_lines_, word, confirmed_end_, true, 0);
    // With three confirmed lines, a word that extends the last one lowers this to 2; a word that
    // starts a fourth line leaves it at 3.
    first_touched = std::min(first_touched, confirmed_lines_.size() - 1);
  }

  // Provisional words always form lines of their own after the confirmed ones.
  std::vector<LiveTranscriptLine> lines = confirmed_lines_;
  std::vector<LiveTranscriptLine> pending;
  double pending_end = 0;
  for (const auto& word : provisional) add_word(pending, word, pending_end, false, lines.size());
  if (!lines.empty()) {
    // Keeps start times in order across the join: a provisional line at 11.4 after a confirmed
    // line that starts at 12.0 is moved to 12.0.
    for (auto& line : pending) line.start_seconds = std::max(line.start_seconds, lines.back().start_seconds);
  }
  lines.insert(lines.end(), pending.begin(), pending.end());

  // Limited to the old line count, then moved past equal lines, so provisional lines that came out
  // the same are not reported as changed.
  std::size_t first_changed = std::min(first_touched, transcript.lines.size());
  while (first_changed < lines.size() && first_changed < transcript.lines.size() &&
         lines[first_changed] == transcript.lines[first_changed]) {
    ++first_changed;
  }
  // Nothing changed, so the result is the line count, an index just past the end that leads to a
  // delta without lines.
  if (first_changed == lines.size() && lines.size() == transcript.lines.size()) {
    transcript.lines = std::move(lines);
    return transcript.lines.size();
  }
  transcript.lines = std::move(lines);
  return first_changed;
}

LiveTranscriptFeed LiveTranscriptFeed::create(std::string session_id) {
  LiveTranscriptFeed feed;
  feed.transcript.session_id = std::move(session_id);
  return feed;
}

void LiveTranscriptFeed::record_update(std::size_t first_changed_line) {
  // Raised before the entry is stored, so an entry names the revision that its change produced.
  ++revision;
  history.emplace_back(revision, first_changed_line);
  while (history.size() > kLiveHistoryLimit) history.pop_front();
}

void LiveTranscriptFeed::finalize(std::optional<transcript::attribution::AttributedTranscript> diarized) {
  transcript.diarized = std::move(diarized);
  transcript.discard_provisional();
  transcript.finalized = true;
  // Finalizing counts as an update of its own, so readers can see that their revision is old. The
  // history can go because `read` no longer uses it.
  ++revision;
  history.clear();
}

LiveTranscriptUpdate LiveTranscriptFeed::read(std::optional<std::uint32_t> after_revision) const {
  if (!transcript.finalized && after_revision) {
    if (*after_revision == revision) {
      // The reader is up to date: base and current revision are equal and the start lies past the
      // last line, so nothing is replaced.
      return LiveTranscriptDelta{transcript.session_id, revision, revision, transcript.lines.size(), {}};
    }
    // The reader's revision must still be remembered; the delta starts at the first line
    // that any later update changed.
    const bool remembered =
        std::any_of(history.begin(), history.end(), [&](const auto& entry) { return entry.first == *after_revision; });
    // The reader's own revision must be in the history: if it holds 5 to 9, a reader at 4 gets a
    // snapshot.
    if (remembered) {
      std::size_t from = std::numeric_limits<std::size_t>::max();
      for (const auto& [entry_revision, line] : history) {
        if (entry_revision > *after_revision) from = std::min(from, line);
      }
      // An index beyond the current lines cannot be served as a delta.
      if (from <= transcript.lines.size()) {
        LiveTranscriptDelta delta{transcript.session_id, *after_revision, revision, from, {}};
        // Sends the current lines from that index to the end, so one delta covers several updates.
        // It may be empty when lines were only removed from the end.
        delta.lines.assign(transcript.lines.begin() + static_cast<std::ptrdiff_t>(from), transcript.lines.end());
        return delta;
      }
    }
  }
  // Reached without a revision, after finalizing, or when no delta fits. The transcript is copied,
  // so later updates do not alter the result.
  return LiveTranscriptSnapshot{revision, transcript};
}

// "kind" tells the two forms apart; a delta carries its base revision and start line, a snapshot
// the whole transcript.
nlohmann::ordered_json to_json(const LiveTranscriptUpdate& update) {
  nlohmann::ordered_json out;
  if (const auto* delta = std::get_if<LiveTranscriptDelta>(&update)) {
    out["kind"] = "delta";
    out["sessionId"] = delta->session_id;
    out["baseRevision"] = delta->base_revision;
    out["revision"] = delta->revision;
    out["fromLine"] = delta->from_line;
    out["lines"] = lines_json(delta->lines);
    return out;
  }
  const auto& snapshot = std::get<LiveTranscriptSnapshot>(update);
  out["kind"] = "snapshot";
  out["revision"] = snapshot.revision;
  out["transcript"] = snapshot.transcript.to_json();
  return out;
}

}  // namespace talvorin::domain::recording
