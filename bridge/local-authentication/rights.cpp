// Authentication requirements and rights over the account password (PAM) and fingerprints
// (fprintd): authorizing a right evaluates what its requirement demands, as a context evaluates a
// policy, whether the right is persisted or not.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/local-authentication/conventions.hpp"
#include "bridge/local-authentication/fingerprint.hpp"
#include "bridge/local-authentication/local_authentication.h"
#include "bridge/local-authentication/rights_state.hpp"
#include "bridge/local-authentication/test_seams.hpp"

namespace local_authentication {
namespace {

// Takes ownership of `made`, which callers build before `out` has been checked. With a null `out`
// the handle is deleted here, or it would leak, and the error names the type: `what` = "LARight"
// gives "missing output pointer for LARight".
template <class Handle>
int32_t produce(Handle** out, const char* what, char** error_text, Handle* made) {
  if (out == nullptr) {
    delete made;
    return report(invalid(std::string("missing output pointer for ") + what), error_text);
  }
  *out = made;
  return 0;
}

// A context of the right's own for one evaluation, carrying what tests gave it.
std::shared_ptr<ContextState> context_for(RightState& right) {
  auto context = std::make_shared<ContextState>();
  // The lock covers only the copying. The evaluation then works from the context's own copies, so
  // a long prompt never holds the right's mutex and other threads can still read the state or tag.
  std::lock_guard lock(right.mutex);
  context->pam_config_dir = right.pam_config_dir;
  if (right.password) context->password = *right.password;
  return context;
}

// The templates below serve both handle types; this table is what lets their errors name the type
// the caller actually passed.
struct Names {
  const char* handle;  // "missing `LARight` handle"
  const char* state;   // "missing output pointer for LARight.state"
  const char* tag;
};
constexpr Names kRight{"missing `LARight` handle", "missing output pointer for LARight.state",
                       "missing output pointer for LARight.tag"};
constexpr Names kPersisted{"missing `LAPersistedRight` handle", "missing output pointer for LAPersistedRight.state",
                           "missing output pointer for LAPersistedRight.tag"};

// The output pointer is checked before the handle, so a call with both null reports the missing
// output pointer. While another thread authorizes the right, this returns
// LA_RIGHT_STATE_AUTHORIZING instead of waiting for the outcome.
template <class Handle>
int32_t get_state(Handle* right, int32_t* out, const Names& names, char** error_text) {
  if (out == nullptr) return report(invalid(names.state), error_text);
  if (right == nullptr) return report(invalid(names.handle), error_text);
  std::lock_guard lock(right->state->mutex);
  *out = right->state->state;
  return 0;
}

template <class Handle>
int32_t get_tag(Handle* right, int64_t* out, const Names& names, char** error_text) {
  if (out == nullptr) return report(invalid(names.tag), error_text);
  if (right == nullptr) return report(invalid(names.handle), error_text);
  std::lock_guard lock(right->state->mutex);
  *out = right->state->tag;
  return 0;
}

// The tag is the caller's own number: it is stored and read back under the mutex, and neither the
// choice of policy nor the evaluation looks at it.
template <class Handle>
int32_t set_tag(Handle* right, int64_t tag, const Names& names, char** error_text) {
  if (right == nullptr) return report(invalid(names.handle), error_text);
  std::lock_guard lock(right->state->mutex);
  right->state->tag = tag;
  return 0;
}

// Locks for this one write only. The mutex is not recursive, so a caller must not already hold it.
void set_right_state(RightState& right, int32_t state) {
  std::lock_guard lock(right.mutex);
  right.state = state;
}

template <class Handle>
int32_t authorize(Handle* right, const char* localized_reason, const Names& names, char** error_text) {
  std::string reason;
  // The reason is validated before the handle, so an unacceptable reason is what gets reported
  // even when `right` is null too. On success `reason` holds the text that is passed on.
  if (auto refused = required_text(localized_reason, "localized reason", reason)) return report(*refused, error_text);
  if (right == nullptr) return report(invalid(names.handle), error_text);
  return authorize_right(*right->state, reason, error_text);
}

template <class Handle>
int32_t check_can_authorize(Handle* right, const Names& names, char** error_text) {
  if (right == nullptr) return report(invalid(names.handle), error_text);
  return check_right(*right->state, error_text);
}

// Moves the right to not authorized from whatever state it was in, including one never authorized,
// so repeating the call is harmless.
template <class Handle>
int32_t deauthorize(Handle* right, const Names& names, char** error_text) {
  if (right == nullptr) return report(invalid(names.handle), error_text);
  set_right_state(*right->state, LA_RIGHT_STATE_NOT_AUTHORIZED);
  return 0;
}

}  // namespace

// The policy a requirement is evaluated as: the fingerprint for the biometric ones, or the account
// password where the requirement allows it or falls back to it when no finger can be used.
int32_t policy_for(const RightState& right) {
  // `requirement` and `fallback` are read without the mutex; la_right_new_with_requirement fills
  // them in before the handle reaches its caller, and they must stay unchanged afterwards.
  if (right.requirement == Requirement::Default) return LA_POLICY_DEVICE_OWNER;
  // Fingerprint availability is queried only for this pairing, and afresh on each call, so a check
  // and a later authorization can pick different policies. Example: BiometryWithFallback with
  // DevicePasscode and no usable fingerprint gives LA_POLICY_DEVICE_OWNER; with Fallback::Default
  // it stays LA_POLICY_BIOMETRICS.
  if (right.requirement == Requirement::BiometryWithFallback && right.fallback == Fallback::DevicePasscode &&
      !fingerprint_availability().success)
    return LA_POLICY_DEVICE_OWNER;
  // Biometry and BiometryCurrentSet both arrive here and are evaluated under the same policy.
  return LA_POLICY_BIOMETRICS;
}

// Runs one evaluation in a fresh context and blocks until it ends. The state goes to authorizing,
// then to authorized or not authorized, with the mutex free in between.
int32_t authorize_right(RightState& state, const std::string& reason, char** error_text) {
  auto context = context_for(state);
  context->localized_reason = reason;
  set_right_state(state, LA_RIGHT_STATE_AUTHORIZING);
  auto result = await_evaluation(context, policy_for(state));
  // Any failure ends in not authorized, so a right that was authorized before loses that when a
  // new attempt fails. The state is settled before the error is reported, so a caller that sees
  // the return code also sees the final state.
  set_right_state(state, result ? LA_RIGHT_STATE_AUTHORIZED : LA_RIGHT_STATE_NOT_AUTHORIZED);
  if (!result) return report(result.error(), error_text);
  return 0;
}

// Asks whether authorization could go ahead under the policy that applies now. It leaves the
// right's state untouched, and a refusal carries the preflight's own code and description.
int32_t check_right(RightState& state, char** error_text) {
  auto context = context_for(state);
  PlatformOutcome outcome = preflight(*context, policy_for(state));
  if (!outcome.success) return report(Failure{outcome.code, outcome.description}, error_text);
  return 0;
}

namespace {

void use_pam(RightState& right, std::string dir, std::optional<std::string> password) {
  std::lock_guard lock(right.mutex);
  right.pam_config_dir = std::move(dir);
  // The earlier password is wiped before a new one takes its place, and also when no new one is
  // given.
  wipe(right.password);
  // Copies just the characters, without a terminating null: "abc" becomes three elements.
  if (password) right.password.emplace(password->begin(), password->end());
}

}  // namespace

// `right` must not be null; unlike the C functions below, this overload does not check it.
void use_pam_config_dir(LARightHandle* right, std::string dir, std::optional<std::string> password) {
  use_pam(*right->state, std::move(dir), std::move(password));
}

void use_pam_config_dir(LAPersistedRightHandle* right, std::string dir, std::optional<std::string> password) {
  use_pam(*right->state, std::move(dir), std::move(password));
}

}  // namespace local_authentication

