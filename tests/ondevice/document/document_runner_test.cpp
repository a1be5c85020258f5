// The document runner against the real worker and against a stand-in that misbehaves: one fresh
// child per action, one request, its input closed, a clean exit required, nothing left running.
#include <gtest/gtest.h>

#include "domain/backup/recovery_key.hpp"
#include "ondevice/document/document_runner.hpp"
#include "ondevice/document/document_test_support.hpp"
#include "platform/clipboard/memory_clipboard.hpp"

namespace talvorin::ondevice::document {
namespace {

using namespace testing;
using platform::clipboard::MemoryClipboard;

constexpr const char* kRenderFailed = "The PDF could not be created. Try again.";
constexpr const char* kCopyFailed = "The note could not be copied. Try again.";

// Makes a new valid key on each call, so tests compare against the text they sent and not a
// constant. The text is copied out of the view before the local key is destroyed.
std::string key_text() {
  auto key = domain::backup::recovery_key::RecoveryKey::generate();
  return std::string(key->encode_for_reveal()->view());
}

TEST(DocumentRunner, RendersAndCopiesWithTheRealWorker) {
  auto pdf = render_with_command(real_worker(), note());
  ASSERT_TRUE(pdf) << pdf.error().message();
  // Guards the next check, which reads five bytes straight from the buffer.
  ASSERT_GT(pdf->size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pdf->data()), 5), "%PDF-");
  TempFolder folder;
  {
    // The inner block closes the stream, and so flushes the file, before pdftotext opens it.
    std::ofstream out(folder / "note.pdf", std::ios::binary);
    out.write(reinterpret_cast<const char*>(pdf->data()), static_cast<std::streamsize>(pdf->size()));
  }
  EXPECT_NE(command_output("pdftotext " + quoted(folder / "note.pdf") + " -").find("Slept better this week."),
            std::string::npos);

  MemoryClipboard clipboard;
  ASSERT_TRUE(execute(real_worker(), note(), DocumentAction::CopyPlain, &clipboard));
  EXPECT_EQ(clipboard.plain_text(), "Draft \u2014 not finalised\n\nSlept better this week.");
  // A plain copy leaves no HTML behind. The same clipboard then takes the formatted copy, so the
  // HTML found later must come from that second action.
  EXPECT_FALSE(clipboard.html());
  ASSERT_TRUE(execute(real_worker(), note(), DocumentAction::CopyFormatted, &clipboard));
  EXPECT_EQ(clipboard.plain_text(), "Draft \u2014 not finalised\n\nSlept better this week.");
  ASSERT_TRUE(clipboard.html());
  EXPECT_NE(clipboard.html()->find("Slept better this week.</span></p>"), std::string::npos);
}

// The note's JSON as the worker reads it, byte for byte: a draft, and a finalised assistant
// document with every optional key (the worker refuses that pair; the writer does not judge it).
TEST(NoteDocumentTest, ThePayloadKeepsItsBytes) {
  NoteDocument draft = note();
  // The keys are set as z, a and expected as a, z: document objects come out sorted, while the
  // header keeps the writer's own fixed order. The null is written, not dropped. Optional header
  // keys that are unset, such as finalised, are absent from this first text altogether.
  draft.document["attrs"] = {{"z", 1.5}, {"a", nullptr}};
  EXPECT_EQ(
      std::string(draft.serialize()->view()),
      R"({"header":{"clinician":{"name":"Dr Ana Reyes","role":"Clinical psychologist"},"personLabel":"client",)"
      R"("personName":"Sam Okafor","reference":"C-104","sessionDate":"12 March 2026","sessionType":"Individual",)"
      R"("durationSeconds":3000,"formatName":"SOAP"},"document":{"attrs":{"a":null,"z":1.5},"content":[{"content":)"
      R"([{"text":"Slept better this week.","type":"text"}],"type":"paragraph"}],"type":"doc"}})");

  NoteDocument full = note(nlohmann::json::array());
  full.header.assistant_source_note_version = 3;
  full.header.finalised = DocumentFinalisation{-2, "13 March 2026"};
  full.header.source_kind = DocumentSourceKind::ClinicianRecap;
  full.header.person_name = "Ana \"A\" \u00e9";
  EXPECT_EQ(
      std::string(full.serialize()->view()),
      R"({"header":{"assistantSourceNoteVersion":3,"clinician":{"name":"Dr Ana Reyes","role":"Clinical psychologist"},)"
      R"("personLabel":"client","personName":"Ana \"A\" é","reference":"C-104","sessionDate":"12 March 2026",)"
      R"("sessionType":"Individual","durationSeconds":3000,"formatName":"SOAP","finalised":{"version":-2,)"
      R"("date":"13 March 2026"},"sourceKind":"ClinicianRecap"},"document":{"content":[],"type":"doc"}})");
  full.header.source_kind = DocumentSourceKind::Transcript;
  EXPECT_NE(std::string(full.serialize()->view()).find(R"("sourceKind":"Transcript"})"), std::string::npos);
}

