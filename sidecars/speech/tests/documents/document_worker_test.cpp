// The real worker in its document role: one request, one reply, a clean exit; PDFs checked by
// reading them back with poppler.
#include <gtest/gtest.h>

#include "document_fixtures.hpp"
#include "document_process.hpp"

namespace speech::documents {
namespace {

using namespace speech::testing;

// Drives the worker process with framed requests and checks its replies and exit status. render
// sends a note, requires a single pdfDocument reply and saves the payload; pdf_text, pdf_info and
// watermark_pixels then read that file with the poppler tools. The copy and failure cases bypass
// render and look at the reply frame itself. A refused request is answered with this one message
// and exit status 0, so a caller learns no reason from it.
constexpr const char* kFailure = "The document action could not be completed.";

Bytes render_request(const json& document, const std::string& id = "document") {
  return request(id, "renderDocument", json::object(), json_bytes(document));
}

// Owns the folder, so the file lasts as long as this object does and path must not be used after
// it is gone.
struct Pdf {
  TempFolder folder;
  std::filesystem::path path;
  int pages = 0;
};

// Renders through the worker and keeps the PDF in a file for the poppler tools.
std::unique_ptr<Pdf> render(const json& document, const std::string& lang = "en_GB.UTF-8") {
  DocumentRunOptions options;
  // LC_ALL and LC_PAPER rank above LANG in the usual locale lookup. Emptying them, which counts as
  // unset, keeps the settings of the machine running the test from choosing the paper.
  options.environment = {{"LANG", lang}, {"LC_ALL", ""}, {"LC_PAPER", ""}};
  DocumentRun run = run_document(render_request(document), options);
  EXPECT_EQ(run.exit_status, 0);
  // Reports what came instead of a PDF, or that nothing came, and returns null, so callers check
  // the pointer before using it.
  if (run.replies.size() != 1 || run.replies[0].header["type"] != "pdfDocument") {
    ADD_FAILURE() << (run.replies.empty() ? std::string("no reply") : run.replies[0].header.dump());
    return nullptr;
  }
  const DocumentReply& reply = run.replies[0];
  EXPECT_EQ(reply.header["id"], "document");
  EXPECT_EQ(reply.header["payloadBytes"], reply.payload.size());
  auto pdf = std::make_unique<Pdf>();
  pdf->path = pdf->folder / "note.pdf";
  write_file(pdf->path, reply.payload);
  pdf->pages = reply.header["pages"].get<int>();
  return pdf;
}

std::string pdf_text(const Pdf& pdf) { return command_output("pdftotext -layout " + quoted(pdf.path) + " -"); }
std::string pdf_info(const Pdf& pdf) { return command_output("pdfinfo " + quoted(pdf.path)); }

// Faint grey pixels in the middle band of the first page, where only the draft watermark is.
int watermark_pixels(const Pdf& pdf) {
  // At 40 dpi an A4 page is about 331 by 468 pixels, so the band covers rows 187 to 279.
  const std::string pgm = command_output("pdftoppm -r 40 -f 1 -l 1 -gray " + quoted(pdf.path));
  int width = 0, height = 0, max = 0, offset = 0;
  // %n stores how far the header reached and is not counted in the result, hence 3.
  if (std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &width, &height, &max, &offset) != 3) return -1;
  // One whitespace byte separates the header from the pixels.
  const std::size_t start = static_cast<std::size_t>(offset) + 1;
  if (pgm.size() < start + static_cast<std::size_t>(width * height)) return -1;
  int grey = 0;
  for (int y = height * 2 / 5; y < height * 3 / 5; ++y)
    for (int x = 0; x < width; ++x) {
      // Read as unsigned, since in a signed char the value 225 would come out as -31 and miss the
      // range.
      const auto v = static_cast<unsigned char>(pgm[start + static_cast<std::size_t>(y * width + x)]);
      // White paper (255) lies above this range and dark text below it.
      if (v >= 225 && v <= 250) ++grey;
    }
  return grey;
}

TEST(DocumentWorker, RendersANoteWithHeaderFooterAndWatermark) {
  auto pdf = render(
      note(json::array({node("heading", json::array({text("Subjective")})), paragraph("Slept better this week.")})));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->pages, 1);
  const std::string text = pdf_text(*pdf);
  for (const char* expected : {"Dr Ana Reyes \u00b7 Clinical psychologist", "Client: Sam Okafor \u00b7 C-104",
                               "12 March 2026 \u00b7 Individual \u00b7 50 min \u00b7 SOAP", "Subjective",
                               "Slept better this week.", "Confidential \u00b7 Page 1 of 1"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  const std::string info = pdf_info(*pdf);
  EXPECT_NE(info.find("Creator:         Talvorin"), std::string::npos) << info;
  EXPECT_NE(info.find("595.276 x 841.89 pts (A4)"), std::string::npos) << info;
  EXPECT_GT(watermark_pixels(*pdf), 50);
}

TEST(DocumentWorker, FinalisedNotesHaveNoWatermarkAndRecapsSaySo) {
  json header = note_header();
  header["finalised"] = {{"version", 2}, {"date", "2026-03-12T09:30:00Z"}};
  header["sourceKind"] = "ClinicianRecap";
  auto pdf = render(note(json::array({paragraph("Plan agreed.")}), header));
  ASSERT_TRUE(pdf);
  const std::string text = pdf_text(*pdf);
  // The search covers just the date part of the timestamp, so what follows it on the header line
  // is not checked here.
  EXPECT_NE(text.find("Finalised v2 \u00b7 2026-03-12"), std::string::npos) << text;
  EXPECT_NE(text.find("Confidential \u00b7 Page 1 of 1 \u00b7 Drafted from your recap"), std::string::npos) << text;
  // The dash matters: the recap footer contains the word Drafted, which a search for plain Draft
  // would find.
  EXPECT_EQ(text.find("Draft \u2014"), std::string::npos);
  EXPECT_LT(watermark_pixels(*pdf), 5);
}

TEST(DocumentWorker, PaperFollowsTheLocaleTerritory) {
  struct Case {
    const char* lang;
    const char* size;
  };
  const Case cases[] = {{"en_US.UTF-8", "612 x 792 pts (letter)"},
                        {"fr_CA.UTF-8", "612 x 792 pts (letter)"},
                        {"de_DE.UTF-8", "595.276 x 841.89 pts (A4)"},
                        {"C", "595.276 x 841.89 pts (A4)"}};
  // The locale travels through the environment of a real process here, while the renderer test
  // passes the string straight to paper_for_locale.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    auto pdf = render(note(json::array({paragraph("x")})), c.lang);
    ASSERT_TRUE(pdf);
    EXPECT_NE(pdf_info(*pdf).find(c.size), std::string::npos);
  }
}

TEST(DocumentWorker, LongNotesRunOverPagesUpToTheLimit) {
  json long_note = json::array();
  // Numbering starts at 0, so finding Paragraph 39 later shows that the last one made it into the
  // PDF.
  for (int i = 0; i < 40; ++i) long_note.push_back(paragraph("Paragraph " + std::to_string(i)));
  auto pdf = render(note(long_note));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->pages, 2);
  const std::string text = pdf_text(*pdf);
  EXPECT_NE(text.find("Page 1 of 2"), std::string::npos);
  EXPECT_NE(text.find("Page 2 of 2"), std::string::npos);
  EXPECT_NE(text.find("Paragraph 39"), std::string::npos);

