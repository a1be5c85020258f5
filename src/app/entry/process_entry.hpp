// The process entry: chooses between the crypto self-test and the normal application
// from the command line, and turns the outcome into the exit status.
#pragma once

#include <expected>
#include <functional>
#include <ostream>
#include <span>
#include <string>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::entry {

inline constexpr std::string_view kSelfTestFlag = "--pqc-self-test";
inline constexpr std::string_view kSelfTestUsage = "Expected synthetic certificate and PKCS#8 key paths.";
// Alone on the command line: prints the program's own version ("talvorin 1.2.3") and exits, so a
// release is checked against the binary it ships.
inline constexpr std::string_view kVersionFlag = "--version";

// A failure of either mode; its sentence is printed as "Error: ...".
using EntryResult = Status;

struct EntryPoints {
  std::function<EntryResult(const std::string& certificate_path, const std::string& key_path)> self_test;
  std::function<EntryResult(std::span<const std::string> args)> run;
  std::function<EntryResult()> version = [] { return EntryResult{}; };
};

// args are the arguments after the program name.
EntryResult dispatch(std::span<const std::string> args, const EntryPoints& entry_points);

// 0 on success; otherwise writes "Error: <error>" and returns 1.
int exit_status(const EntryResult& result, std::ostream& err);

}  // namespace talvorin::app::entry
