// The current user's authentication environment through the bridge's C interface, against the
// real fprintd with its virtual reader on a system bus of the test's own: the mechanisms a state
// lists, their subclass checks, and observers told of a change with the state before it.
#include "bridge/local-authentication/local_authentication.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "tests/bridge/local-authentication/fingerprint_bus.hpp"

namespace {

using talvorin::test_support::FingerprintBus;
using talvorin::test_support::ScopedEnvironment;
using talvorin::test_support::TempFolder;

struct Status {
  int32_t code;
  std::string text;
  friend bool operator==(const Status&, const Status&) = default;
};
// GoogleTest prints a mismatched status through this, for example as `0 ""`, so a failure shows
// the code and the sentence together.
std::ostream& operator<<(std::ostream& out, const Status& s) { return out << s.code << " \"" << s.text << '"'; }

// Runs one bridge call with a place for its error text and folds both results into a value that
// can be compared. The caller wraps the call in a lambda taking only the text pointer, so exports
// with different parameters all fit.
Status call(const std::function<int32_t(char**)>& run) {
  char* text = nullptr;
  const int32_t code = run(&text);
  Status status{code, text != nullptr ? text : ""};
  std::free(text);
  return status;
}
Status invalid(std::string text) { return {LA_STATUS_INVALID_ARGUMENT, std::move(text)}; }

// The environment and one state of it, released at the end.
class Environment {
 public:
  Environment() { EXPECT_EQ(la_environment_current_user(&environment_, nullptr), 0); }
  ~Environment() {
    // States go before the environment they were read from. A failed read leaves a null in the
    // list, which the release accepts.
    for (auto* state : states_) la_environment_state_release(state);
    la_environment_release(environment_);
  }
  LAEnvironmentHandle* get() const { return environment_; }
  // Each call reads a new state and keeps it until the end of the scope, so a test can hold an
  // older state beside a newer one and must not release either itself.
  LAEnvironmentStateHandle* state() {
    LAEnvironmentStateHandle* state = nullptr;
    EXPECT_EQ(la_environment_get_state(environment_, &state, nullptr), 0);
    states_.push_back(state);
    return state;
  }

 private:
  LAEnvironmentHandle* environment_ = nullptr;
  std::vector<LAEnvironmentStateHandle*> states_;
};

// Releases whatever handle an export wrote into `handle`, null included. Fill it once only: a
// second write would lose the first handle without releasing it.
struct Mechanism {
  LAEnvironmentMechanismHandle* handle = nullptr;
  ~Mechanism() { la_environment_mechanism_release(handle); }
  // Takes the getter as a function pointer, so one helper serves the yes/no exports. The value
  // starts at 9, so a getter that returns 0 without writing cannot pass for either answer.
  uint8_t flag(int32_t (*read)(LAEnvironmentMechanismHandle*, uint8_t*, char**)) const {
    uint8_t value = 9;
    EXPECT_EQ(read(handle, &value, nullptr), 0);
    return value;
  }
  // Copies the string and frees the bridge's buffer; a null string comes back empty.
  std::string text(int32_t (*read)(LAEnvironmentMechanismHandle*, char**, char**)) const {
    char* value = nullptr;
    EXPECT_EQ(read(handle, &value, nullptr), 0);
    std::string out = value != nullptr ? value : "";
    std::free(value);
    return out;
  }
  std::vector<uint8_t> hash() const {
    // Both values start out wrong on purpose: a mechanism without a hash has to overwrite them
    // with null and 0, which then give an empty range and a harmless `free`.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    size_t length = 9;
    EXPECT_EQ(la_environment_mechanism_biometry_get_state_hash(handle, &bytes, &length, nullptr), 0);
    std::vector<uint8_t> out(bytes, bytes + length);
    std::free(bytes);
    return out;
  }
};

int64_t count(int32_t (*read)(LAEnvironmentStateHandle*, int64_t*, char**), LAEnvironmentStateHandle* state) {
  // No count can be negative, so -1 shows that nothing was written.
  int64_t n = -1;
  EXPECT_EQ(read(state, &n, nullptr), 0);
  return n;
}

TEST(LocalAuthenticationEnvironment, WithoutAReaderOnlyTheAccountPasswordIsListed) {
  TempFolder empty;
  ScopedEnvironment no_bus{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (empty / "none").string()}};
  Environment environment;
  auto* state = environment.state();
  Mechanism biometry;
  // A made-up handle, so the null checked below must have been written by the bridge: a missing
  // reader is reported as success with a null handle.
  biometry.handle = reinterpret_cast<LAEnvironmentMechanismHandle*>(1);
  ASSERT_EQ(la_environment_state_get_biometry(state, &biometry.handle, nullptr), 0);
  EXPECT_EQ(biometry.handle, nullptr);
  EXPECT_EQ(count(la_environment_state_get_companion_count, state), 0);
  EXPECT_EQ(count(la_environment_state_get_all_mechanism_count, state), 1);
  Mechanism password;
  ASSERT_EQ(la_environment_state_get_user_password(state, &password.handle, nullptr), 0);
  EXPECT_EQ(password.flag(la_environment_mechanism_user_password_get_is_set), 1);
  EXPECT_EQ(password.flag(la_environment_mechanism_get_is_usable), 1);
  EXPECT_EQ(password.text(la_environment_mechanism_get_localized_name), "Account password");
  EXPECT_FALSE(password.text(la_environment_mechanism_get_icon_system_name).empty());

