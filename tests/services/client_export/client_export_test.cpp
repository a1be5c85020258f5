// The client records export over a real encrypted workspace and the real speech worker: every
// file of a small client's folder, publication beside folders already there, and no trace left
// in the chosen folder when the export fails or is stopped part-way.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "ondevice/client_audio_export/client_audio_export.hpp"
#include "ondevice/document/document_test_support.hpp"
#include "services/client_export/client_export.hpp"
#include "services/client_export/contents.hpp"
#include "services/client_export/staging_record.hpp"
#include "tests/vault/notes/note_versions_fixture.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/clients/clients.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::services::client_export {
namespace {

namespace fs = std::filesystem;
using domain::notes::summary::EditorMark;
using domain::notes::summary::EditorNode;
using domain::notes::summary::SummarySourceKind;
using ondevice::document::testing::command_output;
using ondevice::document::testing::quoted;
using vault::testing::kTestClient;
using vault::testing::NoteVersionRow;

// This id sorts before the notes-only one. Both sessions have the same date in their folder names,
// so the id decides the order in which the listing below expects them.
constexpr const char* kRecorded = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kNotesOnly = "aaaaaaaa-0000-4000-8000-000000000002";
// Milliseconds since the epoch: the first term is midnight and 3'600'000 adds one hour. The date
// in the export folder's name comes from this value.
constexpr std::int64_t kNow = 1'767'225'600'000 + 3'600'000;  // 2026-01-01T01:00:00Z
// The client's name, the word "records" and the date of kNow. When the name is taken, the tests
// expect " (2)", " (3)" and so on after it.
constexpr const char* kFolder = "Ana records 2026-01-01";
const std::string kChanged = "The workspace changed. Export the client records again.";
const std::string kNotExported = "The client records could not be exported. Choose an available folder and try again.";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Turns bytes into the digits of an SQL X'...' literal. The loop variable is unsigned so that a
// byte such as 0xFF gives 15 and 15, "ff", and not a negative index into the table.
std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// Looks at the entry itself and does not follow a link. If the call fails the zeroed struct gives
// 0, which matches neither of the modes the tests expect.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Sorted by byte value, so capitals come first: "README.txt" stands before "client.json" in the
// expected lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// The real codec, with a hook after each artefact (to stop the export part-way).
class ObservedCodec final : public ClientExportCodec {
 public:
  // The stop token goes to the real codec, so a running conversion can see the stop as well. With
  // no hook given, the class only passes calls through.
  ObservedCodec(std::stop_token stop, std::function<void()> after = {})
      : real_([] { return Result<fs::path>(ondevice::document::testing::real_worker().program); }, stop),
        after_(std::move(after)) {}
  Result<core::secret::SecretBytes> render_pdf(const domain::notes::NoteDocument& document) override {
    auto pdf = real_.render_pdf(document);
    // The hook runs after the real work, and the finished result is still returned. The export
    // therefore gets a good artefact and has to notice the stop by itself.
    if (after_) after_();
    return pdf;
  }
  Status remux_audio(core::audio::MediaSource& reader, const vault::recording::media::StoredMediaObject& object,
                     const fs::path& destination) override {
    auto done = real_.remux_audio(reader, object, destination);
    if (after_) after_();
    return done;
  }

 private:
  NativeClientExportCodec real_;
  std::function<void()> after_;
};

// A worker that answers with whatever PDF bytes it is given.
class PdfCodec final : public ClientExportCodec {
 public:
  // The bytes are not checked here, so a test can hand the export something that is not a PDF and
  // see whether the export refuses it.
  explicit PdfCodec(std::string pdf) : pdf_(std::move(pdf)) {}
  Result<core::secret::SecretBytes> render_pdf(const domain::notes::NoteDocument&) override {
    return core::secret::SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(pdf_.data()), pdf_.size()});
  }
  Status remux_audio(core::audio::MediaSource&, const vault::recording::media::StoredMediaObject&,
                     const fs::path&) override {
    // Audio fails in this codec, so it suits clients whose sessions have no stored recording.
    return std::unexpected(WorkspaceError::internal("no audio here"));
  }

 private:
  std::string pdf_;
};

