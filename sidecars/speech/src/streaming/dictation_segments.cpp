/*
 * Validates one release of dictated words as a whole and only then turns it into numbered events,
 * so a refused release leaves the positions, segment number and last partial as they were.
 * `update` joins the words, checks both texts scalar by scalar, closes the open segment if
 * anything was confirmed, and reports tentative text only when it differs from what was last sent.
 * Releases must come in order, since each offset has to equal the confirmed words counted so far.
 */
#include "streaming/dictation_segments.hpp"

#include <limits>
#include <optional>

#include "frames/reply_records.hpp"

namespace speech::streaming {
namespace {

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ' ';
    out += texts[i];
  }
  return out;
}

bool is_control(char32_t c) { return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F); }

// The next scalar of well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF), or
// nothing.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0, minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0)
    length = 2, value = lead & 0x1F, minimum = 0x80;
  else if ((lead & 0xF0) == 0xE0)
    length = 3, value = lead & 0x0F, minimum = 0x800;
  else if ((lead & 0xF8) == 0xF0)
    length = 4, value = lead & 0x07, minimum = 0x10000;
  else
    return std::nullopt;
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum rejects overlong forms: the bytes C0 AF decode to 0x2F, below the 0x80 that a
  // two-byte sequence must reach.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  at += length;
  return value;
}

}  // namespace

bool is_valid_dictation_text(std::string_view text, std::int64_t maximum_characters) {
  // A scalar takes at most four bytes, so this refuses oversized text without decoding it.
  if (static_cast<std::uint64_t>(text.size()) > 4 * static_cast<std::uint64_t>(maximum_characters)) return false;
  std::int64_t scalars = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<char32_t> c = next_scalar(text, at);
    if (!c || is_control(*c) || ++scalars > maximum_characters) return false;
  }
  return true;
}

nlohmann::ordered_json encode(const DictationUpdate& update) {
  return frames::body_of(frames::response::DictationText{update.generation, update.events, update.stopped});
}

frames::Result<std::vector<frames::DictationDelta>> DictationSegments::update(
    std::int64_t confirmed_offset, const std::vector<std::string>& confirmed_texts,
    const std::vector<std::string>& volatile_texts) {
  const auto confirmed_count = static_cast<std::int64_t>(confirmed_texts.size());
  if (confirmed_offset != confirmed_words_ ||
      confirmed_count > std::numeric_limits<std::int64_t>::max() - confirmed_offset) {
    return frames::Failure::of(frames::DictationFailure::InvalidPosition);
  }
  std::string confirmed = joined(confirmed_texts);
  std::string tentative = joined(volatile_texts);
  if (!is_valid_dictation_text(confirmed, maximum_text_characters_) ||
      !is_valid_dictation_text(tentative, maximum_text_characters_)) {
    return frames::Failure::of(frames::DictationFailure::InvalidText);
  }
  const bool closes = !confirmed.empty();
  // Closing a segment needs a following number, so the highest one can carry partials but not a
  // final.
  if (closes && segment_ == std::numeric_limits<std::uint32_t>::max()) {
    return frames::Failure::of(frames::DictationFailure::InvalidPosition);
  }

  std::vector<frames::DictationDelta> events;
  if (closes) {
    events.push_back({.segment = segment_, .kind = frames::DictationTextKind::Final, .text = std::move(confirmed)});
    ++segment_;
    // With the last partial forgotten, unchanged tentative text is sent again under the new
    // number, and empty tentative text sends nothing. Without a final, tentative text that becomes
    // empty does produce an empty partial.
    previous_partial_.clear();
  }
  if (tentative != previous_partial_) {
    events.push_back({.segment = segment_, .kind = frames::DictationTextKind::Partial, .text = tentative});
    previous_partial_ = std::move(tentative);
  }
  confirmed_words_ += confirmed_count;
  return events;
}

}  // namespace speech::streaming
