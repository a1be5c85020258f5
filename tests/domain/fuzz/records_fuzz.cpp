// libFuzzer target: the hand-written readers of records that arrive as JSON text, from the page
// (command inputs) or from the keyring (stored records). The input is the reader's name, a
// line break and the text. Every reader must accept or refuse with a reason, never crash, hang
// or leak; an accepted input is validated as its command would; a stored record that is
// accepted must read back the same after it is written out again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/app_lock/unlock_attempts.hpp"
#include "domain/audit/audit.hpp"
#include "domain/audit/audit_inputs.hpp"
#include "domain/backup/backup_inputs.hpp"
#include "domain/client/client.hpp"
#include "domain/client/client_inputs.hpp"
#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/dictation/dictation.hpp"
#include "domain/dictation/dictation_inputs.hpp"
#include "domain/feedback/feedback_inputs.hpp"
#include "domain/json_fields.hpp"
#include "domain/json_input.hpp"
#include "domain/mood/mood_inputs.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/learning/learning_inputs.hpp"
#include "domain/notes/learning/learning_records.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/partners/partners_inputs.hpp"
#include "domain/session/note_status.hpp"
#include "domain/notes/note_text.hpp"
#include "domain/notes/output_checks.hpp"
#include "domain/notes/recap.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/partners/partners.hpp"
#include "domain/recording/live_transcript.hpp"
#include "domain/recording/microphone.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "domain/session/session_edit_inputs.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/session/session_speaker.hpp"
#include "domain/session/transcript_line.hpp"
#include "domain/session/transcript_vocabulary_mark.hpp"
#include "domain/speech/engine_work.hpp"
#include "domain/speech/job_record.hpp"
#include "domain/transcript/word_attribution.hpp"
#include "domain/update/update_inputs.hpp"
#include "domain/vocabulary/clinical_vocabulary.hpp"
#include "domain/vocabulary/speech_language.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "domain/vocabulary/vocabulary_replacement.hpp"
#include "domain/workspace/workspace.hpp"
#include "domain/workspace/workspace_inputs.hpp"

