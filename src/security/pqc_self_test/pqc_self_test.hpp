// The command-line crypto self-test: proves inside the shipped executable that its SQLCipher,
// hybrid TLS and ML-DSA-65 building blocks work. Runs on the calling thread.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::security::pqc_self_test {

// Prints the one-line summary to `out` on success; a failure is one sentence.
Status pqc_self_test(const std::string& certificate_path, const std::string& key_path, std::ostream& out);

}  // namespace talvorin::security::pqc_self_test
