// The current user's authentication environment on this computer: the account password, always
// there, and the fingerprint reader when fprintd has one (usable once a finger is enrolled); no
// companion device is offered. A state is a snapshot read when asked for. There is no platform
// signal for changes, so the environment compares each state it reads with the one before and
// tells its observers, on the reading thread, when they differ.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <glib.h>

#include "bridge/local-authentication/conventions.hpp"
#include "bridge/local-authentication/fingerprint.hpp"
#include "bridge/local-authentication/local_authentication.h"

namespace local_authentication {

// The kind decides which exports accept a mechanism handle: the biometry, password and companion
// getters compare it and refuse the others with an invalid-argument failure.
enum class MechanismKind { Biometry, UserPassword, Companion };

// One flat record serves all three kinds, and fields that don't apply to a kind keep their
// defaults: a password has no biometry type, no enrolment and no hash. The subclass exports check
// `kind` before they read, so those defaults aren't mistaken for real answers.
struct Mechanism {
  MechanismKind kind = MechanismKind::UserPassword;
  bool usable = false;
  std::string name;
  std::string icon;
  int32_t biometry_type = LA_BIOMETRY_NONE;
  bool enrolled = false;
  std::optional<std::vector<uint8_t>> state_hash;  // of the enrolled fingers; absent with none
  bool password_set = false;
  // Compares every field, so a field added here also takes part in change detection. Swapping one
  // enrolled finger for another leaves `usable` and `enrolled` true, and only the differing
  // `state_hash` reveals it.
  friend bool operator==(const Mechanism&, const Mechanism&) = default;
};

// Filled in once by `read_snapshot` and shared as const from then on. State handles, the
// environment's `last` and the old state given to observers can therefore point to the same
// snapshot and read it without a lock.
struct Snapshot {
  std::optional<Mechanism> biometry;
  Mechanism password;
  std::vector<Mechanism> companions;  // none on this computer
  // Builds a fresh list on each call in a fixed order: biometry if there is a reader, the
  // password, then companions. With a reader the password is at index 1, without one at index 0.
  // The count and index exports both go through here, which keeps their numbering in step.
  std::vector<Mechanism> all() const {
    std::vector<Mechanism> out;
    if (biometry) out.push_back(*biometry);
    out.push_back(password);
    out.insert(out.end(), companions.begin(), companions.end());
    return out;
  }
  // An absent and a present biometry compare unequal, so a reader that appears or disappears
  // counts as a change even with no finger enrolled.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Owns the caller's `context` and hands it back through `release` when the last shared pointer
// goes. That pointer may be in the handle, in the environment's list or in a notification under
// way, so `release` can run on any of their threads. Keep it behind a shared pointer: a copied
// Observer would release the same context twice.
struct Observer {
  la_environment_changed_callback changed;
  la_environment_release_callback release;
  void* context;
  // Called without a null check, because `la_environment_observer_new` refuses a missing release
  // callback.
  ~Observer() { release(context); }
};

// The mutex guards both fields below. It is held just for the swap and the list changes, not while
// an observer's callback runs.
struct Environment {
  std::mutex mutex;
  // Holds strong references, so a registered observer outlives its handle. Each observer is listed
  // at most once.
  std::vector<std::shared_ptr<Observer>> observers;
  // The snapshot of the latest read, null until the first one. The first read thus has nothing to
  // compare with and notifies nobody.
  std::shared_ptr<const Snapshot> last;
};

}  // namespace local_authentication

// Each call to `la_environment_current_user` makes a new handle with its own count, but they all
// point to the same shared environment.
struct LAEnvironmentHandle {
  std::atomic<int> references{1};
  std::shared_ptr<local_authentication::Environment> environment;
};
struct LAEnvironmentStateHandle {
  std::atomic<int> references{1};
  std::shared_ptr<const local_authentication::Snapshot> snapshot;
};
// Carries its own copy of the mechanism, so it stays valid after the state it came from is
// released, and later changes don't show in it.
struct LAEnvironmentMechanismHandle {
  std::atomic<int> references{1};
  local_authentication::Mechanism mechanism;
};
// Releasing this handle doesn't unregister the observer; `la_environment_remove_observer` does
// that.
struct LAEnvironmentObserverHandle {
  std::atomic<int> references{1};
  std::shared_ptr<local_authentication::Observer> observer;
};

namespace local_authentication {
namespace {

std::vector<uint8_t> sha256(const std::string& text) {
  std::vector<uint8_t> digest(32);
  // Both input and output: GLib reads the buffer's capacity from it and writes back the digest's
  // length. A SHA-256 digest is 32 bytes, so the buffer is filled exactly.
  gsize length = digest.size();
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(text.data()), static_cast<gssize>(text.size()));
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  return digest;
}

// Asks the reader anew on each call and caches nothing. It touches no shared state, so it needs no
// lock.
std::shared_ptr<const Snapshot> read_snapshot() {
  auto snapshot = std::make_shared<Snapshot>();
  FingerprintEnrolment enrolment = fingerprint_enrolment();
  // Without a reader `biometry` stays empty. A reader with no enrolled finger still gives a
  // mechanism, but one that is neither enrolled nor usable and has no hash.
  if (enrolment.reader) {
    Mechanism biometry{.kind = MechanismKind::Biometry, .name = "Fingerprint", .icon = "auth-fingerprint-symbolic"};
    biometry.biometry_type = LA_BIOMETRY_FINGERPRINT;
    biometry.enrolled = !enrolment.fingers.empty();
    biometry.usable = biometry.enrolled;
    if (biometry.enrolled) {
      // fprintd names the enrolled fingers, not the prints: the hash follows which fingers they are,
      // whatever order the reader lists them in.
      std::ranges::sort(enrolment.fingers);
      // The newline after each name keeps different lists apart: "ab", "c" joins to "ab\nc\n" and
      // "a", "bc" to "a\nbc\n", where plain joining would give "abc" for both.
      std::string joined;
      for (const auto& finger : enrolment.fingers) joined += finger + '\n';
      biometry.state_hash = sha256(joined);
    }
    snapshot->biometry = std::move(biometry);
  }
  // PAM checks the account password; whether the account has one is not readable without
  // privileges, and an account one can sign in to has one.
  snapshot->password = {.kind = MechanismKind::UserPassword,
                        .usable = true,
                        .name = "Account password",
                        .icon = "dialog-password-symbolic",
                        .password_set = true};
  return snapshot;
}

// One environment for the whole process, created on first use; C++ makes that initialisation
// thread-safe. Sharing it lets an observer added through one handle hear of a change read through
// another.
std::shared_ptr<Environment> current_user_environment() {
  static const auto environment = std::make_shared<Environment>();
  return environment;
}

constexpr const char* kMissingEnvironment = "missing `LAEnvironment` handle";
constexpr const char* kMissingState = "missing `LAEnvironmentState` handle";
constexpr const char* kMissingMechanism = "missing `LAEnvironmentMechanism` handle";

// The new handle starts with one reference, which passes to the caller, to be given up with
// `la_environment_mechanism_release`.
int32_t new_mechanism(const Mechanism& mechanism, LAEnvironmentMechanismHandle** out) {
  auto* made = new LAEnvironmentMechanismHandle();
  made->mechanism = mechanism;
  *out = made;
  return 0;
}

// The flag exports of a mechanism: out-pointer, handle, then the subclass when one is named.
int32_t mechanism_flag(LAEnvironmentMechanismHandle* mechanism, uint8_t* out, const char* missing_out,
                       std::optional<MechanismKind> kind, const char* wrong_kind,
                       std::function<bool(const Mechanism&)> read, char** error_text) {
  // The output pointer is checked first, so a call with several bad arguments reports that one.
  // `*out` is written only after all checks pass.
  if (out == nullptr) return report(invalid(missing_out), error_text);
  if (mechanism == nullptr) return report(invalid(kMissingMechanism), error_text);
  // With no kind given, any mechanism is accepted and `wrong_kind` isn't read, which is why
  // `la_environment_mechanism_get_is_usable` can pass null for it.
  if (kind && mechanism->mechanism.kind != *kind) return report(invalid(wrong_kind), error_text);
  *out = read(mechanism->mechanism) ? 1 : 0;
  return 0;
}

// `field` picks the text to export. The caller receives a malloc'd copy to free, independent of
// the handle's lifetime.
int32_t mechanism_text(LAEnvironmentMechanismHandle* mechanism, char** out, const char* missing_out,
                       const std::string Mechanism::*field, char** error_text) {
  if (out == nullptr) return report(invalid(missing_out), error_text);
  if (mechanism == nullptr) return report(invalid(kMissingMechanism), error_text);
  *out = c_string(mechanism->mechanism.*field);
  // By now `*out` has been set to null, so a failed allocation leaves no stale pointer behind.
  if (*out == nullptr) return report(unavailable("malloc failed"), error_text);
  return 0;
}

// Doesn't check the output pointers itself, unlike the other getters: an absent hash succeeds
// without them, and `write_bytes` demands them when there is one.
int32_t state_hash(LAEnvironmentMechanismHandle* mechanism, MechanismKind kind, const char* wrong_kind,
                   uint8_t** out_bytes, size_t* out_length, char** error_text) {
  if (mechanism == nullptr) return report(invalid(kMissingMechanism), error_text);
  if (mechanism->mechanism.kind != kind) return report(invalid(wrong_kind), error_text);
  const auto& hash = mechanism->mechanism.state_hash;
  // No enrolled finger is a normal answer, not a failure: the caller gets NULL, length 0 and a
  // zero status.
  if (!hash) return absent_bytes(out_bytes, out_length);
  return write_bytes(*hash, out_bytes, out_length, error_text);
}

constexpr const char* kNotBiometry = "handle is not LAEnvironmentMechanismBiometry";
constexpr const char* kNotCompanion = "handle is not LAEnvironmentMechanismCompanion";
constexpr const char* kNotPassword = "handle is not LAEnvironmentMechanismUserPassword";

}  // namespace
}  // namespace local_authentication

