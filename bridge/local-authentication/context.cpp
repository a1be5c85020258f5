// The context exports over the Linux account password (PAM) and fingerprints (fprintd). Companion
// devices and keychain access-control objects are not offered by this build and answer as unavailable.
#include "bridge/local-authentication/local_authentication.h"

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <stop_token>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include <glib.h>

#include "bridge/local-authentication/context_state.hpp"
#include "bridge/local-authentication/conventions.hpp"
#include "bridge/local-authentication/fingerprint.hpp"
#include "bridge/local-authentication/password_check.hpp"
#include "bridge/local-authentication/test_seams.hpp"

namespace local_authentication {

// The vectors' own destructors would free the secrets with their bytes still in memory, so both
// are cleared here first. This runs when the last shared owner of the state lets go, which can be
// an evaluation thread that outlives the handle.
ContextState::~ContextState() {
  wipe(password);
  wipe(smart_card_pin);
}

// Leaves the optional empty and its old bytes zeroed. The clearing comes before the reset because
// the reset frees the buffer. `explicit_bzero` is used since a plain `memset` on memory about to
// be freed may be dropped by the optimizer.
void wipe(std::optional<std::vector<char>>& secret) {
  if (secret) explicit_bzero(secret->data(), secret->size());
  secret.reset();
}

namespace {

constexpr double kAwaitSeconds = 30.0;
// Upper limit in seconds for the stored reuse duration; larger requests are lowered to it rather
// than refused.
constexpr double kMaximumReuseDuration = 300.0;

const Failure kMissingContext = invalid("missing `LAContext` handle");

// Returns the refusal for a policy value, or nullopt when it may go on to `preflight`. Wrist
// detection is tested before the range, so it is answered as unavailable whatever its place
// relative to the range; other values outside the range are invalid.
std::optional<Failure> check_policy(int32_t policy) {
  if (policy == LA_POLICY_WRIST_DETECTION)
    return unavailable("wrist-detection authentication is not available on this computer");
  if (policy < LA_POLICY_BIOMETRICS || policy > LA_POLICY_BIOMETRICS_OR_COMPANION)
    return invalid("unsupported policy value: " + std::to_string(policy));
  return std::nullopt;
}

}  // namespace

// Answers whether an evaluation could start now, without prompting anyone. The account password is
// reported as ready without a further check. The default branch takes whatever value is left, so
// it relies on callers having run `check_policy` first.
PlatformOutcome preflight(ContextState& state, int32_t policy) {
  {
    // The lock covers the flag alone and ends with this block, so other calls on the context are
    // not held up while the fingerprint reader is queried.
    std::lock_guard lock(state.mutex);
    if (state.invalidated) return {false, LA_ERROR_INVALID_CONTEXT, "The authentication request was invalidated."};
  }
  switch (policy) {
    case LA_POLICY_DEVICE_OWNER:
      return {true, 0, {}};
    case LA_POLICY_COMPANION:
      return {false, LA_ERROR_COMPANION_NOT_AVAILABLE, "Companion devices are not available on this computer."};
    default:  // the fingerprint policies; no companion device is ever offered
      return fingerprint_availability();
  }
}

namespace {

// Blocks until the password or fingerprint check ends, so it is run on a worker thread by both the
// synchronous and the asynchronous path. Preflight is repeated here because the context may have
// been invalidated between the request and the start of the thread.
PlatformOutcome evaluate(const std::shared_ptr<ContextState>& state, int32_t policy, std::stop_token stop) {
  PlatformOutcome ready = preflight(*state, policy);
  if (!ready.success) return ready;
  if (policy == LA_POLICY_DEVICE_OWNER) return check_account_password(state, stop);
  // The cast turns the floating-point seconds into the clock's own duration, which makes the
  // deadline an ordinary `steady_clock::time_point`. The password branch above gets no deadline,
  // just the stop token.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(kAwaitSeconds));
  return verify_fingerprint(state, deadline, stop);
}

// Meeting point of the waiting caller and its evaluation thread. `lock` guards `result`, which
// stays empty until the evaluation has ended; that emptiness is what the waiter tests.
struct AwaitSlot {
  std::mutex lock;
  std::condition_variable finished;
  std::optional<PlatformOutcome> result;
};

}  // namespace

// Runs the evaluation on its own thread and waits 30 seconds for it; then the evaluation is
// stopped and waited for, and the call times out.
std::expected<bool, Failure> await_evaluation(const std::shared_ptr<ContextState>& state, int32_t policy) {
  auto slot = std::make_shared<AwaitSlot>();
  // The lambda holds its own shares of the slot and the state. Since `evaluation` is a `jthread`,
  // leaving this function on either path requests a stop and joins, so no evaluation runs on after
  // the call has returned.
  std::jthread evaluation([slot, state, policy](std::stop_token stop) {
    PlatformOutcome outcome = evaluate(state, policy, stop);
    {
      std::lock_guard lock(slot->lock);
      slot->result = std::move(outcome);
    }
    // Notifying after the inner block has released the lock lets the waiter wake without at once
    // blocking on it again.
    slot->finished.notify_all();
  });
  std::unique_lock lock(slot->lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kAwaitSeconds);
  // The predicate is tested before sleeping and once more at the deadline, so a result stored
  // before the wait began is not missed and spurious wakeups do not end the wait.
  if (!slot->finished.wait_until(lock, deadline, [&] { return slot->result.has_value(); })) {
    // The evaluation thread needs this lock to store its outcome, and the `jthread` destructor
    // waits for that thread; joining with the lock held would deadlock. The timeout is already the
    // return value by then, so an evaluation that succeeds during the join is still reported as
    // timed out.
    lock.unlock();
    return std::unexpected(Failure{LA_STATUS_TIMED_OUT, "LocalAuthentication operation timed out"});
  }
  // The value is either true or an error: a refused or failed evaluation travels as a `Failure`
  // with the platform's code, never as false.
  const PlatformOutcome& outcome = *slot->result;
  if (outcome.success) return true;
  return std::unexpected(Failure{outcome.code, outcome.description});
}

namespace {

// The threads of asynchronous evaluations: one that has ended is joined as a later one starts,
// and the rest are stopped and joined when the library goes at exit. Thread-safe.
class AsyncEvaluations {
 public:
  ~AsyncEvaluations() {
    std::vector<std::unique_ptr<Running>> running;
    {
      std::lock_guard lock(mutex_);
      running = std::move(running_);
    }
    // Stop is requested from every thread before any is joined, so they wind down side by side
    // instead of one after another. The joins happen as the local vector is destroyed, after
    // `mutex_` has been released.
    for (auto& evaluation : running) evaluation->thread.request_stop();
  }