  // A note without content still gets one page with its footer.
  auto empty = render(note(json::array()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->pages, 1);
  EXPECT_NE(pdf_text(*empty).find("Page 1 of 1"), std::string::npos);

  // About 40 lines a page: 101 pages of hard breaks cannot be placed.
  json breaks = json::array();
  for (int i = 0; i < 1000; ++i) breaks.push_back({{"type", "hardBreak"}});
  json content = json::array();
  for (int i = 0; i < 5; ++i) content.push_back(node("paragraph", breaks));
  // Calls run_document itself, because render counts a reply other than a PDF as a test failure.
  DocumentRun run = run_document(render_request(note(content)));
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_EQ(run.replies.size(), 1u);
  EXPECT_EQ(run.replies[0].header,
            (json{{"id", "document"}, {"protocolVersion", 30}, {"type", "error"}, {"message", kFailure}}));
}

TEST(DocumentWorker, CopyReturnsTheFlavoursForTheDesktopClipboard) {
  const Bytes document = json_bytes(note(json::array({paragraph("Slept better.")})));
  for (bool formatted : {false, true}) {
    SCOPED_TRACE(formatted);
    DocumentRun run = run_document(request("document", "copyDocument", {{"formatted", formatted}}, document));
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.replies.size(), 1u);
    const DocumentReply& reply = run.replies[0];
    EXPECT_EQ(reply.header["type"], "documentCopied");
    // The payload is the plain text followed directly by the HTML, and the two counts say where to
    // cut. They are bytes, not characters: the plain text here has 36 characters but takes 38
    // bytes, as the dash needs three.
    const std::size_t plain = reply.header["plainTextBytes"].get<std::size_t>();
    const std::size_t html = reply.header["htmlBytes"].get<std::size_t>();
    ASSERT_EQ(plain + html, reply.payload.size());
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.begin() + static_cast<long>(plain)),
              "Draft \u2014 not finalised\n\nSlept better.");
    // Without formatting htmlBytes is 0 and the plain text fills the whole payload.
    EXPECT_EQ(html > 0, formatted);
    if (formatted) {
      EXPECT_TRUE(std::string(reply.payload.begin() + static_cast<long>(plain), reply.payload.end())
                      .starts_with("<!DOCTYPE html>"));
    }
  }
}