class ClientExportTest : public vault::testing::TranscriptsTest {
 protected:
  // The base class runs first because the next lines use the workspace it sets up. The chosen
  // folder is a subfolder of its own, so the audio file the fixture makes in dir_ never shows up
  // in its listings.
  void SetUp() override {
    TranscriptsTest::SetUp();
    ASSERT_TRUE(vault_->key_provider()->store_new_key(vault::testing::fixed_key(1)).has_value());
    destination_ = dir_ / "chosen";
    fs::create_directory(destination_);
  }

  // A recorded session with 3 s of stored AAC, a committed transcript, clinician notes and two
  // finalised versions (a generated one citing the transcript, then one written by hand); and
  // a notes-only session with nothing else.
  void add_client_records() {
    add_session(kRecorded, "Audio ready");
    store_audio(kRecorded);
    // The run must begin before the transcript is stored: the payload below carries the session's
    // generation, which is read after this call.
    ASSERT_TRUE(vault::sessions::begin_transcription(*vault_, kRecorded).has_value());
    auto committed =
        vault::sessions::persist_transcript(*vault_, vault::testing::make_payload(kRecorded, generation(kRecorded), 10),
                                            domain::session::TranscriptOrigin::Full, std::nullopt);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
    ASSERT_TRUE(
        exec(std::string("UPDATE sessions SET notes='Arrived late.\nSlept better.' WHERE id='") + kRecorded + "'")
            .has_value());
    const auto read = vault::sessions::get_transcript(*vault_, kRecorded);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const auto& transcript = *read;
    // The second transcript line is put first, so the note cites the lines in the reverse of their
    // transcript order. The provenance check can then tell a sorted list from one that just
    // follows the note.
    line_ids_ = {transcript.lines.at(1).id, transcript.lines.at(0).id};

    // Two text runs carry evidence: the bold one cites a transcript line and recap sentence 4, the
    // other cites the second line id. provenance.json has to gather the three sources into one
    // list.
    NoteVersionRow generated{.session = kRecorded, .version = 1};
    generated.document = EditorNode::doc(
        {EditorNode::heading(3, std::vector{EditorNode::text_node("Subjective")}),
         EditorNode::paragraph(std::vector{
             EditorNode::text_node(
                 "Sleeping better",
                 std::vector{EditorMark::bold(),
                             EditorMark::evidence({domain::notes::EvidenceSource::transcript_line(line_ids_[0]),
                                                   domain::notes::EvidenceSource::recap_sentence(4)})}),
             EditorNode::text_node(
                 " and calmer",
                 std::vector{EditorMark::evidence({domain::notes::EvidenceSource::transcript_line(line_ids_[1])})})})});
    // Uses the transcript's own revision, which the exported provenance must repeat.
    generated.provenance = vault::testing::generated_from(SummarySourceKind::Transcript, transcript.revision, 0, 2);
    ASSERT_TRUE(exec(generated.insert_sql()).has_value());
    // No provenance is set for this version, which is what makes its generation null and its
    // source empty in the export.
    NoteVersionRow manual{.session = kRecorded, .version = 2};
    manual.document = EditorNode::doc({EditorNode::paragraph(std::vector{EditorNode::text_node("Plan: review.")})});
    ASSERT_TRUE(exec(manual.insert_sql()).has_value());

    add_session(kNotesOnly, "Notes draft", "notes");
  }

