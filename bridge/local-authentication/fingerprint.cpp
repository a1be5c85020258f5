/*
 * Talks to fprintd through blocking D-Bus calls, either to report reader and enrolment state or to
 * run one scan. For a scan, verify_fingerprint copies the request under its lock and makes a fresh
 * main context current on the calling thread. run_verification then claims the reader, subscribes
 * to its status signal, starts the scan and undoes those steps in reverse. await_result iterates
 * that same context, so the signal handler writes the Verification on the thread that reads it and
 * no lock is needed.
 */
#include "bridge/local-authentication/fingerprint.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "bridge/local-authentication/fingerprint_prompt.hpp"
#include "bridge/local-authentication/local_authentication.h"

namespace local_authentication {
namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManager = "net.reactivated.Fprint.Manager";
constexpr const char* kDevice = "net.reactivated.Fprint.Device";
// Limits each method call separately, in milliseconds. The wait for a finger is bounded by the
// caller's deadline instead.
constexpr int kCallTimeoutMs = 5000;
// How often a running verification looks at the prompt's cancel, the context's invalidation
// and its stop.
constexpr unsigned kWatchIntervalMs = 100;

constexpr const char* kNoReader = "Fingerprint authentication is not available.";
constexpr const char* kNotEnrolled = "No fingerprint is enrolled for your computer account.";
constexpr const char* kReaderBusy = "The fingerprint reader is in use by another program.";
constexpr const char* kReaderFailed = "The fingerprint reader could not be used.";
constexpr const char* kNoMatch = "Your fingerprint was not recognised.";
constexpr const char* kCancelled = "Authentication was cancelled.";
constexpr const char* kInvalidated = "The authentication request was invalidated.";
constexpr const char* kNotInteractive = "Authentication needs your fingerprint, and no prompt may be shown.";
// Sent with LA_ERROR_USER_CANCEL, the same code as a press of cancel, so this text is what tells a
// timeout from a cancel.
constexpr const char* kTimedOut = "No finger was read in time.";
constexpr const char* kStopped = "Authentication was cancelled by the system.";

// Drops the one reference held. unique_ptr skips its deleter for null, so the empty value of a
// failed call needs no check here.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The failure shape of an outcome; the success shape used below is {true, 0, {}}, with code 0 and
// no text.
PlatformOutcome refused(int32_t code, const char* text) { return {false, code, text}; }

// A connection of our own: fprintd ties a device claim to the connection that made it.
std::optional<Connection> open_system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // g_bus_get_sync would return a connection shared across the process, so the bus address is
  // connected to directly. The message-bus flag makes GDBus send the Hello that a bus daemon
  // expects before other traffic.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // With exit-on-close on, GDBus would end the whole process when the bus drops the connection.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

struct Reply {
  Variant value;
  std::string error_name;  // the remote error's name; empty on success or a local failure
  bool ok() const { return value != nullptr; }
};

// A floating `arguments` is consumed by the call, so callers pass g_variant_new results without
// freeing them. A reply that doesn't match `reply_type` counts as a failure; a null `reply_type`
// accepts any reply.
Reply call(GDBusConnection* connection, const char* path, const char* interface, const char* method,
           GVariant* arguments, const char* reply_type) {
  GError* error = nullptr;
  GVariant* value = g_dbus_connection_call_sync(connection, kService, path, interface, method, arguments,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  Reply reply{Variant(value), {}};
  if (error != nullptr) {
    if (gchar* name = g_dbus_error_get_remote_error(error); name != nullptr) {
      reply.error_name = name;
      g_free(name);
    }
    g_error_free(error);
  }
  return reply;
}

// Matches the last part of a D-Bus error name. For "net.reactivated.Fprint.Error.NoEnrolledPrints"
// (45 characters) and ".NoEnrolledPrints" (17), the comparison starts at 28. An empty name is
// shorter than the suffix and gives false, so local failures take the callers' general branch.
bool ends_with(const std::string& text, const char* suffix) {
  const std::string tail(suffix);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct Reader {
  std::string device_path;
};

// The default reader, if the current user has a finger enrolled on it.
std::expected<Reader, PlatformOutcome> find_reader(GDBusConnection* connection) {
  Reply device = call(connection, kManagerPath, kManager, "GetDefaultDevice", nullptr, "(o)");
  if (!device.ok()) return std::unexpected(refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kNoReader));
  const gchar* path = nullptr;
  // "&o" borrows the text from the reply; Reader copies it, so the path stays valid once `device`
  // is gone.
  g_variant_get(device.value.get(), "(&o)", &path);
  Reader reader{path};
  // An empty name is the calling user.
  Reply fingers =
      call(connection, reader.device_path.c_str(), kDevice, "ListEnrolledFingers", g_variant_new("(s)", ""), "(as)");
  if (!fingers.ok()) {
    if (ends_with(fingers.error_name, ".NoEnrolledPrints"))
      return std::unexpected(refused(LA_ERROR_BIOMETRY_NOT_ENROLLED, kNotEnrolled));
    return std::unexpected(refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kNoReader));
  }
  GVariant* names = g_variant_get_child_value(fingers.value.get(), 0);
  const gsize count = g_variant_n_children(names);
  g_variant_unref(names);
  // Having no finger can arrive as the NoEnrolledPrints error or as an empty list; both end in the
  // same code.
  if (count == 0) return std::unexpected(refused(LA_ERROR_BIOMETRY_NOT_ENROLLED, kNotEnrolled));
  return reader;
}

// Holds the latest status signal. `done` stays false while the reader still expects another try,
// and `result` is judged only once it is true.
struct Verification {
  std::string result;
  bool done = false;
};

void on_verify_status(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  auto* verification = static_cast<Verification*>(data);
  const gchar* result = nullptr;
  // GVariant writes a "b" as a gboolean, which is an int, so a C++ bool here would be overrun.
  gboolean done = FALSE;
  g_variant_get(parameters, "(&sb)", &result, &done);
  // The text is borrowed from `parameters`, so it is copied before the handler returns.
  verification->result = result;
  verification->done = done != FALSE;
}

// Maps a final status to an outcome. A status not named here still fails, with
// LA_ERROR_AUTHENTICATION_FAILED (-1) and the reader-failed text, so an unfamiliar word can't pass
// as a match.
PlatformOutcome outcome_of(const std::string& result) {
  if (result == "verify-match") return {true, 0, {}};
  if (result == "verify-no-match") return refused(LA_ERROR_AUTHENTICATION_FAILED, kNoMatch);
  if (result == "verify-disconnected") return refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kReaderFailed);
  return refused(LA_ERROR_AUTHENTICATION_FAILED, kReaderFailed);
}