using namespace local_authentication;

extern "C" {

int32_t la_environment_current_user(LAEnvironmentHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAEnvironment"), error_text);
  auto* made = new LAEnvironmentHandle();
  made->environment = current_user_environment();
  *out = made;
  return 0;
}

void la_environment_release(LAEnvironmentHandle* environment) { release_reference(environment); }

// Reads a new snapshot, makes it the latest, tells the observers if it differs from the one
// before, and then hands it out. The observers run before this call returns, so the caller waits
// for them.
int32_t la_environment_get_state(LAEnvironmentHandle* environment, LAEnvironmentStateHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAEnvironmentState"), error_text);
  if (environment == nullptr) return report(invalid(kMissingEnvironment), error_text);
  // Read before the lock is taken, so adding or removing observers doesn't wait for the reader.
  auto snapshot = read_snapshot();
  std::shared_ptr<const Snapshot> previous;
  std::vector<std::shared_ptr<Observer>> observers;
  {
    Environment& shared = *environment->environment;
    std::lock_guard lock(shared.mutex);
    // Swapping under the lock means one change is announced once. If two threads both read B after
    // A, the first gets A back and sees a difference, while the second gets B and sees none.
    previous = std::exchange(shared.last, snapshot);
    // The list is copied so that it can be walked without the lock. The copies keep each observer
    // alive through its call, so one removed meanwhile may still be called this last time.
    if (previous && *previous != *snapshot) observers = shared.observers;
  }
  // Called outside the lock: an observer may read the state again.
  for (const auto& observer : observers) {
    // Each observer gets two handles of its own. Neither is released here after the call, so the
    // callback takes over both references.
    auto* changed_environment = new LAEnvironmentHandle();
    changed_environment->environment = environment->environment;
    auto* old_state = new LAEnvironmentStateHandle();
    old_state->snapshot = previous;
    observer->changed(observer->context, changed_environment, old_state);
  }
  auto* made = new LAEnvironmentStateHandle();
  // Moving gives up only this function's reference; `last` keeps its own for the next comparison.
  made->snapshot = std::move(snapshot);
  *out = made;
  return 0;
}

// Registering doesn't call the observer. It hears only of differences found by later reads.
int32_t la_environment_add_observer(LAEnvironmentHandle* environment, LAEnvironmentObserverHandle* observer,
                                    char** error_text) {
  if (environment == nullptr) return report(invalid(kMissingEnvironment), error_text);
  if (observer == nullptr) return report(invalid("missing `LAEnvironmentObserver` handle"), error_text);
  Environment& shared = *environment->environment;
  std::lock_guard lock(shared.mutex);
  // Compares by identity, not by callback or context. Adding the same observer twice succeeds and
  // leaves one entry, so a single removal undoes both.
  if (std::ranges::find(shared.observers, observer->observer) == shared.observers.end())
    shared.observers.push_back(observer->observer);
  return 0;
}

// Removing an observer that isn't registered succeeds and changes nothing.
int32_t la_environment_remove_observer(LAEnvironmentHandle* environment, LAEnvironmentObserverHandle* observer,
                                       char** error_text) {
  if (environment == nullptr) return report(invalid(kMissingEnvironment), error_text);
  if (observer == nullptr) return report(invalid("missing `LAEnvironmentObserver` handle"), error_text);
  std::shared_ptr<Observer> removed;  // its context may be released here, outside the lock
  Environment& shared = *environment->environment;
  std::lock_guard lock(shared.mutex);
  if (auto found = std::ranges::find(shared.observers, observer->observer); found != shared.observers.end()) {
    // Moved out before the erase, so the list drops an empty pointer. `removed` is declared before
    // the guard and thus destroyed after the unlock; a release callback that uses the environment
    // would otherwise meet a held mutex.
    removed = std::move(*found);
    shared.observers.erase(found);
  }
  return 0;
}

// On a refusal `context` isn't released and remains the caller's. Both callbacks are required
// because they are later called without a check.
int32_t la_environment_observer_new(la_environment_changed_callback changed, la_environment_release_callback release,
                                    void* context, LAEnvironmentObserverHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAEnvironmentObserver"), error_text);
  if (changed == nullptr) return report(invalid("missing callback for LAEnvironmentObserver"), error_text);
  if (release == nullptr) return report(invalid("missing release callback for LAEnvironmentObserver"), error_text);
  auto* made = new LAEnvironmentObserverHandle();
  // From here the Observer owns `context`, and `release` runs once its last reference goes.
  made->observer = std::make_shared<Observer>(changed, release, context);
  *out = made;
  return 0;
}

// The context is released right away only if the observer is neither registered nor being
// notified; otherwise its last holder releases it.
void la_environment_observer_release(LAEnvironmentObserverHandle* observer) { release_reference(observer); }

int32_t la_environment_state_get_biometry(LAEnvironmentStateHandle* state, LAEnvironmentMechanismHandle** out,
                                          char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAEnvironmentMechanismBiometry"), error_text);
  if (state == nullptr) return report(invalid(kMissingState), error_text);
  // No reader is reported as success with a null handle, so callers must test the handle as well
  // as the status.
  if (!state->snapshot->biometry) {
    *out = nullptr;
    return 0;
  }
  return new_mechanism(*state->snapshot->biometry, out);
}

int32_t la_environment_state_get_user_password(LAEnvironmentStateHandle* state, LAEnvironmentMechanismHandle** out,
                                               char** error_text) {
  if (out == nullptr)
    return report(invalid("missing output pointer for LAEnvironmentMechanismUserPassword"), error_text);
  if (state == nullptr) return report(invalid(kMissingState), error_text);
  return new_mechanism(state->snapshot->password, out);
}

int32_t la_environment_state_get_companion_count(LAEnvironmentStateHandle* state, int64_t* out, char** error_text) {
  if (out == nullptr)
    return report(invalid("missing output pointer for LAEnvironmentState.companions count"), error_text);
  if (state == nullptr) return report(invalid(kMissingState), error_text);
  *out = static_cast<int64_t>(state->snapshot->companions.size());
  return 0;
}

int32_t la_environment_state_get_companion_at(LAEnvironmentStateHandle* state, int64_t index,
                                              LAEnvironmentMechanismHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAEnvironmentMechanismCompanion"), error_text);
  if (state == nullptr) return report(invalid(kMissingState), error_text);
  const auto& companions = state->snapshot->companions;
  // The sign is tested before the cast to `size_t`, where -1 would become a huge index. With no
  // companions, each index is refused.
  if (index < 0 || index >= static_cast<int64_t>(companions.size()))
    return report(invalid("companion index out of range"), error_text);
  return new_mechanism(companions[static_cast<size_t>(index)], out);
}

// Gives 2 with a fingerprint reader and 1 without. The snapshot never changes, so the count holds
// as the index limit for as long as the state handle lives.
int32_t la_environment_state_get_all_mechanism_count(LAEnvironmentStateHandle* state, int64_t* out, char** error_text) {
  if (out == nullptr)
    return report(invalid("missing output pointer for LAEnvironmentState.allMechanisms count"), error_text);
  if (state == nullptr) return report(invalid(kMissingState), error_text);
  *out = static_cast<int64_t>(state->snapshot->all().size());
  return 0;
}

int32_t la_environment_state_get_all_mechanism_at(LAEnvironmentStateHandle* state, int64_t index,
                                                  LAEnvironmentMechanismHandle** out, char** error_text) {
  if (out == nullptr) return report(invalid("missing output pointer for LAEnvironmentMechanism"), error_text);
  if (state == nullptr) return report(invalid(kMissingState), error_text);
  // A temporary list; `new_mechanism` copies the chosen element before the list is destroyed on
  // return.
  const auto all = state->snapshot->all();
  if (index < 0 || index >= static_cast<int64_t>(all.size()))
    return report(invalid("mechanism index out of range"), error_text);
  return new_mechanism(all[static_cast<size_t>(index)], out);
}

// The snapshot may live on after its handle, held by the environment as its latest or by another
// state handle.
void la_environment_state_release(LAEnvironmentStateHandle* state) { release_reference(state); }

int32_t la_environment_mechanism_get_is_usable(LAEnvironmentMechanismHandle* mechanism, uint8_t* out,
                                               char** error_text) {
  return mechanism_flag(
      mechanism, out, "missing output pointer for LAEnvironmentMechanism.isUsable", std::nullopt, nullptr,
      [](const Mechanism& m) { return m.usable; }, error_text);
}

int32_t la_environment_mechanism_get_localized_name(LAEnvironmentMechanismHandle* mechanism, char** out,
                                                    char** error_text) {
  return mechanism_text(mechanism, out, "missing output pointer for LAEnvironmentMechanism.localizedName",
                        &Mechanism::name, error_text);
}

int32_t la_environment_mechanism_get_icon_system_name(LAEnvironmentMechanismHandle* mechanism, char** out,
                                                      char** error_text) {
  return mechanism_text(mechanism, out, "missing output pointer for LAEnvironmentMechanism.iconSystemName",
                        &Mechanism::icon, error_text);
}

// Repeats the checks of `mechanism_flag` in the same order, because that helper writes a one-byte
// flag and this value is an `int32_t`.
int32_t la_environment_mechanism_biometry_get_biometry_type(LAEnvironmentMechanismHandle* mechanism, int32_t* out,
                                                            char** error_text) {
  if (out == nullptr)
    return report(invalid("missing output pointer for LAEnvironmentMechanismBiometry.biometryType"), error_text);
  if (mechanism == nullptr) return report(invalid(kMissingMechanism), error_text);
  if (mechanism->mechanism.kind != MechanismKind::Biometry) return report(invalid(kNotBiometry), error_text);
  *out = mechanism->mechanism.biometry_type;
  return 0;
}

int32_t la_environment_mechanism_biometry_get_is_enrolled(LAEnvironmentMechanismHandle* mechanism, uint8_t* out,
                                                          char** error_text) {
  return mechanism_flag(
      mechanism, out, "missing output pointer for LAEnvironmentMechanismBiometry.isEnrolled", MechanismKind::Biometry,
      kNotBiometry, [](const Mechanism& m) { return m.enrolled; }, error_text);
}

int32_t la_environment_mechanism_biometry_get_is_locked_out(LAEnvironmentMechanismHandle* mechanism, uint8_t* out,
                                                            char** error_text) {
  // fprintd never locks a reader after failed matches.
  return mechanism_flag(
      mechanism, out, "missing output pointer for LAEnvironmentMechanismBiometry.isLockedOut", MechanismKind::Biometry,
      kNotBiometry, [](const Mechanism&) { return false; }, error_text);
}

// The hash is made from finger names, so enrolling the same finger again leaves it unchanged,
// while adding or removing a finger changes it.
int32_t la_environment_mechanism_biometry_get_state_hash(LAEnvironmentMechanismHandle* mechanism, uint8_t** out_bytes,
                                                         size_t* out_length, char** error_text) {
  return state_hash(mechanism, MechanismKind::Biometry, kNotBiometry, out_bytes, out_length, error_text);
}

// The answer is a constant, but a null or non-biometry handle is still refused first.
int32_t la_environment_mechanism_biometry_get_built_in_sensor_inaccessible(LAEnvironmentMechanismHandle* mechanism,
                                                                           uint8_t* out, char** error_text) {
  return mechanism_flag(
      mechanism, out, "missing output pointer for LAEnvironmentMechanismBiometry.builtInSensorInaccessible",
      MechanismKind::Biometry, kNotBiometry, [](const Mechanism&) { return false; }, error_text);
}

int32_t la_environment_mechanism_companion_get_type(LAEnvironmentMechanismHandle* mechanism, int32_t* out,
                                                    char** error_text) {
  if (out == nullptr)
    return report(invalid("missing output pointer for LAEnvironmentMechanismCompanion.type"), error_text);
  if (mechanism == nullptr) return report(invalid(kMissingMechanism), error_text);
  if (mechanism->mechanism.kind != MechanismKind::Companion) return report(invalid(kNotCompanion), error_text);
  *out = 0;
  return 0;
}

// `read_snapshot` adds no companions, so the biometry and password handles made from its states
// are refused here with `kNotCompanion`.
int32_t la_environment_mechanism_companion_get_state_hash(LAEnvironmentMechanismHandle* mechanism, uint8_t** out_bytes,
                                                          size_t* out_length, char** error_text) {
  return state_hash(mechanism, MechanismKind::Companion, kNotCompanion, out_bytes, out_length, error_text);
}

// Reports the value `read_snapshot` assumes for the account; PAM isn't asked here.
int32_t la_environment_mechanism_user_password_get_is_set(LAEnvironmentMechanismHandle* mechanism, uint8_t* out,
                                                          char** error_text) {
  return mechanism_flag(
      mechanism, out, "missing output pointer for LAEnvironmentMechanismUserPassword.isSet",
      MechanismKind::UserPassword, kNotPassword, [](const Mechanism& m) { return m.password_set; }, error_text);
}

void la_environment_mechanism_release(LAEnvironmentMechanismHandle* mechanism) { release_reference(mechanism); }

}  // extern "C"
