// Shared pieces of the document channel tests: the real worker and the stand-in as commands,
// a temporary folder, a note, waiting for the stand-in's record, shell helpers.
#pragma once

#include "support/temp_folder.hpp"
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ondevice/document/document_runner.hpp"

namespace talvorin::ondevice::document::testing {

inline DocumentCommand real_worker() { return {std::getenv("TALVORIN_SPEECH_WORKER"), {}}; }
inline DocumentCommand stand_in() { return {std::getenv("TALVORIN_DOCUMENT_STAND_IN"), {}}; }
inline DocumentCommand missing_program() { return {"/nonexistent/talvorin-speech", {}}; }

using talvorin::test_support::TempFolder;

// Sets how the stand-in behaves for the children started while it lives.
class StandInMode {
 public:
  // setenv copies both strings, so the arguments need not outlive the constructor; the 1 replaces
  // a value left from before.
  StandInMode(const std::string& mode, const std::filesystem::path& record) {
    ::setenv("TALVORIN_STAND_IN_MODE", mode.c_str(), 1);
    ::setenv("TALVORIN_STAND_IN_RECORD", record.c_str(), 1);
  }
  // Unsets the variables instead of restoring earlier values, so nested instances don't stack: the
  // inner one's end clears the outer one's mode too.
  ~StandInMode() {
    ::unsetenv("TALVORIN_STAND_IN_MODE");
    ::unsetenv("TALVORIN_STAND_IN_RECORD");
  }
};

// The stand-in's record of the request it got, once it has written it (generous limit).
inline std::optional<nlohmann::json> wait_for_record(const std::filesystem::path& record) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(record)) {
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record);
  return nlohmann::json::parse(in);
}

// Signal 0 delivers nothing and only checks that the pid exists. EPERM would mean a live process
// of another user, so ESRCH alone counts as gone; a child that exited but wasn't reaped still
// exists.
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Returns the command's stdout only. If the pipe can't be opened the result is empty and *status
// keeps the caller's value.
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int code = ::pclose(pipe);
  // pclose gives a wait status, not an exit code: an exit with 3 yields 3, and death by a signal
  // yields -1.
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

// Single quotes keep spaces and dollar signs literal in the shell; the path must not contain a
// single quote itself.
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

inline nlohmann::json paragraph(const std::string& text) {
  return {{"type", "paragraph"}, {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}};
}

// The header is fixed (3000 seconds is 50 minutes), so tests vary only the body, which is moved
// under the "doc" root.
inline NoteDocument note(nlohmann::json content = nlohmann::json::array({paragraph("Slept better this week.")})) {
  NoteDocument note;
  note.header.clinician = {"Dr Ana Reyes", "Clinical psychologist"};
  note.header.person_label = "client";
  note.header.person_name = "Sam Okafor";
  note.header.reference = "C-104";
  note.header.session_date = "12 March 2026";
  note.header.session_type = "Individual";
  note.header.duration_seconds = 3000;
  note.header.format_name = "SOAP";
  note.document = {{"type", "doc"}, {"content", std::move(content)}};
  return note;
}

}  // namespace talvorin::ondevice::document::testing
