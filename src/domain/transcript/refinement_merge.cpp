/*
 * Rebuilds transcript lines from new words and speaker turns while carrying over the speakers and
 * corrections of the previous transcript. merge_refinement() drives the work: it matches new
 * speakers to previous ones by shared speaking time, settles an output id for each, groups the
 * words into runs and puts back the lines whose text was corrected. A text-corrected line replaces
 * the new words in its time span, while a speaker correction lives on as an override on the new
 * words it covers.
 */
#include "domain/transcript/refinement_merge.hpp"

#include <algorithm>
#include <compare>
#include <tuple>

#include "domain/transcript/transcript_refinement.hpp"

namespace talvorin::domain::transcript::refinement {
namespace {

using attribution::ChannelMap;
using attribution::RawWord;
using session::SessionSpeakerRecord;
using session::TranscriptLineRecord;

// An unmatched speaker needs at least this much speech to get an entry of its own; below it, the
// speaker goes to the catch-all.
constexpr double kMinimumNewSpeechSeconds = 0.2;
constexpr std::string_view kUnassigned = attribution::kUnassignedSpeakerId;

// Sums the time two interval lists share in one pass, moving past whichever interval ends first.
// Both lists must be sorted and free of overlaps within themselves. For {0-4, 6-9} and {3-7} it
// adds 1 for 3-4 and 1 for 6-7, giving 2.
double overlap(const std::vector<Interval>& a, const std::vector<Interval>& b) {
  double total = 0;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    total += std::max(0.0, std::min(a[i].second, b[j].second) - std::max(a[i].first, b[j].first));
    if (a[i].second < b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return total;
}

double midpoint(const RawWord& word) { return (word.start + word.end) / 2; }

std::string speaker_number_id(std::uint64_t n) { return "speaker-" + std::to_string(n); }

// Chooses the output id of every attribution speaker, adding new and catch-all speakers.
class SpeakerIdentities {
 public:
  // `used_` is wider than `previous_ids_`: it also reserves stored ids and channel map ids that no
  // current speaker has, so a new speaker cannot take over one of them.
  SpeakerIdentities(const PreviousTranscript& previous, std::map<std::string, std::string> matches,
                    std::map<std::string, double> speech)
      : matches_(std::move(matches)), speech_(std::move(speech)), speakers_(previous.speakers) {
    for (const auto& speaker : previous.speakers) {
      previous_ids_.insert(speaker.id);
      if (speaker.id == kUnassigned) unassigned_ = speaker.id;
    }
    used_ = previous_ids_;
    used_.insert(previous.stored_speaker_ids.begin(), previous.stored_speaker_ids.end());
    for (const auto& [_, id] : previous.channel_map) used_.insert(id);
  }

  // Tries three outcomes in order: the matched previous speaker, a new numbered speaker, then the
  // shared catch-all. Two new speakers may match the same previous one and are then merged under
  // its id.
  std::string choose(const SessionSpeakerRecord& speaker) {
    if (auto match = matches_.find(speaker.id); match != matches_.end() && previous_ids_.contains(match->second)) {
      return match->second;
    }
    const auto speech = speech_.find(speaker.id);
    if (speaker.id != kUnassigned && speech != speech_.end() && speech->second >= kMinimumNewSpeechSeconds) {
      const auto n = next_speaker_number(used_);
      SessionSpeakerRecord added = speaker;
      added.id = speaker_number_id(n);
      added.name = "Speaker " + std::to_string(n);
      return add(std::move(added));
    }
    if (!unassigned_) {
      SessionSpeakerRecord added;
      // The usual catch-all id can be reserved without belonging to a current speaker; a numbered
      // id is used then. The entry is created once, with the role of the first speaker that needs
      // it, and reused afterwards.
      added.id = used_.contains(std::string(kUnassigned)) ? speaker_number_id(next_speaker_number(used_))
                                                          : std::string(kUnassigned);
      added.name = std::string(attribution::kUnassignedSpeakerName);
      added.role = speaker.role;
      unassigned_ = add(std::move(added));
    }
    return *unassigned_;
  }

  std::vector<SessionSpeakerRecord> take_speakers() && { return std::move(speakers_); }

 private:
  std::string add(SessionSpeakerRecord speaker) {
    // Recording the id at once keeps the next new speaker from being given the same one.
    used_.insert(speaker.id);
    speakers_.push_back(speaker);
    return speaker.id;
  }

  std::map<std::string, std::string> matches_;
  std::map<std::string, double> speech_;
  std::vector<SessionSpeakerRecord> speakers_;
  std::set<std::string> previous_ids_, used_;
  std::optional<std::string> unassigned_;
};

// A speaker whose channel has no intervals gets 0, which is below the threshold for a new entry.
std::map<std::string, double> new_speech_time(const ChannelMap& channels,
                                              const std::map<std::uint32_t, std::vector<Interval>>& intervals) {
  std::map<std::string, double> speech;
  for (const auto& [channel, speaker_id] : channels) {
    double total = 0;
    if (auto found = intervals.find(channel); found != intervals.end()) {
      for (const auto& [start, end] : found->second) total += end - start;
    }
    speech[speaker_id] = total;
  }
  return speech;
}

// True when the midpoint lies in one of the sorted, merged spans.
bool in_protected_span(const std::vector<Interval>& spans, double m) {
  // Finds the first span that ends at or after `m`, then checks that it has begun. With spans 1-2
  // and 5-8, 5.5 finds 5-8 and is inside, while 3 finds the same span and is not. Both ends count
  // as inside.
  const auto found = std::lower_bound(spans.begin(), spans.end(), m,
                                      [](const Interval& span, double value) { return span.second < value; });
  return found != spans.end() && found->first <= m;
}

// Groups consecutive words with the same speaker and the same override into runs. `speakers` and
// `overrides` are read by word index and must be as long as `words`.
std::vector<TranscriptLineRecord> build_runs(const std::vector<RawWord>& words,
                                             const std::vector<std::string>& speakers,
                                             const std::vector<std::optional<std::string>>& overrides,
                                             const std::vector<Interval>& protected_spans) {
  std::vector<TranscriptLineRecord> lines;
  std::vector<RawWord> run_words;
  std::vector<std::string> run_speakers;
  std::optional<std::string> run_override;
  auto close = [&] {
    // This can be called with an empty run, for example when the first word is protected, so
    // append_run() has to accept one.
    append_run(lines, run_words, run_speakers, run_override);
    run_words.clear();
    run_speakers.clear();
    run_override.reset();
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (in_protected_span(protected_spans, midpoint(words[i]))) {
      // The word is dropped because the corrected line already covers it. Closing the run keeps
      // words on either side of that line from being joined across it.
      close();
      continue;
    }
    if (!run_words.empty() && (run_speakers.front() != speakers[i] || run_override != overrides[i])) close();
    if (run_words.empty()) run_override = overrides[i];
    run_words.push_back(words[i]);
    run_speakers.push_back(speakers[i]);
  }
  close();
  return lines;
}

// Numbers the lines upwards, skipping ids the previous transcript used: if it had refined-1 and
// refined-3, the new lines become refined-2 and refined-4.
void number_new_lines(std::vector<TranscriptLineRecord>& lines, const std::vector<TranscriptLineRecord>& previous) {
  std::set<std::string> taken;
  for (const auto& line : previous) taken.insert(line.id);
  std::uint64_t counter = 1;
  for (auto& line : lines) {
    while (taken.contains("refined-" + std::to_string(counter))) ++counter;
    line.id = "refined-" + std::to_string(counter++);
  }
}

}  // namespace

std::map<std::string, std::string> matching_identities(const ChannelMap& previous_channels,
                                                       const std::vector<attribution::RawSpeakerTurn>& previous_turns,
                                                       const ChannelMap& new_channels,
                                                       const std::vector<attribution::RawSpeakerTurn>& new_turns) {
  const auto previous_intervals = channel_intervals(previous_turns);
  const auto new_intervals = channel_intervals(new_turns);
  // The lambda returns a reference, so the empty result needs an object that outlives the call.
  static const std::vector<Interval> kNone;
  auto intervals_of = [](const auto& by_channel, std::uint32_t channel) -> const std::vector<Interval>& {
    const auto found = by_channel.find(channel);
    return found == by_channel.end() ? kNone : found->second;
  };
  std::map<std::pair<std::string, std::string>, double> overlaps;
  for (const auto& [previous_channel, previous_id] : previous_channels) {
    for (const auto& [new_channel, new_id] : new_channels) {
      const double total =
          overlap(intervals_of(previous_intervals, previous_channel), intervals_of(new_intervals, new_channel));
      // Pairs that never speak at the same time are left out, so a new speaker without shared time
      // gets no match.
      if (total > 0) overlaps[{previous_id, new_id}] = total;
    }
  }
  // Keeps the previous speaker with the largest overlap for each new one. Only a strictly larger
  // total replaces the choice, so on a tie the previous id that sorts first wins, which keeps the
  // result repeatable.
  std::map<std::string, std::pair<std::string, double>> best;
  for (const auto& [pair, total] : overlaps) {
    const auto& [previous_id, new_id] = pair;
    auto found = best.find(new_id);
    if (found == best.end()) {
      best.emplace(new_id, std::pair{previous_id, total});
    } else if (total > found->second.second) {
      found->second = {previous_id, total};
    }
  }
  std::map<std::string, std::string> matches;
  for (auto& [new_id, chosen] : best) matches.emplace(new_id, std::move(chosen.first));
  return matches;
}

// Sweeps along the time axis, tracking which speaker-corrected lines are open, and gives each word
// whose midpoint falls in one that line's speaker. The result has one entry per word, empty where
// no correction applies.
std::vector<std::optional<std::string>> speaker_corrections(const std::vector<TranscriptLineRecord>& previous_lines,
                                                            const std::vector<RawWord>& words) {
  // The values break ties at equal times: opening before word before closing makes both ends of a
  // line inclusive. For a line from 2 to 4, words with midpoints at exactly 2 and 4 are both
  // covered.
  enum Kind { Opening = 0, Word = 1, Closing = 2 };
  struct Event {
    double at;
    Kind kind;
    std::size_t index;
  };
  std::vector<Event> events;
  for (std::size_t i = 0; i < previous_lines.size(); ++i) {
    if (!previous_lines[i].speaker_corrected) continue;
    events.push_back({previous_lines[i].start_seconds, Opening, i});
    events.push_back({previous_lines[i].end_seconds, Closing, i});
  }
  for (std::size_t i = 0; i < words.size(); ++i) events.push_back({midpoint(words[i]), Word, i});
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    // strong_order gives a total order over doubles, NaN included, which std::sort needs from its
    // comparison.
    if (const auto by_time = std::strong_order(a.at, b.at); by_time != 0) return by_time < 0;
    return std::tie(a.kind, a.index) < std::tie(b.kind, b.index);
  });
  std::vector<std::optional<std::string>> overrides(words.size());
  std::set<std::size_t> open;
  for (const auto& event : events) {
    switch (event.kind) {
      case Opening:
        open.insert(event.index);
        break;
      case Closing:
        open.erase(event.index);
        break;
      case Word:
        // Where corrected lines overlap, the one latest in the previous list wins, as the set is
        // ordered by line index.
        if (!open.empty()) overrides[event.index] = previous_lines[*open.rbegin()].speaker;
        break;
    }
  }
  return overrides;
}