  LAEnvironmentMechanismHandle* out = nullptr;
  // There are no companions, so index 0 is already past the end and is refused just like -1.
  const std::pair<int64_t, const char*> companions[] = {{-1, "companion index out of range"},
                                                        {0, "companion index out of range"}};
  for (const auto& [index, text] : companions)
    EXPECT_EQ(call([&](char** e) { return la_environment_state_get_companion_at(state, index, &out, e); }),
              invalid(text));
  // The list of all mechanisms has one entry, the password at index 0, so -1 and 1 are the nearest
  // indexes on either side of it.
  for (const int64_t index : {int64_t{-1}, int64_t{1}})
    EXPECT_EQ(call([&](char** e) { return la_environment_state_get_all_mechanism_at(state, index, &out, e); }),
              invalid("mechanism index out of range"));
  // The refused calls must leave the output pointer as it was.
  EXPECT_EQ(out, nullptr);
  // A mechanism of one subclass is refused by another's exports.
  uint8_t flag = 0;
  int32_t kind = 0;
  // The output pointers are valid here, so the subclass of the handle is the only thing left to
  // refuse.
  EXPECT_EQ(
      call([&](char** e) { return la_environment_mechanism_biometry_get_is_enrolled(password.handle, &flag, e); }),
      invalid("handle is not LAEnvironmentMechanismBiometry"));
  EXPECT_EQ(call([&](char** e) { return la_environment_mechanism_companion_get_type(password.handle, &kind, e); }),
            invalid("handle is not LAEnvironmentMechanismCompanion"));
}

TEST(LocalAuthenticationEnvironment, ChecksComeInTheirOrderWithTheirSentences) {
  Environment environment;
  LAEnvironmentStateHandle* state = nullptr;
  LAEnvironmentMechanismHandle* mechanism = nullptr;
  LAEnvironmentObserverHandle* observer = nullptr;
  uint8_t flag = 0;
  int64_t n = 0;
  // The unary plus turns the lambda into a plain function pointer, the form the observer export
  // takes.
  auto changed = +[](void*, LAEnvironmentHandle*, LAEnvironmentStateHandle*) {};
  auto released = +[](void*) {};
  struct Case {
    const char* name;
    // A whole call is stored, not its arguments, so exports with different signatures share one
    // table. The text pointer stays a parameter because each case runs twice.
    std::function<int32_t(char**)> run;
    Status want;
  };
  // Where a call has more than one fault, the sentence shows which check comes first. Getters look
  // at the output pointer before the handle, while adding an observer names the environment before
  // the observer. The hash export is the exception: with everything null it names the mechanism,
  // because its output pointers matter only once there is a hash to return.
  const Case cases[] = {
      {"environment out", [](char** e) { return la_environment_current_user(nullptr, e); },
       invalid("missing output pointer for LAEnvironment")},
      {"state out before the environment", [](char** e) { return la_environment_get_state(nullptr, nullptr, e); },
       invalid("missing output pointer for LAEnvironmentState")},
      {"state of no environment", [&](char** e) { return la_environment_get_state(nullptr, &state, e); },
       invalid("missing `LAEnvironment` handle")},
      {"add: the environment first", [](char** e) { return la_environment_add_observer(nullptr, nullptr, e); },
       invalid("missing `LAEnvironment` handle")},
      {"remove: the observer", [&](char** e) { return la_environment_remove_observer(environment.get(), nullptr, e); },
       invalid("missing `LAEnvironmentObserver` handle")},
      {"observer out first",
       [](char** e) { return la_environment_observer_new(nullptr, nullptr, nullptr, nullptr, e); },
       invalid("missing output pointer for LAEnvironmentObserver")},
      {"observer without its callback",
       [&](char** e) { return la_environment_observer_new(nullptr, released, nullptr, &observer, e); },
       invalid("missing callback for LAEnvironmentObserver")},
      {"observer without its release",
       [&](char** e) { return la_environment_observer_new(changed, nullptr, nullptr, &observer, e); },
       invalid("missing release callback for LAEnvironmentObserver")},
      {"biometry out before the state", [](char** e) { return la_environment_state_get_biometry(nullptr, nullptr, e); },
       invalid("missing output pointer for LAEnvironmentMechanismBiometry")},
      {"password of no state", [&](char** e) { return la_environment_state_get_user_password(nullptr, &mechanism, e); },
       invalid("missing `LAEnvironmentState` handle")},
      {"companion count out", [](char** e) { return la_environment_state_get_companion_count(nullptr, nullptr, e); },
       invalid("missing output pointer for LAEnvironmentState.companions count")},
      {"mechanism count of no state",
       [&](char** e) { return la_environment_state_get_all_mechanism_count(nullptr, &n, e); },
       invalid("missing `LAEnvironmentState` handle")},
      {"usable out first", [](char** e) { return la_environment_mechanism_get_is_usable(nullptr, nullptr, e); },
       invalid("missing output pointer for LAEnvironmentMechanism.isUsable")},
      {"usable of no mechanism", [&](char** e) { return la_environment_mechanism_get_is_usable(nullptr, &flag, e); },
       invalid("missing `LAEnvironmentMechanism` handle")},
      {"locked-out out first",
       [](char** e) { return la_environment_mechanism_biometry_get_is_locked_out(nullptr, nullptr, e); },
       invalid("missing output pointer for LAEnvironmentMechanismBiometry.isLockedOut")},
      {"hash of no mechanism",
       [](char** e) { return la_environment_mechanism_biometry_get_state_hash(nullptr, nullptr, nullptr, e); },
       invalid("missing `LAEnvironmentMechanism` handle")},
      {"password set out first",
       [](char** e) { return la_environment_mechanism_user_password_get_is_set(nullptr, nullptr, e); },
       invalid("missing output pointer for LAEnvironmentMechanismUserPassword.isSet")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.run), c.want);
    // The second run gives no place for the text: the code must be the same, and the null pointer
    // must not be written through.
    EXPECT_EQ(c.run(nullptr), c.want.code);
  }
  // Refused calls must not hand out handles, so both pointers are still null after all the cases.
  EXPECT_EQ(state, nullptr);
  EXPECT_EQ(observer, nullptr);
  // Releasing null has no status to compare; these four calls pass by returning.
  la_environment_release(nullptr);
  la_environment_state_release(nullptr);
  la_environment_mechanism_release(nullptr);
  la_environment_observer_release(nullptr);
}

