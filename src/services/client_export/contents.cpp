/*
 * Builds the texts and JSON values of a client export and turns free text into folder names,
 * without touching the disk or keeping state. The caller passes in records it has already read and
 * writes the results itself. note_provenance makes the entry for one note version, using
 * generation_for_export for the part on its origin, and session_provenance then takes the finished
 * entries together with the audio and transcript details. In these provenance values, missing
 * optional data becomes null, so the key is still there.
 */
#include "services/client_export/contents.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "domain/notes/note_evidence.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::services::client_export {
namespace {

// Counts code points, not bytes. Fifty of them take at most 200 bytes in UTF-8, which leaves room
// for the date and number within the usual limit of 255 bytes for a name.
constexpr std::size_t kSafeLength = 50;

WorkspaceError contents_export_failed() {
  return WorkspaceError::internal(
      "The client records could not be exported. Choose an available folder and try again.");
}

// Keeps letters and numbers of any script. Slashes, dots and control characters drop out, so a
// filtered text can neither lead into another folder nor become a hidden name.
bool kept(char32_t c) {
  if (c == U' ' || c == U'-' || c == U'_') return true;
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Encodes one code point in one to four bytes. U+00E9 takes two: 0xC0 | 3 is 0xC3 and 0x80 | 0x29
// is 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Transcript lines first, by line id byte by byte; then recap sentences by index.
bool source_before(const domain::notes::EvidenceSource& a, const domain::notes::EvidenceSource& b) {
  using Kind = domain::notes::EvidenceSource::Kind;
  if (a.kind != b.kind) return a.kind == Kind::TranscriptLine;
  if (a.kind == Kind::TranscriptLine) return a.line_id < b.line_id;
  return a.index < b.index;
}

// Both branches are made json because the conditional operator needs one common type.
template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Written out as README.txt. It names the exported files and describes their content, so it has to
// change together with the code that writes them.
const std::string_view kReadme =
    "Talvorin client records\n"
    "\n"
    "This export is not encrypted. Store it securely.\n"
    "\n"
    "client.json contains the client profile and notes. Each sessions/ folder contains\n"
    "session.json and any saved clinician session-notes.txt. Recorded or uploaded\n"
    "audio is exported as audio.m4a without re-encoding. Sessions without recording\n"
    "have no audio. transcript.txt contains the current corrected words and speaker\n"
    "names; transcript.json also retains times, original words and correction flags.\n"
    "A transcript is absent when it has not been generated.\n"
    "\n"
    "Every finalised note version has note-vN.md and note-vN.pdf. These use that\n"
    "immutable version, not a later working draft. provenance.json records transcript\n"
    "models, each note's format and frozen generation/source receipt. Manual notes\n"
    "have no generation model. Evidence references identify their original source\n"
    "revision; they do not assert that today's edited source is unchanged.\n";

std::string transcript_text(const domain::session::SessionRecord& session,
                            const std::vector<domain::session::TranscriptLineRecord>& lines) {
  std::string out = "Talvorin transcript\n";
  out += domain::session::as_str(session.type);
  out += " \u00B7 ";
  out += session.date + "\n\n";
  for (const auto& line : lines) {
    // A line holds only the speaker's id; the name comes from the session, so a renamed speaker
    // appears under the current name. An id not in the list gets the fallback text.
    const auto speaker = std::ranges::find(session.speakers, line.speaker, &domain::session::SessionSpeakerRecord::id);
    out += "[" + line.time + "] ";
    out += speaker == session.speakers.end() ? std::string("Unassigned speaker") : speaker->name;
    out += ": " + line.text + "\n\n";
  }
  return out;
}

nlohmann::ordered_json transcript_record(const domain::session::SessionRecord& session,
                                         const domain::session::SessionTranscript& transcript) {
  auto out = domain::session::to_json(transcript);
  // The speakers belong to the session, not to the transcript, and are added here; a "speakers"
  // entry already in the object would be replaced. The ordered type keeps keys in the order they
  // were inserted.
  auto speakers = nlohmann::ordered_json::array();
  for (const auto& speaker : session.speakers) speakers.push_back(domain::session::to_json(speaker));
  out["speakers"] = std::move(speakers);
  return out;
}

// Filters first and trims afterwards, since dropping a character can leave a space at either end:
// "A/B (1) !" becomes "AB 1 " and then "AB 1". Text with nothing left, such as "!!!", gives
// "Client".
std::string safe_component(std::string_view text) {
  std::string filtered;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < kSafeLength) {
    // Decoding moves `i` forward, which is what brings the loop to its end.
    const char32_t c = domain::decode_at(text, i);
    // Dropped characters do not count towards the limit.
    if (!kept(c)) continue;
    append_utf8(filtered, c);
    ++count;
  }
  const auto trimmed = domain::trim(filtered);
  return trimmed.empty() ? std::string("Client") : std::string(trimmed);
}

Result<nlohmann::json> generation_for_export(
    const std::optional<domain::notes::summary::SummaryProvenance>& provenance) {
  // A note without provenance is not an error; its generation is written as null.
  if (!provenance) return nlohmann::json(nullptr);
  nlohmann::json value;
  try {
    value = nlohmann::json(provenance->to_json());
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(contents_export_failed());
  }
  // The learning examples themselves are left out of the export and only their number is kept:
  // three examples become "exampleCount": 3. The object test matters because erasing by key throws
  // on other JSON types, and this stands outside the try.
  if (auto learning = value.find("learning"); learning != value.end() && learning->is_object()) {
    learning->erase("examples");
    (*learning)["exampleCount"] = provenance->learning.examples.size();
  }
  return value;
}

Result<nlohmann::json> note_provenance(const vault::client_export::ExportedNoteVersion& exported) {
  const auto& version = exported.version;
  const auto cited = domain::notes::document_sources(version.document);
  std::vector<domain::notes::EvidenceSource> sources(cited.begin(), cited.end());
  // The order then follows from the sources' own ids and indexes, not from the order in which
  // document_sources gave them.
  std::ranges::sort(sources, source_before);
  auto evidence = nlohmann::json::array();
  for (const auto& source : sources) evidence.push_back(nlohmann::json(domain::notes::to_json(source)));
  // This JSON type sorts its keys, so the order of the entries here has no effect on the file.
  nlohmann::json source = {
      {"evidence", std::move(evidence)},
      {"kind", version.source_kind ? nlohmann::json(domain::notes::summary::as_str(*version.source_kind))
                                   : nlohmann::json(nullptr)},
      {"revision", optional_value(version.source_revision)},
      {"speakerRevision", optional_value(version.source_speaker_revision)},
  };
  nlohmann::json entry;
  entry["format"] = nlohmann::json(domain::notes::to_json(version.format));
  entry["generation"] = TRY(generation_for_export(exported.provenance));
  entry["source"] = std::move(source);
  entry["version"] = nlohmann::json(version.info.to_json());
  return entry;
}

nlohmann::json session_provenance(const domain::session::SessionRecord& session,
                                  const std::optional<domain::session::SessionTranscript>& transcript,
                                  const std::optional<vault::recording::media::StoredMediaObject>& audio,
                                  std::vector<nlohmann::json> notes) {
  nlohmann::json out;
  // These figures describe the stored recording; "storedBytes" is not the size of the exported
  // audio.m4a.
  out["audio"] = audio ? nlohmann::json{{"encoderDelayFrames", audio->encoder_delay_frames},
                                        {"pcmFrames", audio->pcm_frames},
                                        {"sampleRate", audio->sample_rate},
                                        {"storedBytes", audio->byte_len}}
                       : nlohmann::json(nullptr);
  out["captureMode"] = domain::session::as_json_word(session.capture_mode);
  // Keeps the caller's order, which is that of the session's note versions.
  out["notes"] = nlohmann::json(std::move(notes));
  out["schemaVersion"] = 1;
  out["sessionId"] = session.id;
  // Only the transcript's provenance goes in here, not its lines.
  out["transcript"] =
      transcript ? nlohmann::json(domain::session::to_json(transcript->provenance)) : nlohmann::json(nullptr);
  return out;
}

}  // namespace talvorin::services::client_export