TEST(DocumentWorker, EveryBadRequestGetsTheOneFailure) {
  const Bytes document = json_bytes(note(json::array({paragraph("x")})));
  struct Case {
    const char* name;
    Bytes input;
    std::string id;
  };
  // In the first six rows the reply has an empty id even where the request had one; from the copy
  // without formatted onwards the id of the request comes back. The payload sizes sit close to
  // their limits: 68 and 70 are the neighbours of 69, and 147,457 is 144 times 1,024 plus 1.
  const Case cases[] = {
      {"a recovery key of 68 bytes", request("recovery-print", "printRecoveryKey", json::object(), Bytes(68, 'A')), ""},
      {"a recovery key of 70 bytes", request("recovery-print", "printRecoveryKey", json::object(), Bytes(70, 'A')), ""},
      {"a document over 144 KiB", request("document", "renderDocument", json::object(), Bytes(147457, ' ')), ""},
      {"a remux with a payload",
       request("audio-export", "remuxAudio",
               {{"inputPath", "/a/in.aac"}, {"outputPath", "/a/out.m4a"}, {"frames", 1}, {"encoderDelayFrames", 0}},
               Bytes(1, 0)),
       ""},
      {"a wrong protocol version", request("document", "renderDocument", {{"protocolVersion", 29}}, document), ""},
      {"a header that is not JSON", raw_frame("{"), ""},
      {"a copy without formatted", request("document", "copyDocument", json::object(), document), "document"},
      {"a copy with formatted as text", request("document", "copyDocument", {{"formatted", "yes"}}, document),
       "document"},
      {"a render of something else", request("document", "renderDocument", json::object(), bytes_of("[1,2]")),
       "document"},
      {"hello", request("req-1", "hello"), "req-1"},
      {"transcribeBegin",
       request("req-2", "transcribeBegin",
               {{"maxSamples", 16000}, {"concurrent", false}, {"reuseLiveDiarization", false}}),
       "req-2"},
      {"a remux missing a key",
       request("audio-export", "remuxAudio", {{"inputPath", "/a/in.aac"}, {"outputPath", "/a/out.m4a"}, {"frames", 1}}),
       "audio-export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentRun run = run_document(c.input);
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0].header,
              (json{{"id", c.id}, {"protocolVersion", 30}, {"type", "error"}, {"message", kFailure}}));
    EXPECT_TRUE(run.replies[0].payload.empty());
  }
}

TEST(DocumentWorker, ServesOneRequestOnlyAndWinsOverTheOtherRoles) {
  const Bytes copy = request("document", "copyDocument", {{"formatted", false}}, json_bytes(note(json::array())));
  // The second request is as valid as the first, yet it gets no reply and does not change the exit
  // status.
  DocumentRun twice = run_document(concat({copy, copy}));
  EXPECT_EQ(twice.exit_status, 0);
  EXPECT_EQ(twice.replies.size(), 1u);

  DocumentRunOptions both;
  // Replaces the default argument list; --capture stands first to show that coming first does not
  // win the role.
  both.args = {"--capture", "--document"};
  DocumentRun run = run_document(copy, both);
  ASSERT_EQ(run.replies.size(), 1u);
  EXPECT_EQ(run.replies[0].header["type"], "documentCopied");

  // Input that closes without a single byte is a normal end: no reply and no error.
  DocumentRun silent = run_document({});
  EXPECT_EQ(silent.exit_status, 0);
  EXPECT_TRUE(silent.replies.empty());
}

}  // namespace
}  // namespace speech::documents