  // Encodes a real AAC stream, walks its frames to build the seek index and the sample count, then
  // stores both with the bytes. The media row for the session must already exist, since the UPDATE
  // adds none.
  void store_audio(const std::string& session) {
    const auto aac = dir_ / "session.aac";
    int status = -1;
    command_output(
        "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=3 -ar 48000 -ac 1 -c:a aac "
        "-b:a 64k -f adts " +
            quoted(aac),
        &status);
    ASSERT_EQ(status, 0);
    const std::string stream = read_file(aac);
    std::string index;
    std::uint64_t frames = 0;
    // Each pass starts at a frame header of 7 bytes. The condition wants a whole header left, so
    // the length bytes are never read past the end of the stream.
    for (std::size_t at = 0; at + 7 <= stream.size(); ++frames) {
      // The byte offset of every 64th frame, starting with frame 0, goes into the index as four
      // bytes, lowest first: offset 0x0102 is stored as 02 01 00 00.
      if (frames % 64 == 0)
        for (int shift = 0; shift < 32; shift += 8) index.push_back(static_cast<char>(at >> shift));
      const auto b = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(stream[at + i]));
      };
      // The ADTS frame length has 13 bits and includes the header: the low two bits of byte 3, all
      // of byte 4 and the top three bits of byte 5. With 0x80, 0x17 and 0x5F that is 0 + 184 + 2 =
      // 186 bytes to the next frame.
      at += ((b(3) & 0x03u) << 11) | (b(4) << 3) | (b(5) >> 5);
    }
    // An AAC frame here holds 1024 samples, and the first 1024 are the encoder's delay, not sound.
    // 142 frames would give 142 * 1024 - 1024 = 144384. The row below stores the same delay.
    pcm_frames_ = frames * 1024 - 1024;
    stored_bytes_ = stream.size();
    ASSERT_TRUE(exec("UPDATE media_objects SET byte_len=" + std::to_string(stream.size()) +
                     ",pcm_frames=" + std::to_string(pcm_frames_) + ",encoder_delay_frames=1024,seek_index=X'" +
                     hex(index) + "' WHERE id='m-" + session + "'; INSERT INTO media_chunks VALUES ('m-" + session +
                     "',0,X'" + hex(stream) + "')")
                    .has_value());
  }

  // Exports the test client into the chosen folder. The codec has its own stop token from its
  // constructor, so a caller that wants both to stop must give both the same one.
  Result<fs::path> run(ClientExportCodec& codec, std::stop_token stop = {}, std::int64_t now = kNow) {
    return export_selected(*vault_, kTestClient, destination_, now, codec, stop);
  }
  Result<fs::path> run_real(std::stop_token stop = {}) {
    ObservedCodec codec(stop);
    return run(codec, stop);
  }

  // Counts the audit entries for this client's exports. A published export adds one, and a refused
  // or stopped one must add none.
  std::int64_t exports_recorded() {
    return count(std::string("SELECT count(*) FROM audit_events WHERE kind='client_records_exported' AND object_id='") +
                 kTestClient + "'");
  }

  fs::path destination_;
  std::vector<std::string> line_ids_;
  std::uint64_t pcm_frames_ = 0;
  std::uint64_t stored_bytes_ = 0;
};

