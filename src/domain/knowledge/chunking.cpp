/*
 * Cuts text greedily: whole paragraphs while they fit, then words, then single code points, asking
 * the caller's token counter about the joined text at each step. source_parts numbers and hashes
 * the resulting pieces for sources other than transcripts. windows puts transcript lines through
 * the same split, cuts the pieces again by word count, gathers these segments by speaker and fills
 * windows from them, quoting other speakers in a prefix when both fit. The stages hand on string
 * views, so the strings behind them have to stay alive until a part or window owns its text.
 */
#include "domain/knowledge/chunking.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "domain/unicode_text.hpp"

namespace talvorin::domain::knowledge {
namespace {

using Fail = std::unexpected<KnowledgeError>;

// At most kWindowWords words from one transcript line. speaker and line_id view the caller's lines
// and text views a string in pieces_of_lines, so a segment is of use only while windows runs.
struct Segment {
  std::string_view speaker;
  std::string_view line_id;
  std::string_view text;
  // The line's place in the input, which becomes the sort key of a window that this segment opens.
  std::size_t line_index = 0;
  KnowledgeSpeakerRole role = KnowledgeSpeakerRole::Unknown;
};

// Counts the starts of words, so runs of white space and blanks at either end add nothing: two
// words with three spaces between them count 2.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  domain::for_each_code_point(text, [&](char32_t c) {
    bool space = domain::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  });
  return words;
}

// Pieces that each end just after `separator` (the last piece takes the rest).
std::vector<std::string_view> pieces_after(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Each pass moves start past a separator, so the views laid end to end give back the whole text.
  // This needs a separator that is not empty.
  while (start < text.size()) {
    auto at = text.find(separator, start);
    std::size_t end = at == std::string_view::npos ? text.size() : at + separator.size();
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Words that each end just after the next white-space character.
std::vector<std::string_view> words_with_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    char32_t c = domain::decode_at(text, i);
    // decode_at has already moved i past the white space, so it stays with the word before it. Two
    // spaces in a row give a second piece that is just a space, and no byte is lost.
    if (domain::is_white_space(c)) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Cuts on code point boundaries, so a multi-byte character is not divided between two chunks.
// Splitter falls back on this for a word too large to stand alone.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t from = i;
    domain::decode_at(text, i);
    out.push_back(text.substr(from, i - from));
  }
  return out;
}

std::string_view role_label(KnowledgeSpeakerRole role) {
  switch (role) {
    case KnowledgeSpeakerRole::Therapist:
      return "Therapist";
    case KnowledgeSpeakerRole::Client:
      return "Client";
    case KnowledgeSpeakerRole::Other:
      return "Other speaker";
    default:
      return "Speaker unassigned";
  }
}

int role_rank(KnowledgeSpeakerRole role) {
  switch (role) {
    case KnowledgeSpeakerRole::Client:
      return 0;
    case KnowledgeSpeakerRole::Therapist:
      return 1;
    case KnowledgeSpeakerRole::Other:
      return 2;
    default:
      return 3;
  }
}

// Builds the chunks for split_text. current_ is the open chunk and out_ holds the closed ones,
// none of them empty. Text is taken in order and white space is kept, so after a successful run
// the chunks joined together equal the input. The counter is held by reference and has to outlive
// the splitter.
class Splitter {
 public:
  Splitter(std::size_t max, const TokenCounter& count) : max_(max), count_(count) {}

  // Appends when the result is at most 65,536 bytes and counts within the budget.
  KResult<bool> try_append(std::string_view piece) {
    // The whole candidate is counted afresh, because the tokens of two strings need not add up to
    // those of their join. current_ is replaced only on success, so after false or an error it
    // still holds the earlier text.
    std::string candidate = current_ + std::string(piece);
    if (candidate.size() > kMaxCandidateBytes) return false;
    auto tokens = count_(candidate);
    if (!tokens) return Fail(tokens.error());
    if (*tokens > max_) return false;
    current_ = std::move(candidate);
    return true;
  }