// Does no work itself: the timer firing is what makes the blocking iteration return, and
// G_SOURCE_CONTINUE keeps it firing.
gboolean keep_watching(gpointer) { return G_SOURCE_CONTINUE; }

bool invalidated(ContextState& state) {
  std::lock_guard lock(state.mutex);
  return state.invalidated;
}

// Waits on this thread's context for the reader's last word, a cancel, an invalidation, the
// deadline or a stop. The signal and the watch timer both dispatch here.
PlatformOutcome await_result(GMainContext* context, Verification& verification, ContextState& state,
                             const FingerprintPrompt& prompt, std::chrono::steady_clock::time_point deadline,
                             const std::stop_token& stop) {
  GSource* watch = g_timeout_source_new(kWatchIntervalMs);
  g_source_set_callback(watch, &keep_watching, nullptr, nullptr);
  g_source_attach(watch, context);
  PlatformOutcome outcome;
  while (true) {
    // Checked before the others, so a scan that has already finished keeps its result even if a
    // cancel or the deadline came in the same round.
    if (verification.done) {
      outcome = outcome_of(verification.result);
      break;
    }
    if (prompt.cancelled()) {
      outcome = refused(LA_ERROR_USER_CANCEL, kCancelled);
      break;
    }
    if (invalidated(state)) {
      outcome = refused(LA_ERROR_INVALID_CONTEXT, kInvalidated);
      break;
    }
    if (stop.stop_requested()) {
      outcome = refused(LA_ERROR_SYSTEM_CANCEL, kStopped);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome = refused(LA_ERROR_USER_CANCEL, kTimedOut);
      break;
    }
    // Sleeps until a source is ready. Cancel, invalidation and stop are set elsewhere and don't
    // wake this context, so the 100 ms timer bounds how late they are noticed.
    g_main_context_iteration(context, TRUE);
  }
  // Detaches the timer from the context; the unref after it drops the reference that
  // g_timeout_source_new returned.
  g_source_destroy(watch);
  g_source_unref(watch);
  return outcome;
}