TEST_F(ClientExportTest, WritesEveryFileOfTheClientsFolder) {
  add_client_records();
  const auto published = run_real();
  ASSERT_TRUE(published.has_value()) << published.error().message();
  const fs::path folder = destination_ / kFolder;
  EXPECT_EQ(*published, folder);
  // A single entry, hidden names included, shows that no staging folder stays beside the published
  // one.
  EXPECT_EQ(names_in(destination_), std::vector<std::string>{kFolder});
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"README.txt", "client.json", "sessions"}));
  EXPECT_EQ(read_file(folder / "README.txt"), kReadme);
  const auto client = vault::clients::get_client(*vault_, kTestClient).value();
  EXPECT_EQ(read_file(folder / "client.json"), client.to_json().dump(2) + "\n");
  const fs::path recorded = folder / "sessions" / (std::string("2026-01-01 ") + kRecorded);
  const fs::path notes_only = folder / "sessions" / (std::string("2026-01-01 ") + kNotesOnly);
  EXPECT_EQ(names_in(folder / "sessions"), (std::vector<std::string>{recorded.filename(), notes_only.filename()}));

  // The recorded session: every file, in its own words.
  EXPECT_EQ(names_in(recorded), (std::vector<std::string>{"audio.m4a", "note-v1.md", "note-v1.pdf", "note-v2.md",
                                                          "note-v2.pdf", "provenance.json", "session-notes.txt",
                                                          "session.json", "transcript.json", "transcript.txt"}));
  const auto session = vault::sessions::get_session(*vault_, kRecorded).value();
  const auto transcript = vault::sessions::get_transcript(*vault_, kRecorded).value();
  EXPECT_EQ(read_file(recorded / "session.json"), domain::session::to_json(session).dump(2) + "\n");
  EXPECT_EQ(read_file(recorded / "session-notes.txt"), "Arrived late.\nSlept better.");
  // The ordered type keeps the keys as they stand in the file, so their order can be checked. The
  // plain JSON type would sort them.
  const auto transcript_json = nlohmann::ordered_json::parse(read_file(recorded / "transcript.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : transcript_json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "lines", "vocabularyReplacements", "provenance", "revision",
                                            "speakers"}));
  EXPECT_EQ(transcript_json["lines"].size(), transcript.lines.size());
  EXPECT_EQ(transcript_json["speakers"].size(), session.speakers.size());
  const std::string text = read_file(recorded / "transcript.txt");
  EXPECT_TRUE(text.starts_with("Talvorin transcript\nFollow-up \u00B7 2026-01-01\n\n[")) << text;
  // This compares the file with the function that formats transcripts, so it cannot catch a
  // mistake in the format itself. The literal opening checked above does that.
  EXPECT_EQ(text, transcript_text(session, transcript.lines));
  EXPECT_NE(text.find(transcript.lines.front().text), std::string::npos);

  // The audio decodes to the stored length.
  EXPECT_TRUE(ondevice::client_audio_export::validate_m4a(recorded / "audio.m4a"));
  // Decodes to raw 16-bit mono, two bytes a sample, so half the byte count is the sample count:
  // 288768 bytes would be 144384 samples. It matches only if the encoder delay is trimmed;
  // otherwise there would be 1024 more.
  const std::string decoded_bytes =
      command_output("ffmpeg -v error -i " + quoted(recorded / "audio.m4a") + " -f s16le -ac 1 -ar 48000 - | wc -c");
  EXPECT_EQ(std::stoull(decoded_bytes) / 2, pcm_frames_);

  // Punctuation with a meaning in Markdown is escaped, so "CL-001" becomes "CL\-001". Bold
  // survives as asterisks, while the evidence marks leave no trace in the text.
  EXPECT_EQ(read_file(recorded / "note-v1.md"),
            "# SOAP\n\nDr Ana Reyes \u00B7 Psychotherapist\n\nclient: Ana\n\nReference: CL\\-001\n\n"
            "2026\\-01\\-01 \u00B7 Follow\\-up\n\nFinalised v1 \u00B7 2026\\-01\\-02T10:00:00Z\n\n"
            "### Subjective\n\n**Sleeping better** and calmer\n\n");
  EXPECT_TRUE(read_file(recorded / "note-v2.md")
                  .ends_with("Finalised v2 \u00B7 2026\\-01\\-02T10:00:00Z\n\nPlan: review\\.\n\n"));
  for (const char* pdf : {"note-v1.pdf", "note-v2.pdf"}) EXPECT_TRUE(read_file(recorded / pdf).starts_with("%PDF-"));

  const auto provenance = nlohmann::json::parse(read_file(recorded / "provenance.json"));
  // Checked on the raw text because parsing would lose the indentation and the position of the
  // audio block at the top.
  EXPECT_TRUE(
      read_file(recorded / "provenance.json").starts_with("{\n  \"audio\": {\n    \"encoderDelayFrames\": 1024,"));
  EXPECT_EQ(provenance["audio"], (nlohmann::json{{"encoderDelayFrames", 1024},
                                                 {"pcmFrames", pcm_frames_},
                                                 {"sampleRate", 48000},
                                                 {"storedBytes", stored_bytes_}}));
  EXPECT_EQ(provenance["captureMode"], "Recorded");
  EXPECT_EQ(provenance["schemaVersion"], 1);
  EXPECT_EQ(provenance["sessionId"], kRecorded);
  EXPECT_EQ(provenance["transcript"]["asrModelId"], "asr");
  ASSERT_EQ(provenance["notes"].size(), 2u);
  const auto& generated = provenance["notes"][0];
  // The exported evidence lists transcript lines in order of id, not in the order the note cites
  // them, with recap sentences after them. The expected ids are sorted to match.
  std::vector<std::string> sorted_ids = line_ids_;
  std::ranges::sort(sorted_ids);
  EXPECT_EQ(generated["source"]["evidence"], (nlohmann::json{{{"kind", "transcriptLine"}, {"lineId", sorted_ids[0]}},
                                                             {{"kind", "transcriptLine"}, {"lineId", sorted_ids[1]}},
                                                             {{"kind", "recapSentence"}, {"index", 4}}}));
  EXPECT_EQ(generated["source"]["kind"], "Transcript");
  EXPECT_EQ(generated["source"]["revision"], transcript.revision);
  EXPECT_EQ(generated["generation"]["modelId"], "notes-model");
  EXPECT_EQ(generated["generation"]["learning"]["exampleCount"], 2);
  // The export states how many examples the generation learned from, but must not carry the
  // examples themselves.
  EXPECT_FALSE(generated["generation"]["learning"].contains("examples"));
  EXPECT_EQ(generated["format"]["id"], "soap");
  EXPECT_EQ(generated["version"]["version"], 1);
  const auto& manual = provenance["notes"][1];
  EXPECT_TRUE(manual["generation"].is_null());
  // A version written by hand keeps the same keys with null or empty values, so a reader of the
  // file need not handle a missing key.
  EXPECT_EQ(manual["source"], (nlohmann::json{{"evidence", nlohmann::json::array()},
                                              {"kind", nullptr},
                                              {"revision", nullptr},
                                              {"speakerRevision", nullptr}}));

  // The notes-only session: its record and provenance only.
  EXPECT_EQ(names_in(notes_only), (std::vector<std::string>{"provenance.json", "session.json"}));
  EXPECT_EQ(nlohmann::json::parse(read_file(notes_only / "provenance.json")),
            (nlohmann::json{{"audio", nullptr},
                            {"captureMode", "NotesOnly"},
                            {"notes", nlohmann::json::array()},
                            {"schemaVersion", 1},
                            {"sessionId", kNotesOnly},
                            {"transcript", nullptr}}));

  // The walk visits what is below the folder but not the folder itself, whose mode is checked
  // separately after the loop.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    SCOPED_TRACE(entry.path());
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u);
    if (entry.path().extension() == ".json") {
      const auto text = read_file(entry.path());
      // The closing brace is followed by exactly one newline: the first test wants it and the
      // second rejects another.
      EXPECT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    }
  }
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(exports_recorded(), 1);
}