using namespace local_authentication;

extern "C" {

// A new handle already has kind Default and an empty fallback, so nothing needs setting.
int32_t la_authentication_requirement_default(LAAuthenticationRequirementHandle** out, char** error_text) {
  return produce(out, "LAAuthenticationRequirement", error_text, new LAAuthenticationRequirementHandle());
}

int32_t la_authentication_requirement_biometry(LAAuthenticationRequirementHandle** out, char** error_text) {
  auto* made = new LAAuthenticationRequirementHandle();
  made->kind = Requirement::Biometry;
  return produce(out, "LAAuthenticationRequirement", error_text, made);
}

int32_t la_authentication_requirement_biometry_current_set(LAAuthenticationRequirementHandle** out, char** error_text) {
  auto* made = new LAAuthenticationRequirementHandle();
  made->kind = Requirement::BiometryCurrentSet;
  return produce(out, "LAAuthenticationRequirement", error_text, made);
}

// Checks both pointers itself instead of using `produce`, because `fallback` is read while the
// handle is filled in. Nothing is allocated until both checks pass, so the error paths have
// nothing to free.
int32_t la_authentication_requirement_biometry_with_fallback(LABiometryFallbackRequirementHandle* fallback,
                                                             LAAuthenticationRequirementHandle** out,
                                                             char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAAuthenticationRequirement"), error_text);
  if (fallback == nullptr) return report(invalid("missing `LABiometryFallbackRequirement` handle"), error_text);
  auto* made = new LAAuthenticationRequirementHandle();
  made->kind = Requirement::BiometryWithFallback;
  // The kind is copied, so the caller may release the fallback handle as soon as this returns.
  made->fallback = fallback->kind;
  *out = made;
  return 0;
}

void la_authentication_requirement_release(LAAuthenticationRequirementHandle* requirement) {
  release_reference(requirement);
}

// With this fallback the requirement stays biometric even when no fingerprint can be used; only
// the device passcode one switches to the account password.
int32_t la_biometry_fallback_requirement_default(LABiometryFallbackRequirementHandle** out, char** error_text) {
  return produce(out, "LABiometryFallbackRequirement", error_text, new LABiometryFallbackRequirementHandle());
}

int32_t la_biometry_fallback_requirement_device_passcode(LABiometryFallbackRequirementHandle** out, char** error_text) {
  auto* made = new LABiometryFallbackRequirementHandle();
  made->kind = Fallback::DevicePasscode;
  return produce(out, "LABiometryFallbackRequirement", error_text, made);
}

void la_biometry_fallback_requirement_release(LABiometryFallbackRequirementHandle* fallback) {
  release_reference(fallback);
}

// The right starts with requirement Default, state unknown and tag 0, so authorizing it uses
// LA_POLICY_DEVICE_OWNER.
int32_t la_right_new(LARightHandle** out, char** error_text) {
  return produce(out, "LARight", error_text, new LARightHandle());
}

int32_t la_right_new_with_requirement(LAAuthenticationRequirementHandle* requirement, LARightHandle** out,
                                      char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LARight"), error_text);
  if (requirement == nullptr) return report(invalid("missing `LAAuthenticationRequirement` handle"), error_text);
  auto* made = new LARightHandle();
  // Requirement and fallback are copied into the right's state, so releasing or reusing the
  // requirement handle later does not affect this right.
  made->state->requirement = requirement->kind;
  made->state->fallback = requirement->fallback;
  *out = made;
  return 0;
}

void la_right_release(LARightHandle* right) { release_reference(right); }

int32_t la_right_get_state(LARightHandle* right, int32_t* out, char** error_text) {
  return get_state(right, out, kRight, error_text);
}
int32_t la_right_get_tag(LARightHandle* right, int64_t* out, char** error_text) {
  return get_tag(right, out, kRight, error_text);
}
int32_t la_right_set_tag(LARightHandle* right, int64_t tag, char** error_text) {
  return set_tag(right, tag, kRight, error_text);
}
int32_t la_right_authorize(LARightHandle* right, const char* reason, char** error_text) {
  return authorize(right, reason, kRight, error_text);
}
int32_t la_right_check_can_authorize(LARightHandle* right, char** error_text) {
  return check_can_authorize(right, kRight, error_text);
}
int32_t la_right_deauthorize(LARightHandle* right, char** error_text) { return deauthorize(right, kRight, error_text); }

// The RightState is held by shared pointer, so a secret or private key handle that shares it keeps
// it alive after the persisted right is gone.
void la_persisted_right_release(LAPersistedRightHandle* right) { release_reference(right); }
int32_t la_persisted_right_get_state(LAPersistedRightHandle* right, int32_t* out, char** error_text) {
  return get_state(right, out, kPersisted, error_text);
}
int32_t la_persisted_right_get_tag(LAPersistedRightHandle* right, int64_t* out, char** error_text) {
  return get_tag(right, out, kPersisted, error_text);
}
int32_t la_persisted_right_set_tag(LAPersistedRightHandle* right, int64_t tag, char** error_text) {
  return set_tag(right, tag, kPersisted, error_text);
}
int32_t la_persisted_right_authorize(LAPersistedRightHandle* right, const char* reason, char** error_text) {
  return authorize(right, reason, kPersisted, error_text);
}
int32_t la_persisted_right_check_can_authorize(LAPersistedRightHandle* right, char** error_text) {
  return check_can_authorize(right, kPersisted, error_text);
}
// The change is made in the shared RightState, so secret and private key handles holding the same
// state see it as well.
int32_t la_persisted_right_deauthorize(LAPersistedRightHandle* right, char** error_text) {
  return deauthorize(right, kPersisted, error_text);
}
}  // extern "C"