namespace {

using namespace talvorin::domain;
using nlohmann::json;

// The name is only a view, so it must outlive the table built below; the string literals passed
// there do.
struct Reader {
  std::string_view name;
  std::function<void(std::string_view text)> read;
};

// Takes the result of any decoder. The constraint selects results whose error has empty(), such as
// a text reason; for other result types the body compiles to nothing, so one helper serves them
// all.
template <class Decoded>
void check_refusal(const Decoded& decoded) {
  if constexpr (requires { decoded.error().empty(); }) {
    // The error is looked at only once the decode is known to have failed. The trap ends the
    // process, which libFuzzer reports as a crash with the input that caused it, and unlike assert
    // it does not depend on NDEBUG.
    if (!decoded && decoded.error().empty()) __builtin_trap();
  }
}

// Parses the text as the page's strict reader does, then decodes and validates.
template <class Decode>
Reader input(std::string_view name, Decode decode) {
  // The decoder is captured by value because the returned function is stored in the table and runs
  // long after this call has ended.
  return {name, [decode](std::string_view text) {
            const auto parsed = talvorin::domain::parse_text(text);
            // Text that is not valid JSON ends here, so the decoder only ever sees a parsed value.
            if (!parsed) return;
            const auto decoded = decode(*parsed);
            check_refusal(decoded);
            // Decoded types without a validate() member skip this step at compile time. Where
            // there is one, its verdict is ignored: accepting and refusing are both fine, and the
            // call is there to run the code on odd values.
            if constexpr (requires { decoded->validate(); }) {
              if (decoded) (void)decoded->validate();
            }
          }};
}

// A stored record: what is accepted must be written out and read back unchanged.
template <class T>
Reader stored(std::string_view name) {
  // Nothing needs capturing, since the type T carries the decoder, the writer and the comparison.
  // T must therefore offer a static from_json, a to_json and an operator==.
  return {name, [](std::string_view text) {
            const auto parsed = talvorin::domain::parse_text(text);
            if (!parsed) return;
            const auto decoded = T::from_json(*parsed);
            check_refusal(decoded);
            if (!decoded) return;
            // The record goes through real text, dump and parse, instead of handing the JSON value
            // straight back. That way errors in writing strings or numbers show up too. An
            // exception thrown by either step is not caught and ends the run as well.
            const auto again = T::from_json(json::parse(decoded->to_json().dump()));
            // Both outcomes break the rule for stored records: refusing what was just written, or
            // reading it as something else. The first test also guards the dereference in the
            // second.
            if (!again || !(*again == *decoded)) __builtin_trap();
          }};
}

// For readers that take raw text and not JSON, so no parse comes first. The result is dropped;
// only a crash, a hang or a sanitizer report counts.
template <class F>
Reader from_text(std::string_view name, F read) {
  return {name, [read](std::string_view text) { (void)read(text); }};
}

// Built on the first call and kept for the whole run, so references into it stay valid. The names
// are part of the input format: after renaming an entry, saved inputs that start with the old name
// fall through to the hash in reader_for. Adding an entry changes the table size and with it the
// reader an unknown name lands on.
const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      input("ActivityLogInput", audit::activity_log::ActivityLogInput::from_json),
      stored<audit::AuditHead>("AuditHead"),
      stored<audit::AuditAnchor>("AuditAnchor"),
      stored<audit::PendingSignInReceipt>("PendingSignInReceipt"),
      input("BeginRecoveryKeyInput", backup::BeginRecoveryKeyInput::from_json),
      input("ConfirmRecoveryKeyInput", backup::ConfirmRecoveryKeyInput::from_json),
      input("BackupHandleInput", backup::BackupHandleInput::from_json),
      input("VerifyBackupInput", backup::VerifyBackupInput::from_json),
      input("SaveBackupAutomaticInput", backup::SaveBackupAutomaticInput::from_json),
      input("ExportClientRecordsInput", backup::ExportClientRecordsInput::from_json),
      input("RecordingPreference", client::recording_preference_from_json),
      input("CreateClientInput", client::CreateClientInput::from_json),
      input("UpdateClientInput", client::UpdateClientInput::from_json),
      input("ClientIdInput", client::ClientIdInput::from_json),
      input("ClinicalVocabularySearchInput", vocabulary::builtin::ClinicalVocabularySearchInput::from_json),
      from_text("ClinicalVocabularyQuery", vocabulary::builtin::ClinicalVocabularyQuery::parse),
      input("SpeechLanguage", vocabulary::builtin::speech_language_from_json),
      input("ConsentParticipant", consent::ConsentParticipant::from_json),
      input("ConsentChange", consent::ConsentChange::from_json),
      input("ConsentChanges", [](const json& v) { return consent::changes_from_json(v, "changes"); }),
      input("SetSessionConsentInput", consent::SetSessionConsentInput::from_json),
      input("DictationDelta", dictation::DictationDelta::from_json),
      input("StartDictationInput", dictation::StartDictationInput::from_json),
      input("DictationGenerationInput", dictation::DictationGenerationInput::from_json),
      input("EngineBlocker", speech::EngineBlocker::from_json),
      input("JobKind", speech::JobKind::from_json),
      input("SaveNotesSettingsInput", notes::SaveNotesSettingsInput::from_json),
      input("FeedbackInput", feedback::FeedbackInput::from_json),
      input("LiveTranscriptLine", recording::LiveTranscriptLine::from_json),
      input("LiveTranscript", recording::LiveTranscript::from_json),
      input("LiveTranscriptReadInput", recording::LiveTranscriptReadInput::from_json),
      input("Microphone", recording::Microphone::from_json),
      input("MicrophoneAccessStatus", recording::microphone_access_from_json),
      input("StartRecordingInput", recording::StartRecordingInput::from_json),
      input("MicrophonePreviewInput", recording::MicrophonePreviewInput::from_json),
      input("StartMoodAnalysisInput", mood::StartMoodAnalysisInput::from_json),
      stored<notes::NoteDefaults>("NoteDefaults"),
      input("NoteStatus", session::note_status_from_json),
      input("PartnerContext", partners::PartnerContext::from_json),
      input("PartnerSealed", partners::PartnerSealed::from_json),
      input("PartnerStatus", partners::partner_status_from_json),
      input("PartnerInput", partners::PartnerInput::from_json),
      input("PartnerPin", partners::PartnerPin::from_json),
      input("PartnerPreferences", partners::PartnerPreferences::from_json),
      input("PartnerApplication", partners::PartnerApplication::from_json),
      input("UpdateSessionSpeakersInput",
            [](const json& v) { return session::UpdateSessionSpeakersInput::from_json(v); }),
      input("SaveTranscriptCorrectionInput",
            [](const json& v) { return session::SaveTranscriptCorrectionInput::from_json(v); }),
      input("SessionIdInput", session::SessionIdInput::from_json),
      input("JobIdInput", session::JobIdInput::from_json),
      input("EndTranscriptEditInput", session::EndTranscriptEditInput::from_json),
      input("CreateNotesSessionInput", session::CreateNotesSessionInput::from_json),
      input("CreateSessionInput", session::CreateSessionInput::from_json),
      input("SessionSpeaker", session::speaker_from_json),
      input("TranscriptLine", session::line_from_json),
      input("TranscriptVocabularyMark", session::TranscriptVocabularyMark::from_json),
      // The stored marks and, before them on the first line, the text of their line.
      {"StoredVocabularyMarks",
       [](std::string_view text) {
         // This is a second split, inside the text that remains after the reader's name. For the
         // input "StoredVocabularyMarks", "abc", "[]" on three lines, the transcript line is "abc"
         // and the marks are "[]". Without a second line break there are no marks to read, so the
         // input is passed over.
         const auto split = text.find('\n');
         if (split == std::string_view::npos) return;
         (void)session::parse_stored_marks(text.substr(split + 1), text.substr(0, split));
       }},
      stored<app_lock::UnlockAttempts>("UnlockAttempts"),
      input("DismissUpdateInput", update::DismissUpdateInput::from_json),
      input("AcknowledgeUpdateInstallInput", update::AcknowledgeUpdateInstallInput::from_json),
      {"VocabularyReplacement",
       [](std::string_view text) {
         // Written out by hand because validate is a free function here, and the helper input()
         // looks only for a member of that name.
         const auto parsed = talvorin::domain::parse_text(text);
         if (!parsed) return;
         const auto decoded = vocabulary::replacement_from_json(*parsed);
         check_refusal(decoded);
         if (decoded) (void)vocabulary::validate(*decoded);
       }},
      input("VocabularyTermInput", vocabulary::VocabularyTermInput::from_json),
      input("VocabularyEntryInput", vocabulary::VocabularyEntryInput::from_json),
      input("AttributedTranscript", transcript::attribution::attributed_transcript_from_json),
      {"ClinicianProfile",
       [](std::string_view text) {
         // The reader takes the text itself and not a parsed value, so stored() does not fit. The
         // rule is the same: what was accepted must survive being written and read again.
         const auto decoded = workspace::ClinicianProfile::from_stored_text(text);
         check_refusal(decoded);
         if (!decoded) return;
         const auto again = workspace::ClinicianProfile::from_stored_text(decoded->to_json().dump());
         if (!again || !(*again == *decoded)) __builtin_trap();
       }},
      input("SessionDefaults", workspace::SessionDefaults::from_json),
      // A stored or sent note document: checked and extracted as every store does, and read back
      // the same after it is written out.
      {"EditorNode",
       [](std::string_view text) {
         // The verdict of validate_document does not stop the steps after it. Text extraction and
         // the round trip run on every node that could be read, including documents the check
         // refuses.
         const auto node = notes::summary::node_from_text(text);
         check_refusal(node);
         if (!node) return;
         (void)notes::summary::validate_document(*node);
         (void)notes::searchable_document(*node);
         // Uses the module's own writer, not a plain dump, so that writer and node_from_text are
         // held to each other.
         const auto again = notes::summary::node_from_text(notes::summary::to_json_text(*node));
         if (!again || !(*again == *node)) __builtin_trap();
       }},
      {"NoteFormat",
       [](std::string_view text) {
         // As with the note document, a format that fails validate() must still be written and
         // read back the same, since the verdict is ignored.
         const auto format = notes::format_from_text(text);
         check_refusal(format);
         if (!format) return;
         (void)format->validate();
         const auto again = notes::format_from_text(notes::to_json_text(*format));
         if (!again || !(*again == *format)) __builtin_trap();
       }},
      // A language model's draft for the SOAP format, finished and while it streams.
      {"ModelOutput",
       [](std::string_view text) {
         // The result is dereferenced directly, so this entry relies on a built-in format named
         // "soap". Keep the two in step if that name changes.
         const auto format = *notes::builtin_format("soap");
         // Fixed labels make the outcome depend on the fuzzed text alone, so a saved input takes
         // the same path when it is run again.
         const auto labels = notes::SourceLabels::transcript_ids({"a", "b", "c"});
         (void)notes::summary::generation::validate_output(text, labels, format);
         (void)notes::summary::generation::stream_progress_with_sources(text, format, false, 3);
       }},
      from_text("Recap", notes::split_recap),
      stored<notes::summary::SummaryProvenance>("SummaryProvenance"),
      stored<notes::learning::AppliedLearningReceipt>("AppliedLearningReceipt"),
      stored<notes::EvidenceCounts>("EvidenceCounts"),
      input("SaveNoteFormatInput", notes::SaveNoteFormatInput::from_json),
      input("StartSummaryInput", notes::summary::StartSummaryInput::from_json),
      input("SaveSummaryEditsInput", notes::summary::SaveSummaryEditsInput::from_json),
      input("ExportNoteInput", notes::ExportNoteInput::from_json),
      input("CopyNoteInput", notes::CopyNoteInput::from_json),
      input("NoteSourcesBatchInput", notes::NoteSourcesBatchInput::from_json),
      input("NoteSourceContextInput", notes::NoteSourceContextInput::from_json),
      input("DecideLearningPreferenceInput", notes::learning::DecideLearningPreferenceInput::from_json),
      input("SaveCoverageReviewInput", notes::learning::SaveCoverageReviewInput::from_json),
      input("SaveWorkspaceSettings", workspace::SaveWorkspaceSettings::from_json),
  };
  return all;
}