  void flush() {
    if (!current_.empty()) out_.push_back(std::move(current_));
    // Puts the moved-from string into a known empty state before more text is appended to it.
    current_.clear();
  }

  // Tries the largest unit first. With a budget of 10 tokens, 6 in the open chunk and a paragraph
  // of 8, a join of 14 is refused, the chunk is closed and the paragraph opens the next one whole.
  // A paragraph of 15 fits in neither and is placed word by word.
  std::expected<void, KnowledgeError> add_paragraph(std::string_view paragraph) {
    auto done = append_or_flush(paragraph);
    if (!done || *done) return done ? std::expected<void, KnowledgeError>{} : Fail(done.error());
    for (auto word : words_with_space(paragraph)) {
      auto placed = append_or_flush(word);
      if (!placed) return Fail(placed.error());
      if (*placed) continue;
      // current_ is empty on arrival here, since append_or_flush flushes before it can answer
      // false.
      for (auto ch : characters(word)) {
        auto appended = try_append(ch);
        if (!appended) return Fail(appended.error());
        if (*appended) continue;
        flush();
        // The code point is counted alone before it opens a new chunk. If it exceeds the budget by
        // itself no further cut is possible, so the split ends with TooLarge.
        auto tokens = count_(ch);
        if (!tokens) return Fail(tokens.error());
        if (*tokens > max_) return Fail(KnowledgeError::TooLarge);
        current_ = std::string(ch);
      }
    }
    return {};
  }

  std::vector<std::string> finish() {
    // Closes the open chunk and then gives the list away, so this is the last call on a splitter.
    flush();
    return std::move(out_);
  }

 private:
  // Appended to the current piece, or alone after a flush; false when neither fits.
  KResult<bool> append_or_flush(std::string_view piece) {
    auto appended = try_append(piece);
    if (!appended || *appended) return appended;
    flush();
    return try_append(piece);
  }

  std::size_t max_;
  const TokenCounter& count_;
  std::string current_;
  std::vector<std::string> out_;
};

}  // namespace

KResult<std::vector<std::string>> split_text(std::string_view text, std::size_t max_tokens, const TokenCounter& count) {
  if (text.size() > kMaxSplitBytes || max_tokens == 0 || max_tokens > kMaxChunkTokens)
    return Fail(KnowledgeError::TooLarge);
  // Blank text is a success with no chunks, not an error.
  if (domain::trim(text).empty()) return std::vector<std::string>{};
  bool bad = false;
  domain::for_each_code_point(text, [&](char32_t c) {
    // Tab and newline are let through; another control character refuses the whole text and is not
    // stripped.
    if (domain::is_control(c) && c != U'\t' && c != U'\n') bad = true;
  });
  if (bad) return Fail(KnowledgeError::InvalidInput);
  Splitter splitter(max_tokens, count);
  for (auto paragraph : pieces_after(text, "\n\n")) {
    auto added = splitter.add_paragraph(paragraph);
    if (!added) return Fail(added.error());
  }
  return splitter.finish();
}

KResult<bool> fits_tokens(std::string_view text, const TokenCounter& count) {
  // Oversized text answers false without a call to the counter, so callers handle it like a token
  // count over the limit. A counter failure stays an error, distinct from false.
  if (text.size() > kMaxCandidateBytes) return false;
  auto tokens = count(text);
  if (!tokens) return Fail(tokens.error());
  return *tokens <= kMaxChunkTokens;
}

KResult<std::vector<KnowledgeSourcePart>> source_parts(const KnowledgeSource& source, std::string_view text,
                                                       const TokenCounter& count) {
  if (auto valid = validate(source); !valid) return Fail(valid.error());
  if (std::holds_alternative<TranscriptSource>(source)) return Fail(KnowledgeError::InvalidInput);
  auto pieces = split_text(text, kMaxChunkTokens, count);
  if (!pieces) return Fail(pieces.error());
  std::vector<KnowledgeSourcePart> out;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    if (i > 0xFFFFFFFFull) return Fail(KnowledgeError::TooLarge);
    std::string& piece = (*pieces)[i];
    // A blank piece is skipped but uses up its number: if the middle one of three pieces is blank,
    // the parts are numbered 0 and 2.
    if (domain::trim(piece).empty()) continue;
    KnowledgeSource numbered = source;
    set_part(numbered, static_cast<std::uint32_t>(i));
    // Taken before piece is moved from.
    TextHash hash = sha256(piece);
    out.push_back({std::move(piece), std::move(numbered), hash});
  }
  return out;
}