  // Returns as soon as the thread is launched; `work` runs with `mutex_` not held by its thread,
  // so a callback inside it may itself start another evaluation.
  void start(std::move_only_function<void(std::stop_token)> work) {
    // Declared before the lock guard so that it is destroyed after it: the ended threads are
    // joined once `mutex_` is free again.
    std::vector<std::unique_ptr<Running>> ended;
    std::lock_guard lock(mutex_);
    // Moves the unfinished entries to the front and yields the finished tail. With entries done,
    // running, done, the running one stays in `running_` and the other two go to `ended`.
    auto finished = std::ranges::partition(running_, [](const auto& r) { return !r->finished.load(); });
    std::ranges::move(finished, std::back_inserter(ended));
    running_.erase(finished.begin(), finished.end());
    auto running = std::make_unique<Running>();
    // The thread keeps a raw pointer to its `Running`. The object lives on the heap, so its
    // address holds when the vector grows or is reordered, and the entry is not dropped before
    // `finished` is set, except at exit.
    running->thread = std::jthread([running = running.get(), work = std::move(work)](std::stop_token stop) mutable {
      work(std::move(stop));
      // Destroys the captures, among them the share of the context state, before the thread is
      // marked as ended. The flag comes last because it allows a later `start` to join this
      // thread; set earlier, a callback that starts another evaluation could make the thread join
      // itself.
      work = nullptr;
      running->finished.store(true);
    });
    running_.push_back(std::move(running));
  }