PlatformOutcome run_verification(GMainContext* context, const std::shared_ptr<ContextState>& state,
                                 const std::string& reason, const std::optional<std::string>& cancel_title,
                                 std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  auto connection = open_system_bus();
  if (!connection) return refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kNoReader);
  GDBusConnection* bus = connection->get();
  auto reader = find_reader(bus);
  if (!reader) return reader.error();
  const char* path = reader->device_path.c_str();
  // The returns up to this point need no Release, since nothing is claimed yet. After a successful
  // claim the code runs on to the cleanup at the end.
  Reply claim = call(bus, path, kDevice, "Claim", g_variant_new("(s)", ""), nullptr);
  if (!claim.ok()) {
    if (ends_with(claim.error_name, ".AlreadyInUse")) return refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kReaderBusy);
    return refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kReaderFailed);
  }
  Verification verification;
  // Subscribed before VerifyStart so that an early status isn't lost. The handler gets a pointer
  // to a local, which must therefore outlive the subscription and its queued signals.
  const guint subscription =
      g_dbus_connection_signal_subscribe(bus, kService, kDevice, "VerifyStatus", path, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &on_verify_status, &verification, nullptr);
  PlatformOutcome outcome;
  if (Reply start = call(bus, path, kDevice, "VerifyStart", g_variant_new("(s)", "any"), nullptr); !start.ok()) {
    outcome = refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kReaderFailed);
  } else {
    // Created only once the scan has started, so a failed start shows no window. It closes at the
    // end of this block, after VerifyStop.
    FingerprintPrompt prompt(reason, cancel_title);
    outcome = await_result(context, verification, *state, prompt, deadline, stop);
    call(bus, path, kDevice, "VerifyStop", nullptr, nullptr);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  // Results of the cleanup calls are ignored, so a failure here can't replace the outcome already
  // decided.
  call(bus, path, kDevice, "Release", nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  // A signal already queued for this context must not run after `verification` is gone.
  while (g_main_context_iteration(context, FALSE)) {
  }
  return outcome;
}

}  // namespace

// Makes no claim, so a reader held by another program still counts as available; the conflict
// shows up when a verification tries to claim it.
PlatformOutcome fingerprint_availability() {
  auto connection = open_system_bus();
  if (!connection) return refused(LA_ERROR_BIOMETRY_NOT_AVAILABLE, kNoReader);
  auto reader = find_reader(connection->get());
  g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
  if (!reader) return reader.error();
  return {true, 0, {}};
}

// Doesn't use find_reader, which turns a missing finger into an error. Here a reader without
// fingers gives reader = true and an empty list, and so does a failed listing.
FingerprintEnrolment fingerprint_enrolment() {
  FingerprintEnrolment enrolment;
  auto connection = open_system_bus();
  if (!connection) return enrolment;
  Reply device = call(connection->get(), kManagerPath, kManager, "GetDefaultDevice", nullptr, "(o)");
  if (device.ok()) {
    enrolment.reader = true;
    const gchar* path = nullptr;
    g_variant_get(device.value.get(), "(&o)", &path);
    Reply fingers = call(connection->get(), path, kDevice, "ListEnrolledFingers", g_variant_new("(s)", ""), "(as)");
    if (fingers.ok()) {
      GVariant* names = g_variant_get_child_value(fingers.value.get(), 0);
      for (gsize i = 0; i < g_variant_n_children(names); ++i) {
        const gchar* name = nullptr;
        g_variant_get_child(names, i, "&s", &name);
        // The name is borrowed from `names`, so the copy has to be made before the unref below.
        enrolment.fingers.emplace_back(name);
      }
      g_variant_unref(names);
    }
  }
  g_dbus_connection_close_sync(connection->get(), nullptr, nullptr);
  return enrolment;
}

PlatformOutcome verify_fingerprint(const std::shared_ptr<ContextState>& state,
                                   std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::string reason;
  std::optional<std::string> cancel_title;
  {
    // Held just for the checks and copies. Keeping it through the scan would block other threads
    // from the state, and invalidated() locks the same mutex.
    std::lock_guard lock(state->mutex);
    if (state->invalidated) return refused(LA_ERROR_INVALID_CONTEXT, kInvalidated);
    if (state->interaction_not_allowed) return refused(LA_ERROR_NOT_INTERACTIVE, kNotInteractive);
    reason = state->localized_reason;
    cancel_title = state->cancel_title;
  }
  // The connection made below delivers its signals to the context current on this thread.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // The early returns sit inside run_verification, so each of them still passes the pop and unref
  // below.
  PlatformOutcome outcome = run_verification(context, state, reason, cancel_title, deadline, stop);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace local_authentication