// Cuts just before words 251, 501 and so on, so white space stays with the piece before the cut
// and the views cover the whole text. 600 words give pieces of 250, 250 and 100; empty text gives
// one empty piece.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t piece_start = 0, words = 0, i = 0;
  bool in_word = false;
  while (i < text.size()) {
    std::size_t at = i;
    bool space = domain::is_white_space(domain::decode_at(text, i));
    if (!space && !in_word) {
      if (words > 0 && words % kWindowWords == 0) {
        out.push_back(text.substr(piece_start, at - piece_start));
        piece_start = at;
      }
      ++words;
    }
    in_word = !space;
  }
  if (piece_start < text.size() || out.empty()) out.push_back(text.substr(piece_start));
  return out;
}

// Works in stages: lines become segments in transcript order, segments are grouped by speaker,
// groups are filled into windows, and the windows are sorted back into transcript order. A failure
// at any stage ends the call with no windows at all.
KResult<std::vector<TranscriptWindow>> windows(const std::vector<TranscriptSourceLine>& lines,
                                               const TokenCounter& count) {
  std::vector<Segment> segments;
  std::vector<std::vector<std::string>> pieces_of_lines;  // keeps the split pieces alive
  pieces_of_lines.reserve(lines.size());
  std::unordered_set<std::string_view> seen_ids;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto& line = lines[index];
    if (auto valid = validate(KnowledgeSource{TranscriptSource{{line.id}, 0}}); !valid) return Fail(valid.error());
    // Ids have to be unique because a window names its lines by id and parts are numbered by the
    // list of ids.
    if (!seen_ids.insert(line.id).second) return Fail(KnowledgeError::InvalidInput);
    if (line.speaker.empty() || line.speaker.size() > 128 || domain::has_control(line.speaker))
      return Fail(KnowledgeError::InvalidInput);
    auto pieces = split_text(line.text, kMaxChunkTokens, count);
    if (!pieces) return Fail(pieces.error());
    // Moved to its final place before the segments take views of its strings.
    pieces_of_lines.push_back(std::move(*pieces));
    for (const auto& piece : pieces_of_lines.back())
      for (auto word_piece : split_words(piece))
        if (!domain::trim(word_piece).empty())
          segments.push_back({line.speaker, line.id, word_piece, index, line.role});
  }

  // Groups of one speaker, in the order of their first segment.
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::pair<int, std::string_view>, std::size_t> group_of;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The role is part of the key, so one speaker name under two roles makes two groups.
    auto key = std::pair{static_cast<int>(segments[i].role), segments[i].speaker};
    auto [it, added] = group_of.try_emplace(key, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }

  // Carries the opening line's position, which the window itself does not hold, to the final sort.
  struct Made {
    TranscriptWindow window;
    std::size_t first_line = 0;
  };
  std::vector<Made> made;
  std::map<std::vector<std::string>, std::uint64_t> parts;
  for (const auto& group : groups) {
    std::size_t next = 0;
    while (next < group.size()) {
      // group holds indexes into segments, and first and last are such indexes too, so the range
      // between them also takes in what other speakers said.
      const std::size_t first = group[next];
      std::string text(segments[first].text);
      auto first_fits = fits_tokens(text, count);
      if (!first_fits) return Fail(first_fits.error());
      // A segment that does not fit alone has no window to go to, so the call fails and does not
      // drop it.
      if (!*first_fits) return Fail(KnowledgeError::TooLarge);
      std::vector<std::string> line_ids{std::string(segments[first].line_id)};
      std::size_t words = word_count(text);
      std::size_t last = first;
      ++next;
      while (next < group.size()) {
        const Segment& s = segments[group[next]];
        std::size_t more = word_count(s.text);
        // At 200 words a segment of 60 would make 260, so the window closes and that segment opens
        // the next one. No later, shorter segment is pulled forward, which keeps a speaker's words
        // in order.
        if (words + more > kWindowWords) break;
        bool new_line = std::find(line_ids.begin(), line_ids.end(), s.line_id) == line_ids.end();
        // Another piece of a line already listed adds no id, so it may still join when 128 lines
        // are listed.
        if (new_line && line_ids.size() >= 128) break;
        std::string candidate = text + "\n" + std::string(s.text);
        auto ok = fits_tokens(candidate, count);
        if (!ok) return Fail(ok.error());
        if (!*ok) break;
        text = std::move(candidate);
        words += more;
        if (new_line) line_ids.emplace_back(s.line_id);
        last = group[next];
        ++next;
      }

      // The other speakers' words from just before the window to its end.
      const Segment& lead = segments[first];
      std::size_t from = first;
      // Reaches back one segment, if it is someone else's. Take segments A, B, A with both A's in
      // one window: first is 0, last is 2 and the context is B. The window of B quotes the A
      // before it but not the A after it.
      if (first > 0 && segments[first - 1].speaker != lead.speaker) from = first - 1;
      std::optional<std::string> prefix;
      std::string built;
      std::optional<KnowledgeSpeakerRole> previous;
      bool too_long = false;
      for (std::size_t i = from; i <= last && !too_long; ++i) {
        const Segment& s = segments[i];
        if (s.speaker == lead.speaker) continue;
        // A label is written when the role changes, not the speaker: two segments of one role
        // share a label and are joined by a space, even if the window's own speaker spoke between
        // them.
        if (!previous) {
          built.append("[Context — ").append(role_label(s.role)).append("]: ").append(s.text);
        } else if (*previous == s.role) {
          built.append(" ").append(s.text);
        } else {
          built.append("\n[Context — ").append(role_label(s.role)).append("]: ").append(s.text);
        }
        previous = s.role;
        // Ends the loop once past the byte limit; the prefix is then left out whole, not cut
        // short.
        too_long = built.size() > kMaxCandidateBytes;
      }
      if (!built.empty() && !too_long) {
        // The window text is already accepted and stays as it is. If the two do not fit together,
        // the window goes out without a prefix.
        auto ok = fits_tokens(built + "\n" + text, count);
        if (!ok) return Fail(ok.error());
        if (*ok) prefix = std::move(built);
      }

      // Windows with the same list of ids are told apart by part number. A 600-word line that
      // shares no window with another line gives three windows, numbered 0, 1 and 2.
      std::uint64_t& part = parts[line_ids];
      // The counter is 64 bits wide, so the limit is noticed before the cast to 32 bits could
      // wrap.
      if (part > 0xFFFFFFFFull) return Fail(KnowledgeError::TooLarge);
      TranscriptWindow window;
      window.source = TranscriptSource{line_ids, static_cast<std::uint32_t>(part)};
      ++part;
      if (auto valid = validate(KnowledgeSource{window.source}); !valid) return Fail(valid.error());
      // The prefix goes into the hash as well as the text, and both are moved away just below, so
      // this has to come first.
      window.text_hash = sha256(embedding_text(text, prefix));
      window.text = std::move(text);
      window.context_prefix = std::move(prefix);
      window.speaker_role = lead.role;
      made.push_back({std::move(window), lead.line_index});
    }
  }
  // Windows were made one speaker at a time; this interleaves them by opening line. The stable
  // sort keeps windows opened by the same long line in the order they were cut.
  std::stable_sort(made.begin(), made.end(), [](const Made& a, const Made& b) {
    if (a.first_line != b.first_line) return a.first_line < b.first_line;
    return role_rank(a.window.speaker_role) < role_rank(b.window.speaker_role);
  });
  std::vector<TranscriptWindow> out;
  out.reserve(made.size());
  for (auto& m : made) out.push_back(std::move(m.window));
  return out;
}

}  // namespace talvorin::domain::knowledge
