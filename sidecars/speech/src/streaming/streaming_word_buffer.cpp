/*
 * Holds recognised tokens until they can go out as words, and splits each drain into confirmed
 * words and the tentative ones after them. Tokens enter through append and leave through either
 * drain, and both drains share pending_ and two running counts. released_raw_words_ counts the
 * recogniser's own words and emitted_words_ counts words as handed out, so the two part ways once
 * an applier returns fewer words than it was given.
 */
#include "streaming/streaming_word_buffer.hpp"

#include <algorithm>
#include <iterator>

#include "frames/reply_records.hpp"

namespace speech::streaming {

talvorin::protocol::LiveWords record_of(const LiveSnapshot& snapshot) {
  const auto words = [](const std::vector<recognition::WireWord>& list) {
    std::vector<talvorin::protocol::WordTiming> out;
    out.reserve(list.size());
    for (const recognition::WireWord& word : list) out.push_back(recognition::record_of(word));
    return out;
  };
  // The offset counts words released so far, never negative.
  return {static_cast<std::uint64_t>(snapshot.confirmed_offset), words(snapshot.confirmed),
          words(snapshot.volatile_words)};
}

nlohmann::ordered_json encode(const LiveSnapshot& snapshot) { return frames::body_of(record_of(snapshot)); }

void StreamingWordBuffer::append(std::span<const recognition::TokenTiming> tokens) {
  pending_.insert(pending_.end(), tokens.begin(), tokens.end());
}

LiveSnapshot StreamingWordBuffer::drain(bool final) {
  std::size_t release_point = pending_.size();
  if (!final) {
    const auto last_start = std::find_if(pending_.rbegin(), pending_.rend(), [](const recognition::TokenTiming& token) {
      return recognition::begins_word(token.text);
    });
    // The distance to rend is the word start's index plus one, hence the minus 1. With four
    // pending tokens whose last word start is at index 2, the distance is 3 and the release point
    // 2: two tokens go out, two stay. If no token begins a word, nothing is released.
    release_point =
        last_start == pending_.rend() ? 0 : static_cast<std::size_t>(std::distance(last_start, pending_.rend()) - 1);
  }
  const std::span<const recognition::TokenTiming> tokens(pending_);
  LiveSnapshot snapshot{.confirmed_offset = emitted_words_,
                        .confirmed = recognition::wire_words(tokens.first(release_point)),
                        .volatile_words = recognition::wire_words(tokens.subspan(release_point))};
  const auto confirmed = static_cast<std::int64_t>(snapshot.confirmed.size());
  emitted_words_ += confirmed;
  // Nothing is replaced on this path, so both counts move by the same amount.
  released_raw_words_ += confirmed;
  // Must follow the building of the snapshot, because tokens is a view into pending_ and erasing
  // shifts what it points at.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(release_point));
  return snapshot;
}

frames::Result<LiveSnapshot> StreamingWordBuffer::drain(std::int64_t released_word_count,
                                                        const VocabularyApplier& apply, bool final) {
  std::vector<recognition::TimedWordSpan> spans = recognition::timed_word_spans(pending_);
  const auto span_count = static_cast<std::int64_t>(spans.size());
  // The count covers the whole stream, so it can never go below what was already released. With 5
  // released before and 7 asked for now, 2 pending words go out.
  if (released_word_count < released_raw_words_) return frames::Failure::worker(std::string(kInvalidReleasePosition));
  const std::int64_t released = released_word_count - released_raw_words_;
  // A final drain must account for every pending word; a smaller count would strand words that no
  // later drain is meant to fetch.
  if (released > span_count || (final && released != span_count)) {
    return frames::Failure::worker(std::string(kInvalidReleasePosition));
  }
  std::vector<recognition::WireWord> released_words, volatile_words;
  for (std::int64_t i = 0; i < span_count; ++i) {
    (i < released ? released_words : volatile_words).push_back(std::move(spans[static_cast<std::size_t>(i)].word));
  }
  // Runs before any member changes, so an error returned here leaves tokens and counts as they
  // were.
  std::vector<recognition::WireWord> confirmed = TRY(apply(std::move(released_words), released_raw_words_));

  if (released > 0) {
    // Only the word was moved out of each span above, so first_token is still valid. When every
    // word is released there is no next span to read, and all tokens go.
    const std::size_t removed =
        released == span_count ? pending_.size() : spans[static_cast<std::size_t>(released)].first_token;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(removed));
  }
  released_raw_words_ = released_word_count;
  LiveSnapshot snapshot{.confirmed_offset = emitted_words_,
                        .confirmed = std::move(confirmed),
                        .volatile_words = std::move(volatile_words)};
  // Comes after the snapshot has taken the old value as its offset. If three raw words became one,
  // this adds 1 while the raw count rose by 3.
  emitted_words_ += static_cast<std::int64_t>(snapshot.confirmed.size());
  return snapshot;
}

}  // namespace speech::streaming