 private:
  // One asynchronous evaluation. `finished` is atomic because its own thread sets it without
  // taking `mutex_`, while `start` reads it from another thread.
  struct Running {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  std::mutex mutex_;
  std::vector<std::unique_ptr<Running>> running_;
};

// The function-local static is built on first use, with initialization that is thread-safe by the
// language, so a process that makes no asynchronous request creates no owner.
AsyncEvaluations& async_evaluations() {
  static AsyncEvaluations owner;
  return owner;
}

// Shared frame of the simple getters and setters: refuses a null handle, runs `write` on the state
// and turns its optional failure into a status, 0 meaning success. It takes no lock, so each
// `write` must lock `state.mutex` itself.
template <class Write>
int32_t with_context(LAContextHandle* context, char** error_text, Write write) {
  if (context == nullptr) return report(kMissingContext, error_text);
  std::optional<Failure> failure = write(*context->state);
  return failure ? report(*failure, error_text) : 0;
}

// An unset title is a success with a null pointer, while a failed allocation is an error with a
// null pointer, so callers must look at the status to tell them apart. Called with the state's
// mutex held, since it reads the string in place.
std::optional<Failure> copy_title(const std::optional<std::string>& title, char** out) {
  if (!title) {
    *out = nullptr;
    return std::nullopt;
  }
  *out = c_string(*title);
  if (*out == nullptr) return unavailable("malloc failed");
  return std::nullopt;
}

std::optional<Failure> check_credential_kind(int32_t kind) {
  if (kind == LA_CREDENTIAL_APPLICATION_PASSWORD || kind == LA_CREDENTIAL_SMART_CARD_PIN) return std::nullopt;
  return invalid("unsupported credential type: " + std::to_string(kind));
}

// Any kind other than the application password selects the smart card PIN, so
// `check_credential_kind` has to run first. The returned reference points into the state and may
// be used only while its mutex is held.
std::optional<std::vector<char>>& credential_slot(ContextState& state, int32_t kind) {
  return kind == LA_CREDENTIAL_APPLICATION_PASSWORD ? state.password : state.smart_card_pin;
}

const Failure kNoDomainState = unavailable("domainState is not available on this computer");
const Failure kNoCompanionState = unavailable("domainState.companion is not available on this computer");

// Common path of both asynchronous exports. Apart from a null callback, which drops the request,
// each outcome reaches the caller through one callback on the evaluation thread, argument errors
// included. `user` must therefore stay valid until that callback has run.
template <class Callback>
void deliver_async(LAContextHandle* context, int32_t policy, const char* reason, Callback callback, void* user,
                   bool access_control, const void* access_control_object) {
  if (callback == nullptr) return;
  // The share of the state and the copy of the reason are taken before returning, so the caller
  // may release the handle or free the string while the evaluation is still running.
  std::shared_ptr<ContextState> state = context != nullptr ? context->state : nullptr;
  std::optional<std::string> reason_copy = reason != nullptr ? std::optional<std::string>(reason) : std::nullopt;
  async_evaluations().start([=](std::stop_token stop) {
    // The text handed to the callback belongs to the `Failure` and is valid only during the call;
    // a callback that wants to keep it has to copy it.
    auto fail = [&](const Failure& failure) { callback(0, failure.text.c_str(), user); };
    if (!state) return fail(kMissingContext);
    if (access_control && access_control_object == nullptr)
      return fail(invalid("access control pointer must not be null"));
    // An access-control request carries no meaningful policy, so the check is skipped for it. It
    // cannot reach `evaluate`, because it is answered as unavailable below once its reason has
    // been checked.
    if (!access_control) {
      if (auto refused = check_policy(policy)) return fail(*refused);
    }
    std::string text;
    if (auto refused = required_text(reason_copy ? reason_copy->c_str() : nullptr, "localized reason", text))
      return fail(*refused);
    if (access_control) return fail(unavailable("keychain access control is not available on this computer"));
    {
      // The reason is stored before the evaluation starts and remains on the context afterwards,
      // where the reason getter returns it. The lock is released first, as `preflight` takes the
      // same mutex.
      std::lock_guard lock(state->mutex);
      state->localized_reason = text;
    }
    PlatformOutcome outcome = evaluate(state, policy, stop);
    callback(outcome.success ? 1 : 0, outcome.success ? nullptr : outcome.description.c_str(), user);
  });
}

}  // namespace

// `context` must not be null; unlike the exports, this dereferences it without a check.
void use_pam_config_dir(LAContextHandle* context, std::string dir) {
  std::lock_guard lock(context->state->mutex);
  context->state->pam_config_dir = std::move(dir);
}

}  // namespace local_authentication

using namespace local_authentication;

extern "C" {

int32_t la_error_copy_domain(char** out_domain, char** error_text) {
  if (out_domain == nullptr) return report(invalid("missing output pointer for LAErrorDomain"), error_text);
  *out_domain = c_string("com.apple.LocalAuthentication");
  if (*out_domain == nullptr) return report(unavailable("malloc failed"), error_text);
  return 0;
}

// The new handle belongs to the caller, who gives it back through `la_context_release`.
int32_t la_context_new(LAContextHandle** out_context, char** error_text) {
  if (out_context == nullptr) return report(invalid("missing output pointer for LAContext"), error_text);
  *out_context = new LAContextHandle();
  return 0;
}

void la_context_release(LAContextHandle* context) { release_reference(context); }

int32_t la_context_invalidate(LAContextHandle* context, char** error_text) {
  // Sets the flag that `preflight` reads, so evaluations begun later on this context fail with
  // `LA_ERROR_INVALID_CONTEXT`. Titles, credentials and the other settings can still be read and
  // changed.
  return with_context(context, error_text, [](ContextState& state) -> std::optional<Failure> {
    std::lock_guard lock(state.mutex);
    state.invalidated = true;
    return std::nullopt;
  });
}

// Status 0 means that the question was answered, not that the policy can be evaluated. A "no"
// comes back as 0 in `out_can_evaluate`, with its code and an allocated description.
// `out_error_description` may be null; the other two outputs may not.
int32_t la_context_can_evaluate_policy(LAContextHandle* context, int32_t policy, uint8_t* out_can_evaluate,
                                       int32_t* out_error_code, char** out_error_description, char** error_text) {
  if (out_can_evaluate == nullptr || out_error_code == nullptr)
    return report(invalid("missing output pointers for policy preflight"), error_text);
  if (context == nullptr) return report(kMissingContext, error_text);
  if (auto refused = check_policy(policy)) return report(*refused, error_text);
  PlatformOutcome outcome = preflight(*context->state, policy);
  *out_can_evaluate = outcome.success ? 1 : 0;
  *out_error_code = outcome.success ? 0 : outcome.code;
  if (out_error_description != nullptr)
    *out_error_description = outcome.success ? nullptr : c_string(outcome.description);
  return 0;
}

// Blocks the calling thread for the whole evaluation. Arguments are checked before any thread is
// started, and `out_success` is written only on success, so callers must go by the status.
int32_t la_context_evaluate_policy(LAContextHandle* context, int32_t policy, const char* localized_reason,
                                   uint8_t* out_success, char** error_text) {
  if (out_success == nullptr) return report(invalid("missing output pointer for policy evaluation"), error_text);
  if (context == nullptr) return report(kMissingContext, error_text);
  if (auto refused = check_policy(policy)) return report(*refused, error_text);
  std::string reason;
  if (auto refused = required_text(localized_reason, "localized reason", reason)) return report(*refused, error_text);
  {
    std::lock_guard lock(context->state->mutex);
    context->state->localized_reason = reason;
  }
  // The state is passed as a shared pointer, and its mutex has been released by now; the
  // evaluation thread locks it itself.
  auto result = await_evaluation(context->state, policy);
  if (!result) return report(result.error(), error_text);
  *out_success = *result ? 1 : 0;
  return 0;
}

void la_context_evaluate_policy_async(LAContextHandle* context, int32_t policy, const char* localized_reason,
                                      la_evaluate_callback callback, void* user) {
  deliver_async(context, policy, localized_reason, callback, user, false, nullptr);
}

// Checks its arguments in the same order as a working call would, so that a caller's mistake is
// reported as such; a well-formed request always ends as unavailable. `out_success` is not
// written.
int32_t la_context_evaluate_access_control(LAContextHandle* context, const void* access_control, int32_t,
                                           const char* localized_reason, uint8_t* out_success, char** error_text) {
  if (out_success == nullptr)
    return report(invalid("missing output pointer for access-control evaluation"), error_text);
  if (context == nullptr) return report(kMissingContext, error_text);
  if (access_control == nullptr) return report(invalid("access control pointer must not be null"), error_text);
  std::string reason;
  if (auto refused = required_text(localized_reason, "localized reason", reason)) return report(*refused, error_text);
  return report(unavailable("keychain access control is not available on this computer"), error_text);
}

void la_context_evaluate_access_control_async(LAContextHandle* context, const void* access_control, int32_t,
                                              const char* localized_reason, la_evaluate_callback callback, void* user) {
  // The policy 0 is a filler that is not examined, because the flag after `user` marks this as an
  // access-control request.
  deliver_async(context, 0, localized_reason, callback, user, true, access_control);
}

int32_t la_context_get_localized_fallback_title(LAContextHandle* context, char** out_title, char** error_text) {
  if (out_title == nullptr) return report(invalid("missing output pointer for fallback title"), error_text);
  return with_context(context, error_text, [&](ContextState& state) {
    // Held while the string is copied, so a setter on another thread cannot replace it midway.
    std::lock_guard lock(state.mutex);
    return copy_title(state.fallback_title, out_title);
  });
}

// A null title is accepted and clears the stored one, after which the getter yields a null pointer
// with status 0.
int32_t la_context_set_localized_fallback_title(LAContextHandle* context, const char* title, char** error_text) {
  return with_context(context, error_text, [&](ContextState& state) -> std::optional<Failure> {
    std::lock_guard lock(state.mutex);
    state.fallback_title = title != nullptr ? std::optional<std::string>(decoded(title)) : std::nullopt;
    return std::nullopt;
  });
}

int32_t la_context_get_localized_cancel_title(LAContextHandle* context, char** out_title, char** error_text) {
  if (out_title == nullptr) return report(invalid("missing output pointer for cancel title"), error_text);
  return with_context(context, error_text, [&](ContextState& state) {
    std::lock_guard lock(state.mutex);
    return copy_title(state.cancel_title, out_title);
  });
}

int32_t la_context_set_localized_cancel_title(LAContextHandle* context, const char* title, char** error_text) {
  return with_context(context, error_text, [&](ContextState& state) -> std::optional<Failure> {
    std::lock_guard lock(state.mutex);
    state.cancel_title = title != nullptr ? std::optional<std::string>(decoded(title)) : std::nullopt;
    return std::nullopt;
  });
}

int32_t la_context_get_localized_reason(LAContextHandle* context, char** out_reason, char** error_text) {
  if (out_reason == nullptr) return report(invalid("missing output pointer for localized reason"), error_text);
  return with_context(context, error_text, [&](ContextState& state) {
    std::lock_guard lock(state.mutex);
    return copy_title(state.localized_reason, out_reason);
  });
}

int32_t la_context_set_localized_reason(LAContextHandle* context, const char* reason, char** error_text) {
  return with_context(context, error_text, [&](ContextState& state) -> std::optional<Failure> {
    std::string text;
    // Unlike the titles, the reason cannot be cleared through a null pointer: the text has to pass
    // `required_text`, and a refusal leaves the stored reason as it was.
    if (auto refused = required_text(reason, "localized reason", text)) return refused;
    std::lock_guard lock(state.mutex);
    state.localized_reason = std::move(text);
    return std::nullopt;
  });
}

int32_t la_context_get_touch_id_authentication_allowable_reuse_duration(LAContextHandle* context, double* out_seconds,
                                                                        char** error_text) {
  if (out_seconds == nullptr) return report(invalid("missing output pointer for reuse duration"), error_text);
  return with_context(context, error_text, [&](ContextState& state) -> std::optional<Failure> {
    std::lock_guard lock(state.mutex);
    *out_seconds = state.reuse_duration;
    return std::nullopt;
  });
}

int32_t la_context_set_touch_id_authentication_allowable_reuse_duration(LAContextHandle* context, double seconds,
                                                                        char** error_text) {
  // The number is checked before the handle, so a bad duration is reported even when the context
  // is null. The finiteness test is needed because NaN would pass the comparison with zero.
  if (!std::isfinite(seconds) || seconds < 0.0)
    return report(invalid("allowable reuse duration must be a finite, non-negative number"), error_text);
  return with_context(context, error_text, [&](ContextState& state) -> std::optional<Failure> {
    std::lock_guard lock(state.mutex);
    // Negative zero passes the check above, and the conditional turns it into plain 0.0. The
    // minimum then caps the value: 450 is stored as 300, while 120 stays 120.
    state.reuse_duration = std::min(seconds == 0.0 ? 0.0 : seconds, kMaximumReuseDuration);
    return std::nullopt;
  });
}

double la_context_get_touch_id_authentication_maximum_allowable_reuse_duration(void) { return kMaximumReuseDuration; }

int32_t la_context_get_interaction_not_allowed(LAContextHandle* context, uint8_t* out_flag, char** error_text) {
  if (out_flag == nullptr) return report(invalid("missing output pointer for interactionNotAllowed"), error_text);
  return with_context(context, error_text, [&](ContextState& state) -> std::optional<Failure> {
    std::lock_guard lock(state.mutex);
    *out_flag = state.interaction_not_allowed ? 1 : 0;
    return std::nullopt;
  });
}

int32_t la_context_set_interaction_not_allowed(LAContextHandle* context, uint8_t flag, char** error_text) {
  return with_context(context, error_text, [&](ContextState& state) -> std::optional<Failure> {
    std::lock_guard lock(state.mutex);
    // Any nonzero flag counts as true; the getter gives back exactly 1 or 0.
    state.interaction_not_allowed = flag != 0;
    return std::nullopt;
  });
}

// The answer describes the computer and user rather than this context, whose state is not read.
// Whatever makes the fingerprint check fail, the result is `LA_BIOMETRY_NONE` with status 0.
int32_t la_context_get_biometry_type(LAContextHandle* context, int32_t* out_kind, char** error_text) {
  if (out_kind == nullptr) return report(invalid("missing output pointer for biometry type"), error_text);
  if (context == nullptr) return report(kMissingContext, error_text);
  // A reader counts once the current user has a finger enrolled on it.
  *out_kind = fingerprint_availability().success ? LA_BIOMETRY_FINGERPRINT : LA_BIOMETRY_NONE;
  return 0;
}

int32_t la_context_set_credential(LAContextHandle* context, const uint8_t* bytes, size_t length, int32_t kind,
                                  uint8_t has_credential, uint8_t* out_accepted, char** error_text) {
  if (out_accepted == nullptr) return report(invalid("missing output pointer for credential result"), error_text);
  if (context == nullptr) return report(kMissingContext, error_text);
  if (auto refused = check_credential_kind(kind)) return report(*refused, error_text);
  std::optional<std::vector<char>> secret;
  // A credential flagged as present but with null bytes or zero length is stored as an empty, set
  // value, and the query below then answers 1. With `has_credential` at 0, `secret` stays nullopt
  // and the call clears the slot.
  if (has_credential != 0) {
    secret.emplace();
    if (bytes != nullptr && length > 0) secret->assign(bytes, bytes + length);
  }
  std::lock_guard lock(context->state->mutex);
  auto& slot = credential_slot(*context->state, kind);
  // The old secret is zeroed before the assignment, which would otherwise free its buffer
  // uncleared. Moving the new one hands over its buffer, so no second copy is left behind in
  // `secret`.
  wipe(slot);
  slot = std::move(secret);
  *out_accepted = 1;
  return 0;
}

int32_t la_context_is_credential_set(LAContextHandle* context, int32_t kind, uint8_t* out_is_set, char** error_text) {
  if (out_is_set == nullptr) return report(invalid("missing output pointer for credential query"), error_text);
  if (context == nullptr) return report(kMissingContext, error_text);
  if (auto refused = check_credential_kind(kind)) return report(*refused, error_text);
  std::lock_guard lock(context->state->mutex);
  *out_is_set = credential_slot(*context->state, kind).has_value() ? 1 : 0;
  return 0;
}

// Answers through `absent_bytes`, in contrast to the domain-state calls below, which report a
// failure even for a valid handle.
int32_t la_context_get_evaluated_policy_domain_state(LAContextHandle* context, uint8_t** out_bytes, size_t* out_length,
                                                     char** error_text) {
  if (context == nullptr) return report(kMissingContext, error_text);
  return absent_bytes(out_bytes, out_length);
}

// The output parameters are unnamed and left untouched, so callers must not read them after the
// error status. A null handle is still told apart from the missing feature.
int32_t la_context_get_domain_state_hash(LAContextHandle* context, uint8_t**, size_t*, char** error_text) {
  return report(context == nullptr ? kMissingContext : kNoDomainState, error_text);
}

// The null check on `out_kind` comes first, yet the pointer is not written; use
// `la_context_get_biometry_type` for an actual answer.
int32_t la_context_get_domain_state_biometry_type(LAContextHandle* context, int32_t* out_kind, char** error_text) {
  if (out_kind == nullptr) return report(invalid("missing output pointer for domain-state biometry type"), error_text);
  return report(context == nullptr ? kMissingContext : kNoDomainState, error_text);
}

int32_t la_context_get_domain_state_biometry_hash(LAContextHandle* context, uint8_t**, size_t*, char** error_text) {
  return report(context == nullptr ? kMissingContext : kNoDomainState, error_text);
}

int32_t la_context_get_domain_state_companion_types(LAContextHandle* context, int32_t**, size_t*, char** error_text) {
  return report(context == nullptr ? kMissingContext : kNoCompanionState, error_text);
}

int32_t la_context_get_domain_state_companion_hash(LAContextHandle* context, uint8_t**, size_t*, char** error_text) {
  return report(context == nullptr ? kMissingContext : kNoCompanionState, error_text);
}

// The companion type is ignored, so an unknown type gets the same unavailable answer as a known
// one.
int32_t la_context_get_domain_state_companion_hash_for_type(LAContextHandle* context, int32_t, uint8_t**, size_t*,
                                                            char** error_text) {
  return report(context == nullptr ? kMissingContext : kNoCompanionState, error_text);
}

}  // extern "C"