// An unknown name still picks a reader, so that mutated names keep reaching them.
const Reader& reader_for(std::string_view name) {
  // An exact match wins, so inputs that spell a reader's name in full reach that reader wherever
  // it stands in the table.
  for (const Reader& reader : readers()) {
    if (reader.name == name) return reader;
  }
  // The hash depends only on the bytes of the name, with a fixed start value, so a given table
  // sends the same input to the same reader in every run. An empty name leaves the start value as
  // it is and still picks an entry.
  std::uint32_t hash = 2166136261u;
  // Reading the bytes as unsigned char keeps those of 0x80 and above from being sign-extended
  // before the exclusive or. The multiplication wraps modulo 2^32, which is well defined for an
  // unsigned type.
  for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
  // The remainder keeps the index in range and requires a table that is not empty.
  return readers()[hash % readers().size()];
}

}  // namespace

// libFuzzer looks for this name with C linkage. The views made below point into its buffer and are
// good only during this call, so a reader must not hold on to them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  // With no line break split is npos, and the whole input becomes the name.
  const std::string_view name = input.substr(0, split);
  // The test for npos is needed because npos + 1 wraps to 0: substr(0) would then hand the whole
  // input over as text as well. The input "Recap" gives the name "Recap" and an empty text.
  const std::string_view text = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  reader_for(name).read(text);
  // The other reader of JSON text, whose failures are the command layer's errors.
  (void)talvorin::domain::parse_json_text(text);
  return 0;
}
