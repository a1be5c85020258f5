// Printing the recovery key through the real GTK print dialog under the test display: the
// dialog is answered with xdotool and the print-to-file backend writes the PDF.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "document_process.hpp"
#include "documents/recovery_key_printing.hpp"

namespace speech::documents {
namespace {

using namespace speech::testing;
using nlohmann::json;

// The form is right; the last group is not this key's checksum, which only the desktop checks.
const std::string kKey = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ-0123-4567-89AB-CDEF-GHJK-MNPQ";

Bytes print_request(const std::string& key) {
  return request("recovery-print", "printRecoveryKey", json::object(), bytes_of(key));
}

// Waits up to `ms` for the worker to end, without reaping it.
bool exited_within(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

bool display_available() { return std::getenv("DISPLAY") && !command_output("command -v xdotool").empty(); }

// Waits for the dialog, then keeps answering it until the worker has gone.
void answer_dialog(pid_t worker, const std::string& keys, bool choose_printer) {
  const std::string window =
      command_output("timeout 60 xdotool search --sync --onlyvisible --name '^Print$' | head -n 1");
  ASSERT_FALSE(window.empty()) << "the print dialog did not appear";
  const std::string id = window.substr(0, window.find('\n'));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, worker, 0));
  ASSERT_GE(pidfd, 0);
  // The printer list fills in after the dialog shows, so the answer is repeated until it lands.
  bool gone = false;
  for (int attempt = 0; attempt < 60 && !gone; ++attempt) {
    if (choose_printer)
      command_output("xdotool mousemove --window " + id + " 82 86 click 1 2>/dev/null");
    else
      command_output("xdotool windowfocus " + id + " 2>/dev/null");
    command_output("xdotool key " + keys + " 2>/dev/null");
    gone = exited_within(pidfd, 1000);
  }
  ::close(pidfd);
  if (!gone) {
    ADD_FAILURE() << "the dialog did not take the answer";
    ::kill(worker, SIGKILL);
  }
}

json reply_of(const DocumentRun& run) {
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.replies.size(), 1u);
  return run.replies.empty() ? json() : run.replies[0].header;
}

TEST(RecoveryKeyPrinting, RefusesKeyTextsOfTheWrongForm) {
  std::string with_o = kKey;
  with_o[1] = 'O';
  std::string lower = kKey;
  lower[10] = 'a';
  std::string dash_early = kKey;
  std::swap(dash_early[3], dash_early[4]);
  std::string with_u = kKey;
  with_u[0] = 'U';
  for (const std::string& key : {with_o, lower, dash_early, with_u}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(is_recovery_key_text(bytes_of(key)));
    EXPECT_EQ(reply_of(run_document(print_request(key))),
              (json{{"id", "recovery-print"},
                    {"protocolVersion", 30},
                    {"type", "error"},
                    {"message", "The document action could not be completed."}}));
  }
  EXPECT_TRUE(is_recovery_key_text(bytes_of(kKey)));
}

class PrintDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_available()) GTEST_SKIP() << "no display or xdotool";
    options_.working_folder = folder_.path();
    options_.environment = {{"HOME", folder_.path().string()}, {"NO_AT_BRIDGE", "1"}};
  }
  TempFolder folder_;
  DocumentRunOptions options_;
};

TEST_F(PrintDialog, ConfirmedPrintWritesTheKeyPage) {
  options_.meanwhile = [](pid_t pid) { answer_dialog(pid, "Return", true); };
  EXPECT_EQ(reply_of(run_document(print_request(kKey), options_)),
            (json{{"id", "recovery-print"}, {"protocolVersion", 30}, {"type", "recoveryPrinted"}, {"printed", true}}));
  const auto pdf = folder_ / "output.pdf";
  ASSERT_TRUE(std::filesystem::exists(pdf));
  const std::string text = command_output("pdftotext " + quoted(pdf) + " -");
  EXPECT_NE(text.find("Talvorin backup recovery key"), std::string::npos) << text;
  EXPECT_NE(text.find(kKey), std::string::npos) << text;
  EXPECT_NE(text.find("Without this key, your backups cannot be opened."), std::string::npos) << text;
  const std::string info = command_output("pdfinfo " + quoted(pdf));
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
}

TEST_F(PrintDialog, CancelledDialogPrintsNothing) {
  options_.meanwhile = [](pid_t pid) { answer_dialog(pid, "Escape", false); };
  EXPECT_EQ(reply_of(run_document(print_request(kKey), options_)),
            (json{{"id", "recovery-print"}, {"protocolVersion", 30}, {"type", "recoveryPrinted"}, {"printed", false}}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "output.pdf"));
}

}  // namespace
}  // namespace speech::documents