TEST_F(ClientExportTest, AClientWithoutSessionsGetsAnEmptySessionsFolder) {
  // A name of spaces and slashes leaves nothing usable for a folder name, so the export falls back
  // to "Client records" before the date.
  ASSERT_TRUE(exec("UPDATE clients SET name='  //  '").has_value());
  ASSERT_TRUE(run_real().has_value());
  const fs::path folder = destination_ / "Client records 2026-01-01";
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"README.txt", "client.json", "sessions"}));
  EXPECT_TRUE(names_in(folder / "sessions").empty());
}

TEST_F(ClientExportTest, ATakenNameGetsTheNextFreeNumberAndAllTakenChangesNothing) {
  fs::create_directory(destination_ / kFolder);
  fs::create_directory(destination_ / (std::string(kFolder) + " (2)"));
  auto published = run_real();
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_EQ(published->filename(), std::string(kFolder) + " (3)");
  EXPECT_EQ(names_in(*published), (std::vector<std::string>{"README.txt", "client.json", "sessions"}));
  // The folder already there must stay empty: the export takes another name and does not merge
  // into it.
  EXPECT_TRUE(fs::is_empty(destination_ / kFolder));

  // The plain name, (2) and the published (3) are in use, so adding 4 to 100 uses up the 100
  // possible names.
  for (int n = 4; n <= 100; ++n)
    fs::create_directory(destination_ / (std::string(kFolder) + " (" + std::to_string(n) + ")"));
  // Taken after the folders are made, so the comparison below also catches a hidden staging folder
  // left by the refused run.
  const auto before = names_in(destination_);
  auto refused = run_real();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            WorkspaceError::conflict("The export folder names are already in use. Choose another folder."));
  EXPECT_EQ(names_in(destination_), before);
  EXPECT_EQ(exports_recorded(), 1);
}