// A note whose JSON is exactly `size` bytes, in paragraphs the worker accepts.
NoteDocument note_of_size(std::size_t size) {
  NoteDocument n = note(nlohmann::json::array());
  // Adds 7,000-letter paragraphs while more than 7,500 bytes are still wanted. The spare 500 leave
  // room for each paragraph's JSON markup and for that of the last one, so the subtraction below
  // cannot go negative for sizes well above an empty note.
  auto& content = n.document["content"];
  while (n.serialize()->size() + 7'500 < size) content.push_back(paragraph(std::string(7'000, 'a')));
  // The last paragraph goes in empty first, so its markup is already counted when the gap is
  // measured. Each 'b' then adds exactly one byte, which lands the note on the requested size.
  content.push_back(paragraph(""));
  content.back()["content"][0]["text"] = std::string(size - n.serialize()->size(), 'b');
  return n;
}

TEST(DocumentRunner, NotesOver144KiBAreRefusedBeforeAnyChild) {
  // The limit is inclusive: 144 x 1,024 = 147,456 bytes must still go through the real worker, and
  // one byte more must be refused.
  const NoteDocument fits = note_of_size(147'456);
  ASSERT_EQ(fits.serialize()->size(), 147'456u);
  MemoryClipboard clipboard;
  auto copied = execute(real_worker(), fits, DocumentAction::CopyPlain, &clipboard);
  EXPECT_TRUE(copied) << copied.error().message();

  const NoteDocument too_large = note_of_size(147'457);
  ASSERT_EQ(too_large.serialize()->size(), 147'457u);
  // A program that cannot start would fail with the action's sentence: the refusal comes first.
  auto refused = execute(missing_program(), too_large, DocumentAction::RenderPdf, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WorkspaceError::validation("This note is too large to export."));
}

TEST(DocumentRunner, EveryFailureGivesTheActionsSentence) {
  struct Case {
    const char* mode;
    DocumentAction action;
    const char* sentence;
  };
  // Each mode breaks one rule: a PDF of only 19 bytes, a wrong signature, fewer bytes than
  // announced, an error reply, a foreign id, a sound reply followed by exit code 1, or a PDF where
  // a copy was asked for. The user sees the same sentence for the action whatever the cause.
  const Case cases[] = {
      {"pdf-19-bytes", DocumentAction::RenderPdf, kRenderFailed},
      {"pdf-no-dash", DocumentAction::RenderPdf, kRenderFailed},
      {"pdf-short", DocumentAction::RenderPdf, kRenderFailed},
      {"error", DocumentAction::RenderPdf, kRenderFailed},
      {"wrong-id", DocumentAction::RenderPdf, kRenderFailed},
      {"copied-exit-1", DocumentAction::CopyPlain, kCopyFailed},
      {"pdf", DocumentAction::CopyFormatted, kCopyFailed},
      {"error", DocumentAction::CopyPlain, kCopyFailed},
  };
  TempFolder folder;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Numbered because the mode "error" occurs twice; a shared path could hand this case the
    // record of an earlier child.
    const auto record = folder / ("record-" + std::to_string(n++));
    StandInMode mode(c.mode, record);
    MemoryClipboard clipboard;
    auto result = execute(stand_in(), note(), c.action, &clipboard);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), WorkspaceError::internal(c.sentence));
    // A failed copy must leave the clipboard untouched. This matters most for copied-exit-1, where
    // a valid copy reply arrives before the bad exit code.
    EXPECT_EQ(clipboard.writes(), 0);
    auto seen = wait_for_record(record);
    ASSERT_TRUE(seen);
    EXPECT_TRUE((*seen)["inputEnded"].get<bool>());
    EXPECT_EQ((*seen)["request"]["id"], "document");
    EXPECT_TRUE(process_gone((*seen)["pid"].get<pid_t>()));
  }
  // The stand-in answering as it should passes, which shows the cases above fail for their fault.
  StandInMode mode("pdf", folder / "record-ok");
  EXPECT_TRUE(render_with_command(stand_in(), note()));
  EXPECT_FALSE(execute(missing_program(), note(), DocumentAction::CopyPlain, nullptr));
}

TEST(DocumentRunner, AClipboardThatRefusesFailsTheCopy) {
  MemoryClipboard clipboard;
  clipboard.refuse(true);
  // The same worker and note succeed in the first test, so the failure here comes from the
  // clipboard, and it gets the same sentence as a worker fault.
  auto result = execute(real_worker(), note(), DocumentAction::CopyPlain, &clipboard);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kCopyFailed);
}

TEST(DocumentRunner, AWorkerThatNeverAnswersIsStoppedAfter30Seconds) {
  TempFolder folder;
  StandInMode mode("silent", folder / "record");
  // Really waits out the timeout, so this test takes about half a minute. The steady clock is
  // immune to changes of the system time.
  const auto started = std::chrono::steady_clock::now();
  auto result = render_with_command(stand_in(), note());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kRenderFailed);
  // One second of slack below the 30. A result that came sooner would mean the runner failed for
  // some other reason than the timeout.
  EXPECT_GE(took, std::chrono::seconds(29));
  auto seen = wait_for_record(folder / "record");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(process_gone((*seen)["pid"].get<pid_t>()));
}