struct Seen {
  std::vector<uint8_t> old_enrolled;  // isEnrolled of the old state's biometry, per change
  // Counts across all observers given this object as their context, so two observers can add to
  // one number.
  int released = 0;
};

// Records what the state before the change said about enrolment, which shows that observers get
// the old state and not the new one.
void on_change(void* context, LAEnvironmentHandle* environment, LAEnvironmentStateHandle* old_state) {
  auto* seen = static_cast<Seen*>(context);
  LAEnvironmentMechanismHandle* biometry = nullptr;
  // Stays 9 when the old state lists no biometry or the flag cannot be read, so such a change is
  // told apart from a recorded 0 or 1.
  uint8_t enrolled = 9;
  if (la_environment_state_get_biometry(old_state, &biometry, nullptr) == 0 && biometry != nullptr)
    la_environment_mechanism_biometry_get_is_enrolled(biometry, &enrolled, nullptr);
  seen->old_enrolled.push_back(enrolled);
  // The callee owns both handles.
  la_environment_mechanism_release(biometry);
  la_environment_state_release(old_state);
  la_environment_release(environment);
}

// Runs when the last holder of an observer lets go, whether that is the caller's handle or the
// environment.
void on_release(void* context) { ++static_cast<Seen*>(context)->released; }

TEST(LocalAuthenticationEnvironment, TheReaderIsListedAndObserversHearOfEnrolment) {
  // Comes before the environment because its constructor points the process at the private system
  // bus; a state read earlier would look for a reader elsewhere.
  FingerprintBus bus;
  Seen seen;
  LAEnvironmentObserverHandle* observer = nullptr;
  ASSERT_EQ(la_environment_observer_new(on_change, on_release, &seen, &observer, nullptr), 0);
  {
    Environment environment;
    auto* before = environment.state();
    // The reader and the account password.
    EXPECT_EQ(count(la_environment_state_get_all_mechanism_count, before), 2);
    Mechanism biometry;
    ASSERT_EQ(la_environment_state_get_biometry(before, &biometry.handle, nullptr), 0);
    ASSERT_NE(biometry.handle, nullptr);
    int32_t kind = 0;
    ASSERT_EQ(la_environment_mechanism_biometry_get_biometry_type(biometry.handle, &kind, nullptr), 0);
    EXPECT_EQ(kind, LA_BIOMETRY_FINGERPRINT);
    EXPECT_EQ(biometry.flag(la_environment_mechanism_biometry_get_is_enrolled), 0);
    // A reader without an enrolled finger is listed but not usable; both flags turn to 1 after the
    // enrolment below.
    EXPECT_EQ(biometry.flag(la_environment_mechanism_get_is_usable), 0);
    EXPECT_EQ(biometry.flag(la_environment_mechanism_biometry_get_is_locked_out), 0);
    // No finger, no hash: NULL and 0 even without out-pointers.
    EXPECT_EQ(la_environment_mechanism_biometry_get_state_hash(biometry.handle, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(biometry.hash().empty());
    // The handle is of the wrong subclass and the output pointer is missing, and the pointer is
    // reported first. The subclass error appears only in the next call, which supplies `flag`.
    EXPECT_EQ(
        call([&](char** e) { return la_environment_mechanism_user_password_get_is_set(biometry.handle, nullptr, e); }),
        invalid("missing output pointer for LAEnvironmentMechanismUserPassword.isSet"));
    uint8_t flag = 0;
    EXPECT_EQ(
        call([&](char** e) { return la_environment_mechanism_user_password_get_is_set(biometry.handle, &flag, e); }),
        invalid("handle is not LAEnvironmentMechanismUserPassword"));

    ASSERT_EQ(la_environment_add_observer(environment.get(), observer, nullptr), 0);
    // Held by the environment, the observer outlives its handle.
    la_environment_observer_release(observer);
    // A second read with no enrolment in between: reading alone must not count as a change.
    environment.state();
    EXPECT_TRUE(seen.old_enrolled.empty());  // nothing changed

    ASSERT_TRUE(bus.enrol("right-index-finger"));
    // By the time this read returns, the observer must have been told exactly once. The recorded 0
    // is the enrolment flag from before the finger was added.
    auto* after = environment.state();
    EXPECT_EQ(seen.old_enrolled, std::vector<uint8_t>{0});
    Mechanism enrolled;
    // The biometry exports below accept this handle, which shows that the reader stands at index
    // 0, ahead of the password.
    ASSERT_EQ(la_environment_state_get_all_mechanism_at(after, 0, &enrolled.handle, nullptr), 0);
    EXPECT_EQ(enrolled.flag(la_environment_mechanism_biometry_get_is_enrolled), 1);
    EXPECT_EQ(enrolled.flag(la_environment_mechanism_get_is_usable), 1);
    const auto hash = enrolled.hash();
    EXPECT_EQ(hash.size(), 32u);
    uint8_t* bytes = nullptr;
    // Now that there is a hash, a missing length pointer is an error, whereas before the enrolment
    // both pointers could be null. `bytes` must stay null, so nothing is left to free.
    EXPECT_EQ(call([&](char** e) {
                return la_environment_mechanism_biometry_get_state_hash(enrolled.handle, &bytes, nullptr, e);
              }),
              invalid("missing output pointers for byte buffer"));
    EXPECT_EQ(bytes, nullptr);

    // The same fingers read again: the same hash, and no change to tell.
    auto* again = environment.state();
    EXPECT_EQ(seen.old_enrolled, std::vector<uint8_t>{0});
    Mechanism same;
    ASSERT_EQ(la_environment_state_get_biometry(again, &same.handle, nullptr), 0);
    // The hash depends on the enrolled fingers and not on the read, so it can be compared between
    // states.
    EXPECT_EQ(same.hash(), hash);

    LAEnvironmentObserverHandle* still = nullptr;
    ASSERT_EQ(la_environment_observer_new(on_change, on_release, &seen, &still, nullptr), 0);
    // A handle the environment never held: its release is the last.
    la_environment_observer_release(still);
    // This one release is that of `still`. The first observer shares the same counter but adds
    // nothing, because the environment holds it although its handle was released.
    EXPECT_EQ(seen.released, 1);
  }
  EXPECT_EQ(seen.released, 1);  // the first stays registered with the user's environment
}

TEST(LocalAuthenticationEnvironment, ARemovedObserverIsReleasedOnceAndHearsNoMore) {
  Seen seen;
  LAEnvironmentObserverHandle* observer = nullptr;
  ASSERT_EQ(la_environment_observer_new(on_change, on_release, &seen, &observer, nullptr), 0);
  Environment environment;
  ASSERT_EQ(la_environment_add_observer(environment.get(), observer, nullptr), 0);
  // If the second add took a hold of its own, the single remove below would leave one behind, and
  // the final count would stay 0 instead of reaching 1.
  ASSERT_EQ(la_environment_add_observer(environment.get(), observer, nullptr), 0);  // once is enough
  ASSERT_EQ(la_environment_remove_observer(environment.get(), observer, nullptr), 0);
  // The environment has let go, but the caller's handle still holds the observer, so its release
  // callback must not have run yet.
  EXPECT_EQ(seen.released, 0);
  // Drops the last hold, which runs `on_release` once.
  la_environment_observer_release(observer);
  EXPECT_EQ(seen.released, 1);
}

}  // namespace