TEST_F(ClientExportTest, StoppingPartWayLeavesNothingBehind) {
  add_client_records();
  struct Case {
    const char* name;
    std::function<void(std::stop_source&)> stop;
  };
  // A cancelled job and a workspace closed under the export are different events, yet both must
  // end in the same error and an empty chosen folder.
  const std::vector<Case> cases{
      {"the job is cancelled", [](std::stop_source& source) { source.request_stop(); }},
      {"the workspace is locked", [this](std::stop_source&) { vault_->close_for_security_boundary(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first case the workspace may already be open, so being ready is enough even if
    // opening again is refused.
    ASSERT_TRUE(open().has_value() || vault_->ready());
    // A stop request cannot be taken back, so each case needs a source of its own.
    std::stop_source source;
    // Stops once the recorded session's audio is written, in the middle of its folder.
    ObservedCodec codec(source.get_token(), [&] { c.stop(source); });
    auto stopped = run(codec, source.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), WorkspaceError::cancelled(kChanged));
    EXPECT_TRUE(fs::is_empty(destination_));
  }
  // The last case closed the workspace, and the audit count below has to query it.
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(exports_recorded(), 0);

  std::stop_source cancelled;
  cancelled.request_stop();
  // The token is already stopped when the export begins, so this covers a cancel that arrives
  // before any work.
  EXPECT_EQ(run_real(cancelled.get_token()).error(), WorkspaceError::cancelled(kChanged));
  EXPECT_TRUE(fs::is_empty(destination_));
}

TEST_F(ClientExportTest, RefusalsLeaveTheChosenFolderAsItWas) {
  // A notes-only session with one version makes the export ask for a PDF without needing audio,
  // which PdfCodec cannot provide.
  add_session(kNotesOnly, "Notes draft", "notes");
  NoteVersionRow version{.session = kNotesOnly, .version = 1, .document = EditorNode::doc()};
  ASSERT_TRUE(exec(version.insert_sql()).has_value());
  // The first lacks the hyphen of the "%PDF-" signature and the second is no PDF at all. The
  // accepted bytes below begin with the full signature.
  for (const std::string pdf : {"%PDF", "<html></html>"}) {
    SCOPED_TRACE(pdf);
    PdfCodec codec(pdf);
    EXPECT_EQ(run(codec).error(), WorkspaceError::internal(kNotExported));
    EXPECT_TRUE(fs::is_empty(destination_));
  }
  PdfCodec accepted("%PDF-1.7\n");
  struct Case {
    const char* name;
    std::function<Result<fs::path>()> run;
    WorkspaceError error;
  };
  // These use the accepted PDF, so a refusal comes from the id, the folder or the time and not
  // from the document.
  const std::vector<Case> cases{
      {"not a client id", [&] { return export_selected(*vault_, "nope", destination_, kNow, accepted, {}); },
       WorkspaceError::validation("Client ID is not a valid identifier.")},
      {"a missing folder", [&] { return export_selected(*vault_, kTestClient, dir_ / "gone", kNow, accepted, {}); },
       WorkspaceError::internal(kNotExported)},
      {"a file, not a folder",
       [&] {
         std::ofstream(dir_ / "file").put('x');
         return export_selected(*vault_, kTestClient, dir_ / "file", kNow, accepted, {});
       },
       WorkspaceError::internal(kNotExported)},
      {"a time no calendar holds", [&] { return run(accepted, {}, std::numeric_limits<std::int64_t>::max()); },
       WorkspaceError::internal(kNotExported)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = c.run();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_TRUE(fs::is_empty(destination_));
  }
  // The same client and codec, now with a session still recording. This is reported as a conflict
  // with its own message, not as the general export failure.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET status='Recording' WHERE id='") + kNotesOnly + "'").has_value());
  EXPECT_EQ(run(accepted).error(),
            WorkspaceError::conflict("Finish this client's recording before exporting their records."));
  EXPECT_TRUE(fs::is_empty(destination_));
  EXPECT_EQ(exports_recorded(), 0);
}

// Run in a private mount namespace (see CMakeLists.txt), where even root meets a read-only
// folder and a full disk.
TEST_F(ClientExportTest, AReadOnlyOrFullFolderKeepsNoPartialExport) {
  if (std::getenv("TALVORIN_TEST_PRIVATE_MOUNTS") == nullptr) GTEST_SKIP() << "needs a private mount namespace";
  add_client_records();
  struct Case {
    const char* name;
    unsigned long flags;
    const char* options;
  };
  // One folder refuses the first write. The other takes writes until 40k is used up, which is less
  // than this client's export needs, so cleaning up must also work on a full disk.
  const Case cases[] = {{"read-only", MS_RDONLY, "size=1m"}, {"full", 0, "size=40k"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount("tmpfs", destination_.c_str(), "tmpfs", c.flags, c.options), 0) << std::strerror(errno);
    auto refused = run_real();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Internal);
    // Checked before the unmount, because afterwards the path shows the original folder below the
    // mount and the check would say nothing about the export.
    EXPECT_TRUE(fs::is_empty(destination_));
    ::umount(destination_.c_str());
  }
  EXPECT_EQ(exports_recorded(), 0);
}

// A codec that ends the process where it stands, as a kill would, at its first audio file.
class KillingCodec final : public ClientExportCodec {
 public:
  // _exit runs no destructors, so no cleanup in the export gets a chance. Status 0 tells the
  // parent that the codec was reached; the child ends with 3 if the export returns.
  Result<core::secret::SecretBytes> render_pdf(const domain::notes::NoteDocument&) override { ::_exit(0); }
  Status remux_audio(core::audio::MediaSource&, const vault::recording::media::StoredMediaObject&,
                     const fs::path&) override {
    ::_exit(0);
  }
};

// The export killed in the middle of its first session leaves that session's records in the
// clear in the chosen folder, and the record of where they are; the next run's recovery removes
// exactly that folder, and only once. A completed export leaves no record behind.
TEST_F(ClientExportTest, AnExportKilledPartWayIsRemovedByTheNextRun) {
  add_client_records();
  // Passed to the export as its last argument. It lies outside the chosen folder, so the records
  // do not appear in that folder's listing.
  const fs::path records = dir_ / "private" / "client-exports";
  // Beside it, a folder named like a staging folder that no record names: not ours to remove.
  const fs::path stranger = destination_ / ".talvorin-records-AAAAAA";
  fs::create_directory(stranger);
  // The child runs the export in a process of its own and leaves through _exit on both paths, so
  // it never goes on into the rest of the test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KillingCodec codec;
    (void)export_selected(*vault_, kTestClient, destination_, kNow, codec, {}, records);
    ::_exit(3);  // never reached: the codec ends the process first
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(destination_))
    if (entry.path() != stranger) left.push_back(entry.path());
  ASSERT_EQ(left.size(), 1u);
  // The leftover carries a staging name, not the final one, so a half-made export is never taken
  // for a finished folder.
  EXPECT_TRUE(is_staging_name(left[0].filename().string()));
  EXPECT_TRUE(fs::exists(left[0] / "client.json"));
  // Confirms that client and session files were really written before the kill. Without them the
  // removal below would prove little.
  EXPECT_TRUE(fs::exists(left[0] / "sessions" / ("2026-01-01 " + std::string(kRecorded)) / "session-notes.txt"));
  ASSERT_EQ(names_in(records).size(), 1u);

  auto cleared = clear_unfinished_exports(records);
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message();
  EXPECT_TRUE(*cleared);
  // The stranger has the same form of name and is still there, so recovery goes by the records and
  // not by how a folder is called.
  EXPECT_EQ(names_in(destination_), std::vector<std::string>{stranger.filename().string()});
  EXPECT_TRUE(names_in(records).empty());
  // A second run finds nothing to do and says false. The fallback is true, so an error would fail
  // this check as well.
  EXPECT_EQ(clear_unfinished_exports(records).value_or(true), false);

  // Removed so that the listing after the completed export can be compared with the published
  // folder alone.
  fs::remove(stranger);
  ObservedCodec codec({});
  ASSERT_TRUE(export_selected(*vault_, kTestClient, destination_, kNow, codec, {}, records).has_value());
  EXPECT_EQ(names_in(destination_), std::vector<std::string>{kFolder});
  EXPECT_TRUE(names_in(records).empty());
}

}  // namespace
}  // namespace talvorin::services::client_export
