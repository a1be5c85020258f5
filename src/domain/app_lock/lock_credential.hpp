// The app lock's one remembered record: method and verifier, the failed-attempt throttle, the
// idle timeout and the failures not yet in the activity log, with its exact stored text.
// A plain move-only value: no input or output, no lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "domain/app_lock/app_lock_batches.hpp"
#include "domain/app_lock/app_lock_method.hpp"
#include "domain/app_lock/app_lock_secret.hpp"
#include "domain/app_lock/unlock_attempts.hpp"

namespace talvorin::domain::app_lock {

inline constexpr std::uint64_t kTimeLimitMs = 253402300799999ULL;
inline constexpr std::size_t kMaxCredentialBytes = 4096;
inline constexpr std::uint32_t kMaxBatchFailures = 1000;

enum class IdleMinutes : std::uint32_t { One = 1, Five = 5, Fifteen = 15, Thirty = 30, Sixty = 60 };
std::optional<IdleMinutes> parse_idle_minutes(std::uint64_t minutes);

struct UnlockGate {
  enum class Kind { Allowed, Wait, SystemOnly };
  Kind kind = Kind::Allowed;
  std::uint32_t wait_seconds = 0;  // Wait only
  friend bool operator==(const UnlockGate&, const UnlockGate&) = default;
};

enum class CredentialDecodeError { DifferentOwner, Invalid };
enum class ReplaceRefusal { FailuresPending, InvalidCombination };
struct CredentialInvalid {};

using OwnerDigest = std::array<std::uint8_t, 32>;

struct LockCredential {
  OwnerDigest owner{};
  std::uint64_t revision = 0;
  AppLockMethod method = AppLockMethod::Off;
  std::optional<SecretVerifier> verifier;
  UnlockAttempts attempts;
  bool biometric = false;
  IdleMinutes idle_minutes = IdleMinutes::Five;
  std::optional<FailureBatch> pending;

  static LockCredential disabled(const OwnerDigest& owner);

  bool consistent() const;
  // The record text for the next revision, which must be exactly `revision` + 1.
  std::expected<SecretString, CredentialInvalid> encode(std::uint64_t next_revision) const;
  // The text is consumed and wiped on every path; another owner is reported before any other check.
  static std::expected<LockCredential, CredentialDecodeError> decode(const OwnerDigest& expected_owner,
                                                                     SecretString text);

  UnlockGate gate(std::uint64_t now_ms) const;
  // Counts a wrong PIN or password; the caller stores the changed credential.
  std::expected<UnlockGate, CredentialInvalid> failed_secret(std::uint64_t now_ms);
  std::expected<void, ReplaceRefusal> replace_verifier(AppLockMethod method, std::optional<SecretVerifier> verifier,
                                                       bool biometric, IdleMinutes idle);
};

}  // namespace talvorin::domain::app_lock