TEST(DocumentRunner, RemuxOutcomes) {
  TempFolder folder;
  const worker_codec::request::RemuxAudio request{(folder / "in.aac").string(), (folder / "out.m4a").string(), 48'000,
                                                  1'024};
  struct Case {
    const char* mode;
    std::optional<WorkspaceError> error;
  };
  const WorkspaceError failed = WorkspaceError::internal("The session audio could not be exported. Try again.");
  // The wrong-id reply carries the right type, so only its id is at fault, and it gives the
  // general sentence where the other failures give the export one. An empty error means success is
  // expected.
  const Case cases[] = {
      {"remuxed", std::nullopt},
      {"remuxed-exit-1", failed},
      {"error", failed},
      {"wrong-id", WorkspaceError::internal("The native document action could not be completed.")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto record = folder / ("record-" + std::to_string(n++));
    StandInMode mode(c.mode, record);
    // The empty stop token can never request a stop, so these outcomes come from the worker alone.
    auto result = remux_with_command(stand_in(), request, {});
    EXPECT_EQ(result.has_value(), !c.error);
    if (!result && c.error) {
      EXPECT_EQ(result.error(), *c.error);
    }
    auto seen = wait_for_record(record);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["request"]["id"], "audio-export");
    EXPECT_EQ((*seen)["request"]["frames"], 48'000);
    EXPECT_EQ((*seen)["request"]["encoderDelayFrames"], 1'024);
  }

  std::stop_source stopped;
  stopped.request_stop();
  // The program cannot start, so getting the cancelled error shows that the stop is looked at
  // before any launch.
  EXPECT_EQ(remux_with_command(missing_program(), request, stopped.get_token()).error(),
            WorkspaceError::cancelled("The client export was cancelled."));

  // Cancelled while the worker is busy: the worker is killed.
  StandInMode mode("silent", folder / "record-busy");
  std::stop_source source;
  std::jthread canceller([&] {
    // Waiting for the record makes sure that the child has read its request. A stop sent earlier
    // would only repeat the check above.
    if (wait_for_record(folder / "record-busy")) source.request_stop();
  });
  auto result = remux_with_command(stand_in(), request, source.get_token());
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), WorkspaceError::cancelled("The client export was cancelled."));
  EXPECT_TRUE(process_gone((*wait_for_record(folder / "record-busy"))["pid"].get<pid_t>()));
}

TEST(DocumentRunner, PrintOutcomes) {
  TempFolder folder;
  const std::string key = key_text();
  const WorkspaceError failed = WorkspaceError::internal("The recovery key could not be printed. Try again.");
  {
    StandInMode mode("printed", folder / "printed");
    auto printed = print_recovery_with_command(stand_in(), core::secret::SecretString::copy_of(key), {});
    ASSERT_TRUE(printed) << printed.error().message();
    // The value tells whether the page was printed. A dialog closed without printing is a
    // successful result holding false, not an error, as the next block checks.
    EXPECT_TRUE(*printed);
    auto seen = wait_for_record(folder / "printed");
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["request"]["id"], "recovery-print");
    EXPECT_EQ((*seen)["payload"], key);
  }
  {
    StandInMode mode("not-printed", folder / "not-printed");
    // Comparing with false holds only for a result that has the value false; an error would not
    // compare equal.
    EXPECT_EQ(print_recovery_with_command(stand_in(), core::secret::SecretString::copy_of(key), {}), false);
  }
  {
    StandInMode mode("error", folder / "error");
    EXPECT_EQ(print_recovery_with_command(stand_in(), core::secret::SecretString::copy_of(key), {}).error(), failed);
  }
  // A key whose checksum is wrong never reaches a worker.
  std::string wrong = key;
  // Swaps in a different digit whatever stood there: '0' becomes '1', and anything else becomes
  // '0'. Writing a fixed digit would sometimes leave the random key unchanged.
  wrong[68] = wrong[68] == '0' ? '1' : '0';
  EXPECT_EQ(print_recovery_with_command(missing_program(), core::secret::SecretString::copy_of(wrong), {}).error(),
            failed);
  std::stop_source stopped;
  stopped.request_stop();
  // A cancelled print counts as not printed and gives false, whereas a cancelled remux gives an
  // error.
  EXPECT_EQ(
      print_recovery_with_command(missing_program(), core::secret::SecretString::copy_of(key), stopped.get_token()),
      false);

  // The dialog left open: cancelling the print closes it by killing the worker.
  StandInMode mode("silent", folder / "open");
  std::stop_source source;
  std::jthread canceller([&] {
    if (wait_for_record(folder / "open")) source.request_stop();
  });
  EXPECT_EQ(print_recovery_with_command(stand_in(), core::secret::SecretString::copy_of(key), source.get_token()),
            false);
  canceller.join();
  EXPECT_TRUE(process_gone((*wait_for_record(folder / "open"))["pid"].get<pid_t>()));
}

}  // namespace
}  // namespace talvorin::ondevice::document
