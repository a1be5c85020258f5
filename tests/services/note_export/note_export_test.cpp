// Note copies and PDF exports below the commands, on a real encrypted workspace with a note
// finalised through the notes store and the real speech worker: the PDF protection's bounds
// and freshness (checked with qpdf), and a read-only or full folder that keeps nothing of a
// failed export. The folder cases need file systems of their own: tmpfs mounts in a private
// mount namespace (the test runs as its own root there).
#include <algorithm>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstring>
#include <fstream>

#include "ondevice/document/document_test_support.hpp"
#include "services/note_export/note_export.hpp"
#include "services/note_export/pdf_protection.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/notes/note_versions.hpp"

namespace talvorin::services::note_export {
namespace {

namespace fs = std::filesystem;
using ondevice::document::testing::command_output;
using ondevice::document::testing::quoted;

// A well-formed identifier, because document IDs are checked: "nope" is refused in the last test.
constexpr const char* kSession = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string kNotProtected = "The PDF could not be protected. Try again.";

// A view and not a copy, so the string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string as_text(const core::secret::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A PDF without pages whose one stream makes the file exactly `size` bytes long.
std::string pdf_of_size(std::size_t size) {
  // The digits of the stream length and of the xref offset are part of the size, so the length is
  // searched for instead of calculated. The structure takes fewer than 400 bytes, which makes size
  // - 400 a start below the answer. For 2000 the search starts at 1600 and ends at 1709, with 291
  // bytes of structure.
  for (std::size_t stream = size > 400 ? size - 400 : 0;; ++stream) {
    std::string head = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    // Each offset is taken just before its object is appended, so it points at the object's first
    // byte, as the xref table requires.
    offsets.push_back(head.size());
    head += "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n";
    offsets.push_back(head.size());
    head += "2 0 obj <</Type/Pages/Kids[]/Count 0>> endobj\n";
    offsets.push_back(head.size());
    head += "3 0 obj <</Length " + std::to_string(stream) + ">> stream\n";
    const std::string body(stream, '\0');
    std::string tail = "\nendstream endobj\n";
    // Must be computed before the table is added to `tail`: startxref has to give the position of
    // the word xref, which is the length of everything before it.
    const std::size_t xref = head.size() + body.size() + tail.size();
    tail += "xref\n0 4\n0000000000 65535 f \n";
    for (const auto offset : offsets) {
      char line[32];
      // An xref entry is exactly 20 bytes, with the offset padded to ten digits, so the buffer of
      // 32 also holds the terminating zero.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
      tail += line;
    }
    tail += "trailer <</Size 4/Root 1 0 R>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    const std::size_t total = head.size() + body.size() + tail.size();
    if (total == size) return head + body + tail;
    // Some sizes cannot be met. When the length gains a digit, as from 99 to 100, the total grows
    // by two and can step over `size`; a size smaller than the structure fails at once. Callers
    // check for the empty string.
    if (total > size) return {};
  }
}

// Each test starts with one session whose note has been finalised once, so version 1 exists, and
// with an empty folder to export into.
class NoteExportTest : public vault::testing::TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    folder_ = dir_ / "chosen";
    fs::create_directory(folder_);
    add_session(kSession, "Notes draft", "notes");
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET notes='Slept better.' WHERE id='") + kSession + "'"));
    // Read back from the database after the update instead of assumed, because finalise_note() is
    // given the revision it is to finalise.
    const auto revision = count(std::string("SELECT revision FROM sessions WHERE id='") + kSession + "'");
    const auto finalised = vault::notes::versions::finalise_note(*vault_, {kSession, revision});
    ASSERT_TRUE(finalised.has_value()) << finalised.error().message();
  }
  // Counts the exports recorded for this session and not the copies. Tests compare it before and
  // after a failure to show that a failed export leaves no record.
  std::int64_t exports_recorded() {
    return count(std::string("SELECT count(*) FROM audit_events WHERE kind='note_exported' AND object_id='") +
                 kSession + "'");
  }
  // Lies inside the workspace's test folder. The read-only and full cases use it as their mount
  // point.
  fs::path folder_;
};

