// Fingerprints through fprintd on the system D-Bus: whether a reader with an enrolled finger of
// the current user is there, and a verification of any enrolled finger. Each call opens its own
// bus connection, so a device claim never outlives it even if the process dies mid-scan.
// Blocking; called from evaluation threads, never from the GTK main thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bridge/local-authentication/context_state.hpp"
#include "bridge/local-authentication/password_check.hpp"

namespace local_authentication {

// Success when a reader is present and the current user has an enrolled finger; otherwise the
// platform code says which part is missing (no reader, or no finger enrolled).
PlatformOutcome fingerprint_availability();

// The default reader's enrolled fingers of the current user, or none without a reader.
struct FingerprintEnrolment {
  bool reader = false;
  std::vector<std::string> fingers;
};
FingerprintEnrolment fingerprint_enrolment();

// Asks for a finger on the reader until a match, a refusal, a cancel from the prompt, the
// context's invalidation, the deadline or `stop` (cancelled by the system).
PlatformOutcome verify_fingerprint(const std::shared_ptr<ContextState>& state,
                                   std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

}  // namespace local_authentication