attribution::AttributedVersion merge_refinement(const PreviousTranscript& previous, const std::vector<RawWord>& words,
                                                const std::vector<attribution::RawSpeakerTurn>& turns,
                                                const attribution::WordAttribution& attribution) {
  std::set<std::string> current_ids;
  for (const auto& speaker : previous.speakers) current_ids.insert(speaker.id);
  // The previous channel map may name speakers that are no longer in the list. Leaving them out
  // keeps them from winning a match over a current speaker.
  ChannelMap restricted;
  for (const auto& [channel, id] : previous.channel_map) {
    if (current_ids.contains(id)) restricted.emplace(channel, id);
  }
  auto matches = matching_identities(restricted, previous.turns, attribution.channel_map, turns);
  SpeakerIdentities identities(previous, std::move(matches),
                               new_speech_time(attribution.channel_map, channel_intervals(turns)));
  // All ids are settled before any word is relabelled. The order of the speakers here is also the
  // order in which new ones are added.
  std::map<std::string, std::string> id_map;
  for (const auto& speaker : attribution.transcript.speakers) id_map[speaker.id] = identities.choose(speaker);

  std::vector<std::string> word_speakers;
  word_speakers.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // There may be fewer attributed speakers than words; the words beyond the end start out as
    // unassigned.
    const std::string& attributed =
        i < attribution.word_speakers.size() ? attribution.word_speakers[i] : std::string(kUnassigned);
    const auto mapped = id_map.find(attributed);
    word_speakers.push_back(mapped == id_map.end() ? attributed : mapped->second);
  }

  const auto& previous_lines = previous.transcript.lines;
  std::vector<Interval> protected_spans;
  for (const auto& line : previous_lines) {
    if (line.text_corrected) protected_spans.emplace_back(line.start_seconds, line.end_seconds);
  }
  // The lookup in build_runs() is a binary search, so the spans must be sorted and merged first.
  protected_spans = merge_intervals(std::move(protected_spans));

  attribution::AttributedVersion version;
  version.lines = build_runs(words, word_speakers, speaker_corrections(previous_lines, words), protected_spans);
  // Must come before the corrected lines are appended, because it renames every line in the vector
  // and those have to keep their ids.
  number_new_lines(version.lines, previous_lines);
  for (const auto& line : previous_lines) {
    if (line.text_corrected) version.lines.push_back(line);
  }
  // Being stable, the sort leaves a new line ahead of a kept one with the same start.
  std::stable_sort(version.lines.begin(), version.lines.end(),
                   [](const TranscriptLineRecord& a, const TranscriptLineRecord& b) {
                     return std::strong_order(a.start_seconds, b.start_seconds) < 0;
                   });
  for (const auto& [channel, id] : attribution.channel_map) {
    const auto mapped = id_map.find(id);
    version.channel_map.emplace(channel, mapped == id_map.end() ? id : mapped->second);
  }
  // Taken last, once every choice is made. The list holds all previous speakers in their old
  // order, matched or not, followed by the added ones.
  version.speakers = std::move(identities).take_speakers();
  return version;
}

}  // namespace talvorin::domain::transcript::refinement