TEST_F(NoteExportTest, ProtectionIsBoundedAndFreshEachTime) {
  const auto password = core::secret::SecretString::copy_of("correct-horse");
  const std::string small = pdf_of_size(2000);
  const auto first = encrypt_pdf(bytes_of(small), password);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto second = encrypt_pdf(bytes_of(small), password);
  ASSERT_TRUE(second.has_value());
  // The same PDF and the same password must not give the same bytes twice.
  EXPECT_NE(as_text(*first), as_text(*second));
  for (const auto* pdf : {&*first, &*second}) {
    const fs::path path = dir_ / "protected.pdf";
    std::ofstream(path, std::ios::binary) << as_text(*pdf);
    // Starts at a failing value, so an exit status that was never filled in cannot pass for
    // success.
    int status = -1;
    const auto out = command_output("qpdf --check --password=correct-horse " + quoted(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    // The same file without the password has to fail the check. Otherwise a PDF that was never
    // encrypted would pass the test above.
    command_output("qpdf --check " + quoted(path) + " 2>&1", &status);
    EXPECT_NE(status, 0);
  }
  // The limit itself is still accepted. The size is asserted first because pdf_of_size() can
  // return an empty string.
  const std::string limit = pdf_of_size(kMaxProtectedPdfBytes);
  ASSERT_EQ(limit.size(), kMaxProtectedPdfBytes);
  EXPECT_TRUE(encrypt_pdf(bytes_of(limit), password).has_value());

  struct Case {
    const char* name;
    std::string input;
  };
  // The cut-off PDF keeps the header but loses the xref table and trailer, so looking at the first
  // bytes alone would not refuse it.
  const std::vector<Case> refused{
      {"one byte over", pdf_of_size(kMaxProtectedPdfBytes + 1)},
      {"not a PDF", "This is a note, not a PDF."},
      {"a cut-off PDF", limit.substr(0, 200)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // An empty input would be refused as well, but for another reason, and would hide a size that
    // pdf_of_size() could not build.
    ASSERT_FALSE(c.input.empty());
    const auto protected_pdf = encrypt_pdf(bytes_of(c.input), password);
    ASSERT_FALSE(protected_pdf.has_value());
    EXPECT_EQ(protected_pdf.error().code(), WorkspaceErrorCode::Internal);
    EXPECT_EQ(protected_pdf.error().message(), kNotProtected);
  }
}

// The offered name never carries the client's name: a file name shows in every listing.
TEST(NoteExportName, TheOfferedFileNameNamesOnlyTheKindOfDocument) {
  EXPECT_EQ(suggested_pdf_name(DocumentKind::Note), "Progress note.pdf");
  EXPECT_EQ(suggested_pdf_name(DocumentKind::AssistantDraft), "Assistant draft.pdf");
}

// The file the clinician chose is the one written: a taken name is replaced in place (the save
// dialog asked first), a name without the extension is kept as typed, and nothing else appears.
TEST_F(NoteExportTest, TheChosenFileIsWrittenInPlace) {
  const std::string pdf = pdf_of_size(600);
  ASSERT_FALSE(pdf.empty());
  {
    // The old file is longer than 4096 bytes and the new PDF has 600, so bytes left over from the
    // old one would show in the comparison below. The inner block closes the stream before the
    // export starts.
    std::ofstream taken(folder_ / "Sleep diary.pdf");
    taken << "an earlier export that was longer than this one will be, and more again" << std::string(4096, 'x');
  }
  // The cases are a new name without an extension, a name already taken, and an extension in
  // capitals that must not be changed.
  const fs::path cases[] = {folder_ / "Session notes", folder_ / "Sleep diary.pdf", folder_ / "Plan.PDF"};
  for (const auto& typed : cases) {
    const auto written = write_exported_document(*vault_, {kSession, std::nullopt}, typed, bytes_of(pdf));
    ASSERT_TRUE(written.has_value()) << typed << ": " << written.error().message();
    EXPECT_EQ(*written, typed);
    // Readable and writable by the owner alone. This also holds for the replaced file, which an
    // ordinary stream had created with default permissions.
    EXPECT_EQ(fs::status(*written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << typed;
    std::ifstream in(*written, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pdf) << typed;
  }
  // Lists the whole folder to catch a leftover temporary file or an added extension. A directory
  // has no fixed order, so the names are sorted first.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Plan.PDF", "Session notes", "Sleep diary.pdf"}));
  EXPECT_EQ(exports_recorded(), 3);
  // A link at the chosen name is not followed: the export fails and records nothing.
  fs::create_symlink(folder_ / "Plan.PDF", folder_ / "Linked.pdf");
  const auto refused =
      write_exported_document(*vault_, {kSession, std::nullopt}, folder_ / "Linked.pdf", bytes_of(pdf));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The PDF could not be saved. Choose another location.");
  EXPECT_EQ(exports_recorded(), 3);
  // Version 1 is the one finalised in SetUp(), and it can still be found after the refused export.
  const auto present = require_document(*vault_, {kSession, 1});
  EXPECT_TRUE(present.has_value()) << present.error().message();
}

TEST_F(NoteExportTest, AReadOnlyOrFullFolderKeepsNothingOfTheExport) {
  // mount() needs rights that an ordinary test run lacks, so the test is skipped unless the
  // variable says that the mounts are private.
  if (std::getenv("TALVORIN_TEST_PRIVATE_MOUNTS") == nullptr) GTEST_SKIP() << "needs a private mount namespace";
  struct Case {
    const char* name;
    unsigned long flags;
    const char* options;
  };
  // The first folder has room but cannot be written; the second can be written but, at 4 KiB, runs
  // out of space during the export.
  const Case cases[] = {{"read-only", MS_RDONLY, "size=1m"}, {"full", 0, "size=4k"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", c.flags, c.options), 0) << std::strerror(errno);
    auto refused =
        export_pdf(*vault_, {kSession, std::nullopt}, folder_ / "Progress note.pdf",
                   core::secret::SecretString::copy_of("password1"), ondevice::document::testing::real_worker());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Internal);
    EXPECT_EQ(refused.error().message(), "The PDF could not be saved. Choose another location.");
    // Looked at while the file system is still mounted, since unmounting would hide a partial file
    // along with it.
    EXPECT_TRUE(fs::is_empty(folder_));
    ::umount(folder_.c_str());
  }
  EXPECT_EQ(exports_recorded(), 0);
  // With the mounts gone the plain folder is visible again. The same name now succeeds and is
  // recorded once, so the earlier failures came from the folder. Here the version is given and the
  // password left out.
  const auto saved = export_pdf(*vault_, {kSession, 1}, folder_ / "Progress note.pdf", std::nullopt,
                                ondevice::document::testing::real_worker());
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(*saved, folder_ / "Progress note.pdf");
  EXPECT_EQ(exports_recorded(), 1);
}

TEST_F(NoteExportTest, TheActivityRecordOfADocument) {
  // The time is stored unchanged, and the flag chooses the kind: true records an export, false a
  // copy.
  const auto event = DocumentSource{kSession, 2}.audit(1'767'225'600'000, true);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, domain::audit::AuditEventKind::NoteExported);
  EXPECT_EQ(event->at, 1'767'225'600'000);
  EXPECT_EQ((DocumentSource{kSession, std::nullopt}).audit(0, false)->kind, domain::audit::AuditEventKind::NoteCopied);
  EXPECT_EQ((DocumentSource{"nope", std::nullopt}).audit(0, false).error().message(), "Choose an available document.");
  // Both sources have a well-formed ID, so they pass the check that stopped "nope" and fail when
  // the record is made. Time 0 was accepted above, so the lowest valid time is 0 and the second
  // pair fails because of its ID.
  for (const auto& [source, at] : std::vector<std::pair<DocumentSource, std::int64_t>>{
           {{kSession, std::nullopt}, -1}, {{"00000000-0000-0000-0000-000000000000", std::nullopt}, 0}}) {
    const auto refused = source.audit(at, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "The document activity record could not be created.");
  }
  // Versions count from 1, so 0 is refused. With version 1 given, the malformed ID is what
  // validate() reports, in other words than audit() uses.
  EXPECT_EQ((DocumentSource{kSession, 0}).validate().error().message(), "Choose an existing note version.");
  EXPECT_EQ((DocumentSource{"nope", 1}).validate().error().message(), "Document ID is not a valid identifier.");
}

}  // namespace
}  // namespace talvorin::services::note_export
