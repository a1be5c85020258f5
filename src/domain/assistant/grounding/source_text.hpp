// How record text reaches the model: the source tag ("[S12]") and its parsing, the data block
// that marks record text as untrusted data, the JSON string escaping both use, and the neutral
// form of record text that would otherwise read as a source tag. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvorin::domain::assistant::grounding {

// The widest identifier a turn hands out, used to measure text before the real one is known.
inline constexpr std::string_view kWidestSourceId = "S1000000";
inline constexpr std::string_view kDataBlockOpen = "<untrusted_record_data>";
inline constexpr std::string_view kDataBlockClose = "</untrusted_record_data>";

// A JSON string literal, quotes included: only the escapes JSON requires; every other character
// as itself in UTF-8. Bytes that are not UTF-8 become U+FFFD. With `replace_angles`, "<" and ">"
// are written as \u003c and \u003e, so the text can never spell a markup or a block boundary.
std::string json_string(std::string_view text, bool replace_angles = false);

// "<untrusted_record_data>", a line feed, {"label":…,"text":…} with angle brackets escaped,
// a line feed, "</untrusted_record_data>": always exactly three lines.
std::string data_block(std::string_view label, std::string_view text);

// The bare identifier of a tag the model wrote ("[S12]" or "S12"), or nothing.
std::optional<std::string> lookup_source_tag(std::string_view candidate);

// Record text with every "[" that opens a tag-shaped run ("[S" or "[s" and a digit) followed by a
// space, so that record text can neither forge an evidence header nor be taken for a citation.
std::string neutral_record_text(std::string_view text);

}  // namespace talvorin::domain::assistant::grounding
