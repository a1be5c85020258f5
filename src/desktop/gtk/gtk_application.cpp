// The GTK 3 + WebKit2GTK implementation of the application: windows with their web views, the
// page bridge (script messages with a reply), events to pages, custom URI schemes, menus, the
// status item and posting to the main thread.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <unistd.h>

#include "desktop/api/builder.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "desktop/api/page_message.hpp"
#include "platform/locale/desktop_locale.hpp"
#include "platform/log/log.hpp"
#include "platform/process/free_memory.hpp"
#include "platform/process/quit_signals.hpp"
#include "desktop/gtk/gtk_menu.hpp"

namespace talvorin::desktop::gtk {
namespace {

// The name joins three places: the handler registration and the detailed signal in
// create_window(), and messageHandlers.talvorin inside kBridgeScript. The script spells it out by
// hand, so a change here needs the same change there or invoke() finds no handler.
constexpr const char* kBridgeHandler = "talvorin";
// Key under which create_window() stores the window's label on its web view; on_custom_scheme()
// reads it back to tell which window a request came from.
constexpr const char* kLabelKey = "talvorin-window-label";
// The windows' icon among the embedded assets (src/desktop/context).
constexpr const char* kIconAsset = "/app-icon.svg";

// The toolkit draws an open select's list and the window's menus itself, in the theme's colours
// (a blue highlight in the dark one). They take the page's palette instead, as its own menus draw
// it (ui/styles.css: surface-1 behind, text-1, a border, surface-3 on the row under the pointer).
struct MenuPalette {
  const char* surface;
  const char* text;
  const char* border;
  const char* selected;
};
constexpr MenuPalette kLightMenus{"#FFFFFF", "#1C2024", "#D6D4CC", "#E5E4DD"};
constexpr MenuPalette kDarkMenus{"#1A1E21", "#E8EAEB", "#353C41", "#2C3237"};

// Fills the placeholders of a style sheet with one palette and loads it for the whole screen, so
// the colours apply to every window of the process and not just the one whose handle asked.
void apply_menu_palette(bool dark) {
  // Made on the first call that finds a screen and then reused. Later calls reload this same
  // provider, which replaces its old rules; adding a new one for each theme change would pile up
  // style sheets on the screen.
  static GtkCssProvider* provider = nullptr;
  GdkScreen* screen = gdk_screen_get_default();
  if (screen == nullptr) return;
  if (provider == nullptr) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const MenuPalette& p = dark ? kDarkMenus : kLightMenus;
  // A select's list is a tree view in a window of its own, its selection following the pointer; the
  // file chooser's lists take the same colours, as the rest of the window does.
  std::string css = R"(
treeview.view, menu, .menu, .context-menu { background-color: SURFACE; color: TEXT; }
menu, .menu, .context-menu { border: 1px solid BORDER; }
treeview.view:selected, treeview.view:selected:focus, menu menuitem:hover, .menu menuitem:hover {
  background-color: SELECTED; color: TEXT; }
menu menuitem:disabled, .menu menuitem:disabled { color: alpha(TEXT, 0.5); }
)";
  // Placeholders are upper case and the search is case-sensitive, so SELECTED never touches the
  // ":selected" selectors, nor BORDER the "border" property. In the dark palette "color: TEXT"
  // becomes "color: #E8EAEB". The search resumes where the colour was written, and as no colour
  // contains a placeholder the loop ends.
  for (auto [name, colour] :
       {std::pair{"SURFACE", p.surface}, {"TEXT", p.text}, {"BORDER", p.border}, {"SELECTED", p.selected}}) {
    const std::string_view key = name;
    for (auto at = css.find(key); at != std::string::npos; at = css.find(key, at)) css.replace(at, key.size(), colour);
  }
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
}

// Defines the page's side of the bridge before any page script runs. Read-only, so page code
// cannot replace it.
constexpr const char* kBridgeScript = R"js((() => {
  if (window.__TALVORIN_INTERNALS__) return;
  const handler = window.webkit.messageHandlers.talvorin;
  const listeners = new Map();
  const internals = Object.freeze({
    invoke(cmd, args) {
      return handler.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then((text) => {
        const reply = JSON.parse(text);
        if (reply && reply.ok === true) return reply.value;
        throw reply ? reply.error : 'The command ended without a reply.';
      });
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event)?.delete(callback);
    },
    emit(event, payload) {
      for (const callback of [...(listeners.get(event) ?? [])]) {
        try { callback({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, '__TALVORIN_INTERNALS__', { value: internals, writable: false, configurable: false });
})();
)js";

std::string json_for_script(const nlohmann::ordered_json& value) {
  // JSON is a JavaScript expression; escaping keeps "</script>"-like text and separators inert.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

class GtkApp;

// The user data behind a window's signal handlers: static callbacks get back to the application
// and to the window's label through it. It holds the label and not the handle, so each callback
// looks the window up again and notices when it has gone.
struct ViewRecord {
  GtkApp* app = nullptr;
  std::string label;
};

// The JavaScript contexts WebKit hands this process (script messages, results of scripts run in a
// page). WebKit drops its shared context after ten idle seconds and makes a new one on the next use;
// each one seen is kept for the process's life (never given back, not even at exit), so no JavaScript
// engine is torn down under a running loop. Main thread only.
class JscContexts {
 public:
  // Takes one reference per context, the first time its address is seen. Because that reference is
  // never dropped, the address cannot be reused by a later context, which is what makes comparing
  // plain pointers valid.
  void hold(JSCContext* context) {
    if (context != nullptr && held_.insert(context).second) g_object_ref(context);
  }

 private:
  std::set<JSCContext*> held_;
};

// Wraps one toolkit window and its web view. Callers may keep the shared handle after the window
// is destroyed: on_destroy() sets the flag, and from then on the methods that check alive() return
// an error instead of touching dead widgets. The flag is a plain bool and the calls go straight to
// GTK, so use it on the main thread.
class GtkWindowHandle : public api::Window {
 public:
  GtkWindowHandle(std::string label, GtkWindow* window, WebKitWebView* view, GtkWidget* header,
                  std::shared_ptr<JscContexts> contexts)
      : label_(std::move(label)), window_(window), view_(view), header_(header), contexts_(std::move(contexts)) {}
  const std::string& label() const override { return label_; }
  api::Outcome show() override {
    if (!alive()) return gone();
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  }
  api::Outcome hide() override {
    if (!alive()) return gone();
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  api::Outcome minimise() override {
    if (!alive()) return gone();
    gtk_window_iconify(window_);
    return {};
  }
  api::Outcome unminimise() override {
    if (!alive()) return gone();
    gtk_window_deiconify(window_);
    return {};
  }
  api::Outcome set_focus() override {
    if (!alive()) return gone();
    // Presenting raises the window; the focus is then put on the web view so that key presses
    // reach the page and not a title bar button.
    gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }
  api::Outcome request_close() override {
    if (!alive()) return gone();
    // Goes the same way as the user's close button: GTK raises delete-event, on_delete() asks the
    // window hook, and the hook may keep the window open. Success here therefore means the close
    // was asked for, not that it happened.
    gtk_window_close(window_);
    return {};
  }
  Result<bool> is_visible() const override {
    if (!alive()) return gone();
    return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
  }
  Result<bool> is_focused() const override {
    if (!alive()) return gone();
    return gtk_window_is_active(window_) != FALSE;
  }
  Result<bool> is_minimised() const override {
    if (!alive()) return gone();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // There is no GDK window until the widget is realised, so a window that has not been shown yet
    // counts as not minimised rather than as an error.
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_fullscreen() const override {
    if (!alive()) return gone();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  Result<bool> is_decorated() const override {
    if (!alive()) return gone();
    return gtk_window_get_decorated(window_) != FALSE;
  }
  api::Outcome set_decorations(bool decorated) override {
    if (!alive()) return gone();
    gtk_window_set_decorated(window_, decorated ? TRUE : FALSE);
    return {};
  }
  api::Outcome set_overlay_title_bar() override {
    if (!alive()) return gone();
    // The header bar was already built in create_window(), since GTK wants a title bar set before
    // the window is realised. This just makes it visible; for a window defined without one it does
    // nothing and still succeeds.
    if (header_ != nullptr) gtk_widget_show(header_);
    return {};
  }
  // Dark when either sign is present: the toolkit's prefer-dark setting, or a theme whose name
  // ends in "-dark", such as "Adwaita-dark". No settings object, meaning no default screen, gives
  // an empty result so the caller can tell "unknown" from "light".
  std::optional<bool> dark_theme() const override {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return std::nullopt;
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    bool dark = prefer_dark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
    g_free(theme);
    return dark;
  }
  // An empty value means "follow the desktop". With a light desktop, a first call with true stores
  // false as the desktop's choice and sets the preference to true; a later call with no value
  // falls back to the stored false. The menu palette is changed in the same step so that both
  // agree.
  api::Outcome set_dark_theme(std::optional<bool> dark) override {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return std::unexpected(WorkspaceError::internal("no toolkit settings"));
    // The desktop's own choice, kept to go back to when the page follows the system again.
    if (!desktop_prefers_dark_) {
      // Read before the first write below: once this method has set the property, reading it would
      // give the page's choice and no longer the desktop's.
      gboolean prefer = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer, nullptr);
      desktop_prefers_dark_ = prefer != FALSE;
    }
    const bool shown_dark = dark.value_or(*desktop_prefers_dark_);
    g_object_set(settings, "gtk-application-prefer-dark-theme", shown_dark ? TRUE : FALSE, nullptr);
    apply_menu_palette(shown_dark);
    return {};
  }
  // Starts the script and returns at once, so success means it was handed over, not that it ran
  // without error. The heap-allocated shared pointer is the callback's user data; it keeps the
  // context set alive even if this handle is released before the result arrives.
  api::Outcome evaluate_script(std::string_view script) override {
    if (!alive()) return gone();
    // The result is taken, so the context it arrives in is one this process keeps.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkWindowHandle::on_evaluated, new std::shared_ptr(contexts_));
    return {};
  }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Called by on_destroy() just before the handle leaves the window map. There is no way back: a
  // destroyed window's handle stays dead.
  void mark_destroyed() { destroyed_ = true; }

 private:
  bool alive() const { return !destroyed_; }
  static std::unexpected<WorkspaceError> gone() {
    return std::unexpected(WorkspaceError::internal("the window is gone"));
  }
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the pointer allocated in evaluate_script(), so it is freed on each
    // path out of here, failed scripts included.
    std::unique_ptr<std::shared_ptr<JscContexts>> contexts(static_cast<std::shared_ptr<JscContexts>*>(data));
    GError* error = nullptr;
    // The value itself is not used and a script error is dropped without a log entry. Finishing
    // the call is still needed to get at the context, which hold() then keeps.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
      (*contexts)->hold(jsc_value_get_context(value));
      g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
  }
  std::string label_;
  GtkWindow* window_;
  WebKitWebView* view_;
  GtkWidget* header_;
  bool destroyed_ = false;
  // Empty until the first set_dark_theme() call, then fixed for the life of the handle.
  std::optional<bool> desktop_prefers_dark_;  // the toolkit setting before the page first chose
  std::shared_ptr<JscContexts> contexts_;
};

// A reply this large (a caseload's session list) hands its memory back once the page has it.
constexpr std::size_t kLargeReplyBytes = 4 * 1024 * 1024;

// Answers one script message; the reply object lives on the main thread.
class ScriptReplyResolver : public api::Resolver {
 public:
  // Takes its own references to the reply and the context, because WebKit's are good only for the
  // duration of the signal handler while the answer may come much later and from another thread.
  ScriptReplyResolver(api::AppHandle& app, WebKitScriptMessageReply* reply, JSCContext* context)
      : app_(app), reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  // A command that drops its resolver without answering still gets a reply, so the page's promise
  // is rejected instead of waiting forever. After a normal answer send() has already taken both
  // pointers, and release() finds null and returns.
  ~ScriptReplyResolver() override {
    if (!answered_.exchange(true)) {
      send(api::answer_text(false, "The command ended without a reply."));
    } else {
      release();
    }
  }
  void resolve(nlohmann::ordered_json value) override {
    // The exchange lets exactly one caller through, even when two threads answer at once; later
    // answers are ignored. It also means that send() runs at most once and needs no lock around
    // the two pointers.
    if (answered_.exchange(true)) return;
    send(api::answer_text(true, std::move(value)));
  }
  // For results already written as JSON text: they are passed on as they are and skip the round
  // through a JSON value that resolve() makes.
  void resolve_text(std::string json) override {
    if (answered_.exchange(true)) return;
    send(api::answer_text(std::move(json)));
  }
  void reject(nlohmann::ordered_json error) override {
    if (answered_.exchange(true)) return;
    send(api::answer_text(false, std::move(error)));
  }

 private:
  void send(std::string text) {
    // The references leave the object here and travel as raw pointers. From this point either the
    // posted task or the refused branch below drops them, and the destructor must find null.
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    // The answer crosses to the page as its JSON text, parsed there once: built as a value here, it
    // would be parsed on this thread and then copied object by object into the page's process.
    bool posted = app_.try_post_to_main([reply, context, text = std::move(text)]() mutable {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      // The size is taken before the text is emptied. Swapping with an empty string really frees
      // the buffer, which clear() would not, so a reply of several megabytes is not held twice
      // while WebKit sends it.
      const bool large = text.size() >= kLargeReplyBytes;
      std::string().swap(text);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      // The reply's text and the records it was written from are free now, in a worker's arena.
      if (large) platform::process::return_free_memory();
    });
    if (!posted) {
      // The loop is gone; the page is gone with it.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  }
  void release() {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    // The references are dropped in a posted task because the last owner of the resolver may be a
    // worker thread, while these objects belong to the main thread.
    app_.post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  api::AppHandle& app_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

// Answers one custom-scheme request at most once. respond(), fail() and the destructor all go
// through take(), which hands the request pointer to the first caller and null to the rest.
// Whoever gets it owns the reference and passes it on to a main-thread task.
class SchemeReplyResponder : public api::SchemeResponder {
 public:
  SchemeReplyResponder(api::AppHandle& app, WebKitURISchemeRequest* request)
      : app_(app), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  // A handler that drops the responder without answering ends the request with an error, so the
  // page's load does not hang. After an answer take() gives null and this does nothing.
  ~SchemeReplyResponder() override { fail("The request ended without an answer."); }
  void respond(api::SchemeResponse response) override {
    auto* request = take();
    if (request == nullptr) return;
    // std::function needs a copyable callable, so the response is moved into a shared object; a
    // copy of the task then copies a pointer and not the whole body.
    auto shared = std::make_shared<api::SchemeResponse>(std::move(response));
    post(request, [request, shared] {
      // g_bytes_new copies the body, so the stream stays valid after the shared response is
      // released, while WebKit may still be reading from it.
      GBytes* bytes = g_bytes_new(shared->body.data(), shared->body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      WebKitURISchemeResponse* answer =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(shared->body.size()));
      webkit_uri_scheme_response_set_status(answer, static_cast<guint>(shared->status), nullptr);
      // The header list replaces the content type, so the type goes into it.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : shared->headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (!shared->content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", shared->content_type.c_str());
      // The response takes ownership of the header object, which is why it is missing from the
      // releases below.
      webkit_uri_scheme_response_set_http_headers(answer, headers);
      webkit_uri_scheme_request_finish_with_response(request, answer);
      g_object_unref(answer);
      g_object_unref(stream);
      g_bytes_unref(bytes);
      g_object_unref(request);
    });
  }
  void fail(std::string message) override {
    auto* request = take();
    if (request == nullptr) return;
    post(request, [request, message] {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_object_unref(request);
    });
  }

 private:
  // The lock makes the hand-over atomic between threads, for instance a worker answering while
  // another thread lets go of the responder.
  WebKitURISchemeRequest* take() {
    std::lock_guard lock(mutex_);
    return std::exchange(request_, nullptr);
  }
  void post(WebKitURISchemeRequest* request, std::function<void()> task) {
    // The tasks release the request themselves once they have run. When the main thread takes no
    // more work the task never runs, so the reference is dropped here instead.
    if (!app_.try_post_to_main(std::move(task))) g_object_unref(request);
  }
  api::AppHandle& app_;
  std::mutex mutex_;
  WebKitURISchemeRequest* request_;
};

class GtkStatusItemHandle : public api::StatusItem {
 public:
  GtkStatusItemHandle(std::string id, AppIndicator* indicator) : id_(std::move(id)), indicator_(indicator) {
    // The handler holds a plain pointer to this object, so the object has to live as long as the
    // indicator can send the signal. GtkApp keeps it in status_items_ for that.
    g_signal_connect(indicator_, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<GtkStatusItemHandle*>(self)->hosted_ = connected != FALSE;
                     }),
                     this);
  }
  const std::string& id() const override { return id_; }
  api::Outcome set_title(const std::string& title) override {
    // The last argument is not displayed as such: it is a guide for the widest label to expect,
    // from which a panel can reserve room so its neighbours do not shift as the text changes.
    app_indicator_set_label(indicator_, title.c_str(), "\u25CF Recording 00:00:00");
    return {};
  }
  bool shown_by_host() const override { return hosted_; }

 private:
  std::string id_;
  AppIndicator* indicator_;
  // False until the indicator first reports a connection, so shown_by_host() says no straight
  // after creation even when a host is about to show the item.
  bool hosted_ = false;
};

// Shows the native file chooser on the main thread and reports through a callback. The dialog
// spins its own loop until the user is done, so signals and posted tasks go on running underneath
// it, and the task that opened it returns only after the answer is given.
class GtkFileDialogs : public api::FileDialogs {
 public:
  explicit GtkFileDialogs(api::AppHandle& app) : app_(app) {}
  void choose(api::FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override {
    bool posted = app_.try_post_to_main([this, options = std::move(options), done] {
      // Looked up inside the task because the window map belongs to the main thread. The cast
      // holds because create_window() puts nothing but GtkWindowHandle objects in that map. With
      // no main window the dialog simply has no parent.
      auto main = app_.window("main");
      GtkWindow* parent = main ? static_cast<GtkWindowHandle*>(main.get())->gtk_window() : nullptr;
      GtkFileChooserAction action = options.folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                    : options.save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* dialog =
          gtk_file_chooser_native_new(options.title.c_str(), parent, action, options.save ? "_Save" : nullptr, nullptr);
      for (const api::FileFilter& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      }
      if (options.save) {
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), options.confirm_overwrite);
        // A save starts in the documents folder (else home), never in the program's working folder.
        const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        const char* start =
            documents != nullptr && g_file_test(documents, G_FILE_TEST_IS_DIR) ? documents : g_get_home_dir();
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start);
        if (!options.suggested_name.empty())
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.suggested_name.c_str());
      }
      // Stays empty when the user cancels, and also when the chosen item has no local path, for
      // which the chooser returns null. Callers see both as "nothing chosen".
      std::optional<std::string> chosen;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (path != nullptr) chosen = path;
        g_free(path);
      }
      g_object_unref(dialog);
      done(std::move(chosen));
    });
    // When the loop takes no work the callback still gets its one call, but on the caller's thread
    // and before choose() returns. This is why the task captures a copy of done instead of moving
    // it.
    if (!posted) done(std::nullopt);
  }

 private:
  api::AppHandle& app_;
};

// Owns the windows, the web context and the main loop. Builder::build() constructs it and calls
// prepare(); run() then accepts posted work, and on_ready() creates menu and windows on the first
// turns of the loop. Other threads reach it through the post functions, the emit functions and
// has_window(), which are guarded by locks; the window map itself is for the main thread.
class GtkApp : public api::AppHandle, public api::Application {
 public:
  GtkApp(api::AppContext context, api::Hooks hooks, std::shared_ptr<api::ManagedState> state,
         std::vector<api::SchemeRegistration> schemes, bool automation, std::filesystem::path website_data,
         std::string single_instance)
      : context_(std::move(context)),
        hooks_(std::move(hooks)),
        state_(std::move(state)),
        schemes_(std::move(schemes)),
        automation_(automation),
        website_data_(std::move(website_data)),
        single_instance_(std::move(single_instance)) {}

  ~GtkApp() override {
    if (bus_name_id_ != 0) g_bus_unown_name(bus_name_id_);
    if (accel_group_ != nullptr) g_object_unref(accel_group_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }

  // Sets up everything the windows share, and must finish before any of them exists, since
  // create_window() uses the web context and the accelerator group. It needs an initialised
  // toolkit. Nothing may be posted from here: work is refused until run() opens the queue.
  void prepare() {
    main_thread_ = std::this_thread::get_id();
    accel_group_ = gtk_accel_group_new();
    state_->manage<api::FileDialogs>(std::make_shared<GtkFileDialogs>(*this));
    web_context_ = new_web_context();
    // The desktop tells the page its locale for dates: the page reads it as navigator.language and
    // formats every date with it. Set before the web process starts.
    const std::string date_locale = ::talvorin::platform::locale::date_locale_tag();
    const char* const languages[] = {date_locale.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(web_context_, languages);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Our own schemes count as secure origins so the page has WebCrypto.
    webkit_web_context_register_uri_scheme(web_context_, context_.app_scheme.c_str(), &GtkApp::on_app_scheme, this,
                                           nullptr);
    // Registering a scheme only says who serves it. WebKit treats its security standing
    // separately, so each scheme also needs the two calls on the security manager.
    webkit_security_manager_register_uri_scheme_as_secure(security, context_.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, context_.app_scheme.c_str());
    // The address of each vector element becomes WebKit's callback data and the key in
    // scheme_owner_. schemes_ must therefore not grow, shrink or be reassigned after this loop, as
    // moved elements would leave those pointers dangling.
    for (auto& scheme : schemes_) {
      webkit_web_context_register_uri_scheme(web_context_, scheme.name.c_str(), &GtkApp::on_custom_scheme, &scheme,
                                             nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
    }
    for (auto& scheme : schemes_) scheme_owner_[&scheme] = this;
    set_default_icon();
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(&GtkApp::on_automation_started), this);
    }
  }

  // AppHandle
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    (void)try_emit_to(label, event, payload);
  }
  // Reads the locked set of labels and not the window map, so it can be called from any thread.
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(std::string(label)) != 0;
  }
  // False means there is no such window or no more work is taken; true means the event was queued,
  // not that the page received it.
  bool try_emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(labels_mutex_);
      if (!labels_.count(std::string(label))) return false;
    }
    // The payload is turned into text on the calling thread, so the caller may change or drop it
    // as soon as this returns, and the main thread is spared the work.
    std::string script = event_script(event, payload);
    return try_post_to_main([this, label = std::string(label), script] {
      // Looked up again because the window may have been destroyed between the check above and
      // this task; the event is then dropped quietly.
      if (auto w = window(label)) (void)w->evaluate_script(script);
    });
  }
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::string script = event_script(event, payload);
    post_to_main([this, script] {
      for (auto& [_, w] : windows_) (void)w->evaluate_script(script);
    });
  }
  // Work that can no longer run is dropped without a word. Callers whose captures need cleaning
  // up, such as raw references, use try_post_to_main() and look at its result.
  void post_to_main(std::function<void()> task) override { (void)post(G_PRIORITY_DEFAULT, std::move(task)); }
  bool try_post_to_main(std::function<void()> task) override { return post(G_PRIORITY_DEFAULT, std::move(task)); }
  // For work that can wait: GLib runs lower numbers first, so at idle priority this comes after
  // input events, redraws and tasks posted at default priority.
  bool try_post_to_main_idle(std::function<void()> task) override {
    return post(G_PRIORITY_DEFAULT_IDLE, std::move(task));
  }
  // The delay is a minimum, as the task still waits its turn in the loop. Zero or a negative delay
  // makes it an ordinary posted task, and a task whose time has not come when the loop ends is
  // dropped.
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    (void)post(G_PRIORITY_DEFAULT, std::move(task), delay);
  }
  // Ends the loop without asking anyone, so the hooks cannot prevent it. request_exit() is the way
  // that lets them object. The status is stored first because run() returns it once the loop has
  // stopped.
  void exit(int status) override {
    exit_status_.store(status);
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }
  void request_exit(int status) override {
    // Posted so the hook runs on the main thread whoever asks, and never inside the signal handler
    // or menu callback that asked. If the hook sets prevent_exit the loop simply goes on, and a
    // later request asks again.
    post_to_main([this, status] {
      api::RunEvent event{api::RunEventKind::ExitRequested, status, false};
      if (hooks_.run_event) hooks_.run_event(*this, event);
      if (!event.prevent_exit) exit(status);
    });
  }
  // No lock: the map is changed and read on the main thread, so call this there. Null means the
  // window was never made or has been destroyed.
  std::shared_ptr<api::Window> window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<api::Menu> app_menu() override { return app_menu_; }
  Result<std::shared_ptr<api::Menu>> build_menu(const std::vector<api::MenuEntry>& entries) override {
    // Built for the status area, whose exported menus cannot hold key bindings.
    return std::make_shared<gtk::GtkMenuTree>(entries, nullptr, menu_callbacks());
  }
  Result<std::shared_ptr<api::StatusItem>> create_status_item(const api::StatusItemSpec& spec) override {
    // The indicator needs the GTK widget behind the menu, which just our own menu class offers. A
    // null menu or another implementation fails the cast and is reported as an error.
    auto* tree = dynamic_cast<gtk::GtkMenuTree*>(spec.menu.get());
    if (tree == nullptr) {
      return std::unexpected(WorkspaceError::internal("the status item needs a menu built by this application"));
    }
    if (!status_area_host_running())
      return std::unexpected(WorkspaceError::not_found("no status area host is running on this desktop"));
    // TRY passes a failure straight back to the caller, so no indicator is created without its
    // picture.
    const std::string icon_dir = TRY(write_icon(spec));
    // The indicator is given an icon name and a folder to find it in, not pixels. The name is the
    // item's id, which must match the file that write_icon() puts there: for the id "rec", the
    // file "rec.png".
    AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), spec.id.c_str(),
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    if (indicator == nullptr) return std::unexpected(WorkspaceError::internal("the status area refused the item"));
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(tree->widget()));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // Keeps the menu tree alive behind the widget the indicator now shows, even if the caller lets
    // go of the spec.
    status_menu_ = spec.menu;
    auto item = std::make_shared<GtkStatusItemHandle>(spec.id, indicator);
    status_items_[spec.id] = item;
    return item;
  }
  std::shared_ptr<api::StatusItem> status_item(std::string_view id) override {
    auto it = status_items_.find(std::string(id));
    return it == status_items_.end() ? nullptr : it->second;
  }
  api::ManagedState& state() override { return *state_; }

  // Application
  api::AppHandle& handle() override { return *this; }
  int run() override {
    if (!single_instance_.empty()) {
      // Asked before the loop, the signal handlers and the windows exist, so a second start ends
      // here with status 0 and none of the hooks is called.
      if (activate_running_instance(single_instance_)) {
        ::talvorin::platform::log::info("single instance: the running one was brought to the front");
        return 0;
      }
      // Reached when no running instance answered. The flag means that if another process holds
      // the name after all, this one does not wait in line for it; it keeps running without the
      // name.
      bus_name_id_ = g_bus_own_name(G_BUS_TYPE_SESSION, single_instance_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                    &GtkApp::on_bus_acquired, nullptr, nullptr, this, nullptr);
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    {
      std::lock_guard lock(posted_mutex_);
      // The gate opens just before the first work is posted. Until here post() refuses tasks, so a
      // request_exit() made earlier would be lost.
      accepting_ = true;
    }
    // A quit asked by the system goes through the same guard as the Quit item.
    for (int signal : {SIGTERM, SIGINT}) {
      // GLib delivers these signals from the main loop and not in signal context, so the callback
      // may take locks and allocate. It stays installed because the exit hook can refuse, and the
      // next signal has to be able to ask again.
      g_unix_signal_add(
          signal,
          +[](gpointer self) -> gboolean {
            static_cast<GtkApp*>(self)->request_exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    // One that came while the program was starting was held for now.
    if (::talvorin::platform::process::quit_signal_caught()) request_exit(0);
    // Windows and the setup hook come once the loop turns, as the framework's ready signal.
    post_to_main([this] { on_ready(); });
    g_main_loop_run(loop_);
    // A start from now on no longer waits for this one's answer: it is on its way out.
    if (bus_name_id_ != 0) g_bus_unown_name(std::exchange(bus_name_id_, 0));
    // The main thread takes no more work: what is still queued for it is dropped first, so
    // the exit steps never wait on work that would only run on this (now blocked) thread.
    drop_posted();
    // Hooks get this last event after the loop has ended: posting is refused by now, and
    // try_post_to_main() returns false, so final steps have to do their work directly.
    api::RunEvent exit_event{api::RunEventKind::Exit, exit_status_.load(), false};
    if (hooks_.run_event) hooks_.run_event(*this, exit_event);
    // The windows go with the process; tearing the web views down here only races their engine.
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    return exit_status_.load();
  }

 private:
  // Builds the call into the page's bridge. The event "tick" with the payload {"n":1} gives:
  // window.__TALVORIN_INTERNALS__ && window.__TALVORIN_INTERNALS__.emit("tick", {"n":1}); The part
  // before && makes the script do nothing in a page where the bridge is not defined yet, so such
  // an event is lost rather than an error.
  static std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
    return "window.__TALVORIN_INTERNALS__ && window.__TALVORIN_INTERNALS__.emit(" +
           json_for_script(nlohmann::ordered_json(std::string(event))) + ", " + json_for_script(payload) + ");";
  }

  // Work queued for the main thread, tracked until it runs so the end of the loop can drop
  // it: a dropped task's captures are released, and whoever waits on them hears of the end.
  struct Task {
    GtkApp* app;
    std::function<void()> run;
    // GLib's id for the pending source, needed by drop_posted() to remove it.
    guint source = 0;
  };

  bool post(int priority, std::function<void()> task, std::chrono::milliseconds delay = {}) {
    // Held until the task is in the set. The main thread may dispatch the source as soon as it is
    // added, but run_task() then waits for this lock, so it cannot erase and free the task before
    // source is written and the insert is done.
    std::lock_guard lock(posted_mutex_);
    if (!accepting_) return false;
    auto* queued = new Task{this, std::move(task)};
    // Ownership of the task passes to GLib, which calls free_task() when the source goes away,
    // whether it ran or was removed.
    queued->source = delay.count() > 0
                         ? g_timeout_add_full(priority, static_cast<guint>(delay.count()), run_task, queued, free_task)
                         : g_idle_add_full(priority, run_task, queued, free_task);
    posted_.insert(queued);
    return true;
  }

  static gboolean run_task(gpointer data) {
    auto* task = static_cast<Task*>(data);
    {
      std::lock_guard lock(task->app->posted_mutex_);
      // Taken out of the set before it runs, so drop_posted() never removes a source that has
      // already been dispatched. The lock is released first because the task may post more work,
      // which takes the same lock.
      task->app->posted_.erase(task);
    }
    task->run();
    // Tells GLib to remove the source, which calls free_task() and so releases the captures on the
    // main thread.
    return G_SOURCE_REMOVE;
  }

  static void free_task(gpointer data) { delete static_cast<Task*>(data); }

  void drop_posted() {
    std::set<Task*> pending;
    {
      std::lock_guard lock(posted_mutex_);
      // Closing the gate and emptying the set happen under one lock, so a post from another thread
      // either lands in the pending set or is refused; none slips in between.
      accepting_ = false;
      pending.swap(posted_);
    }
    // Done without the lock: freeing a task destroys its captures, and the destructor of a
    // captured resolver or responder tries to post its closing answer. That takes the same mutex
    // and would deadlock if it were still held here.
    for (Task* task : pending) g_source_remove(task->source);  // frees the task
  }

  // The windows' own icon, which a window list and the window switcher show: the mark the release
  // installs for its desktop entry, carried in the assets so that a run from the build tree, or a
  // desktop that does not match the window to its entry, shows it as well.
  void set_default_icon() {
    const api::Asset* asset = find_asset(kIconAsset);
    if (asset == nullptr) return;
    // The stream reads the asset's bytes in place, without a copy, which works because context_
    // keeps the assets for as long as the application lives.
    GInputStream* compressed =
        g_memory_input_stream_new_from_data(asset->gzip.data(), static_cast<gssize>(asset->gzip.size()), nullptr);
    GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* stream = g_converter_input_stream_new(compressed, G_CONVERTER(decompressor));
    GError* error = nullptr;
    // Decoded once at the largest size, keeping the aspect ratio, and scaled down from there for
    // the smaller ones, so the compressed stream is read a single time.
    GdkPixbuf* largest = gdk_pixbuf_new_from_stream_at_scale(stream, 256, 256, TRUE, nullptr, &error);
    g_object_unref(stream);
    g_object_unref(decompressor);
    g_object_unref(compressed);
    if (largest == nullptr) {
      // No image loader for it: the desktop falls back to the entry's icon, or a generic one.
      platform::log::warning("window icon not loaded code={}", error != nullptr ? error->code : 0);
      if (error != nullptr) g_error_free(error);
      return;
    }
    GList* icons = g_list_append(nullptr, largest);
    for (int size : {128, 64, 48, 32, 16}) {
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(largest, size, size, GDK_INTERP_BILINEAR));
    }
    // GTK takes its own references to the pictures, so the list and ours are released right after.
    // It applies to windows that set no icon themselves, which is the case for those made by
    // create_window().
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  // The web view keeps its storage (local storage holds the page's preferences) inside the
  // application's private folder; without one it keeps nothing on disk.
  WebKitWebContext* new_web_context() const {
    // An empty folder means an ephemeral context: local storage works while the program runs and
    // is gone afterwards.
    if (website_data_.empty()) return webkit_web_context_new_ephemeral();
    const std::string data = (website_data_ / "data").string();
    const std::string cache = (website_data_ / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
  }

  gtk::MenuCallbacks menu_callbacks() {
    // The first callback passes the chosen entry's id to the hook. The second, for quitting, goes
    // through request_exit(), so a hook can still prevent it.
    return gtk::MenuCallbacks{[this](const std::string& id) {
                                if (hooks_.menu_event) hooks_.menu_event(*this, id);
                              },
                              [this] { request_exit(0); }};
  }

  // Status items are shown by a watcher on the session bus; without one there is nowhere to show.
  static bool status_area_host_running() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    // A blocking call on the calling thread, limited to 2000 milliseconds. A timeout or a bus
    // error gives no reply and counts as "no host", so the caller gets an ordinary error.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  Result<std::string> write_icon(const api::StatusItemSpec& spec) {
    // Checked up front because the sizes are used for the picture's row length below, and a
    // picture with no pixels cannot be made.
    if (spec.icon.width <= 0 || spec.icon.height <= 0) {
      return std::unexpected(WorkspaceError::internal("the status icon is empty"));
    }
    std::error_code ec;
    // The process id in the folder name keeps two running processes from overwriting each other's
    // icon files.
    std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / ("talvorin-status-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(WorkspaceError::internal("the status icon could not be stored: " + ec.message()));
    // The pixels are RGBA with 8 bits per channel and no padding, so a row is width * 4 bytes: an
    // icon of 22 by 22 has rows of 88 bytes and needs 1936 in all. The picture refers to the
    // spec's memory without copying it, so it is saved and released before this returns.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(spec.icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon.width,
                                                 spec.icon.height, spec.icon.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    std::string file = (dir / (spec.id + ".png")).string();
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string message = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return std::unexpected(WorkspaceError::internal("the status icon could not be stored: " + message));
    }
    // Returns the folder, not the file, since the indicator searches it by icon name.
    return dir.string();
  }

  // The order matters: the menu comes first because create_window() puts it in the title bar, and
  // the setup hook comes last so that it finds the windows in place. A failing menu or setup hook
  // ends the program through fatal().
  void on_ready() {
    if (hooks_.menu) {
      auto entries = hooks_.menu(*this);
      if (!entries) return fatal(entries.error().code());
      // A single top-level submenu is the whole menu here: the title bar's menu button opens it.
      std::vector<api::MenuEntry> shown = *entries;
      // For example, entries holding one submenu "App" with "Settings" and "Quit" are shown as
      // those two items directly; with two top-level submenus the list is kept as it is.
      if (shown.size() == 1 && shown[0].kind == api::MenuEntryKind::Submenu) shown = shown[0].children;
      app_menu_ = std::make_shared<gtk::GtkMenuTree>(shown, accel_group_, menu_callbacks());
    }
    for (const api::WindowDefinition& definition : context_.windows) create_window(definition);
    if (hooks_.setup) {
      auto ok = hooks_.setup(*this);
      if (!ok) return fatal(ok.error().code());
    }
  }

  void fatal(WorkspaceErrorCode code) {
    platform::log::error("application setup failed code={}", code);
    // Only asks the loop to stop. The caller returns after it, and run() still goes through its
    // closing steps, the Exit event included, before it returns 1.
    exit(1);
  }

  // Builds one window with its title bar, page bridge and web view, connects the signals,
  // registers the handle and starts the page. The handle is registered before the load begins, so
  // the first page events and messages find their window.
  void create_window(const api::WindowDefinition& definition) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), definition.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), definition.width, definition.height);
    gtk_window_set_resizable(GTK_WINDOW(window), definition.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), definition.decorated ? TRUE : FALSE);
    if (definition.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_add_accel_group(GTK_WINDOW(window), accel_group_);

    GtkWidget* header = nullptr;
    if (definition.overlay_title_bar) {
      header = gtk_header_bar_new();
      gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
      gtk_header_bar_set_title(GTK_HEADER_BAR(header), definition.title.c_str());
      if (app_menu_ != nullptr) {
        GtkWidget* button = gtk_menu_button_new();
        gtk_button_set_image(GTK_BUTTON(button),
                             gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
        gtk_menu_button_set_popup(GTK_MENU_BUTTON(button), app_menu_->widget());
        // The button sits at the title bar's right end: the menu's right edge meets the button's, so
        // the menu opens inside the window instead of past its edge.
        gtk_widget_set_halign(app_menu_->widget(), GTK_ALIGN_END);
        gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
      }
      gtk_widget_show_all(header);
      gtk_window_set_titlebar(GTK_WINDOW(window), header);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Added before the view exists, so it is in place for the very first document. It goes to the
    // top frame alone: a nested frame gets no __TALVORIN_INTERNALS__ object.
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, nullptr);

    // One record serves all the handlers connected below, on the content manager, the view and the
    // window. The notify function given with the destroy connection deletes it, so no other
    // handler may free it.
    auto* record = new ViewRecord{this, definition.label};
    std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkApp::on_script_message), record);

    // Audio plays only when the clinician presses Play, but its window of audio is fetched first: on a
    // busy machine that outlasts the click's gesture, and the engine's default policy then refuses
    // the sound without a word. The page is our own, so its media may start without a fresh gesture.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // These properties can be set only while the view is being constructed, so they go into this
    // one call; setting them afterwards has no effect.
    WebKitWebView* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content,
                     "website-policies", policies, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    // The view holds its own references to the policies and the content manager, so the ones from
    // creating them are given back.
    g_object_unref(policies);
    g_object_unref(content);
    // The view owns this copy of the label and frees it with g_free when it is finalised.
    g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(definition.label.c_str()), g_free);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is a form-and-list interface without WebGL or 3D transforms: painting it on the CPU
    // without accelerated compositing saves the web process its GL context, its layer tiles and
    // their textures, two fifths of its idle memory under a software GL driver.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), record);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), record);
    g_signal_connect(view, "close", G_CALLBACK(&GtkApp::on_view_close), record);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete), record);
    g_signal_connect(window, "configure-event", G_CALLBACK(&GtkApp::on_configure), record);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkApp::on_window_state), record);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkApp::on_focus_in), record);
    g_signal_connect(window, "key-press-event", G_CALLBACK(&GtkApp::on_key_press), record);
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(&GtkApp::on_destroy), record,
        +[](gpointer data, GClosure*) { delete static_cast<ViewRecord*>(data); }, GConnectFlags(0));

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    auto handle = std::make_shared<GtkWindowHandle>(definition.label, GTK_WINDOW(window), view, header, contexts_);
    // The map serves the main thread and the label set serves the others. Both are updated here
    // and in on_destroy(), and have to stay in step or emit_to() would accept events for a window
    // that is gone.
    windows_[definition.label] = handle;
    {
      std::lock_guard lock(labels_mutex_);
      labels_.insert(definition.label);
    }
    // A window that starts hidden still loads its page, so it can be ready by the time it is
    // shown.
    if (definition.visible) gtk_widget_show(window);
    webkit_web_view_load_uri(view, definition.url.c_str());
  }

  // Calls the window hook and, if asked, hands back the event with the hook's changes. Without a
  // hook or a registered window out is left untouched, so the caller's initial value stands as the
  // answer.
  void window_event(ViewRecord* record, api::WindowEventKind kind, api::WindowEvent* out = nullptr) {
    auto w = window(record->label);
    if (!w || !hooks_.window_event) return;
    api::WindowEvent event{kind, false};
    hooks_.window_event(*this, *w, event);
    if (out != nullptr) *out = event;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    api::WindowEvent event{api::WindowEventKind::CloseRequested, false};
    record->app->window_event(record, api::WindowEventKind::CloseRequested, &event);
    // TRUE stops GTK from going on to destroy the window. With no hook, prevent_close stays false
    // and the window closes.
    return event.prevent_close ? TRUE : FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    // GTK sends this event for moves as well as size changes, so the hook can see Resized with the
    // size unchanged. FALSE lets GTK's own handling go on, which the layout depends on.
    record->app->window_event(record, api::WindowEventKind::Resized);
    return FALSE;
  }
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    // Going full screen or maximising is reported as a size change; other state changes, such as
    // gaining focus or being minimised, are left out here.
    if (state->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED))
      record->app->window_event(record, api::WindowEventKind::Resized);
    return FALSE;
  }
  // The object path of a bus name: its dots as slashes.
  static std::string object_path(std::string_view bus_name) {
    // "org.example.my-app" becomes "/org/example/my_app". Dashes are allowed in bus names but not
    // in object paths. The asking and the answering instance both use this function, so they
    // arrive at the same path.
    std::string path = "/" + std::string(bus_name);
    std::replace(path.begin(), path.end(), '.', '/');
    std::replace(path.begin(), path.end(), '-', '_');
    return path;
  }

  // Asks the instance owning `bus_name` to come to the front; false when none answers.
  static bool activate_running_instance(const std::string& bus_name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return false;
    }
    GVariantBuilder platform_data;
    g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
    // NO_AUTO_START keeps the bus from launching a program just to answer. The call blocks for at
    // most 10000 milliseconds; no owner, an error reply and a timeout all leave reply null, and
    // the caller then starts normally.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, bus_name.c_str(), object_path(bus_name).c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new("(a{sv})", &platform_data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    g_object_unref(bus);
    g_clear_error(&error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  // GLib calls this before it requests the name, so the object is already there when another
  // process sees the name owned and calls Activate on it.
  static void on_bus_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
    static constexpr char kInterface[] =
        "<node><interface name='org.freedesktop.Application'>"
        "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
        "</interface></node>";
    static const GDBusInterfaceVTable vtable{&GtkApp::on_bus_method, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    if (node == nullptr) return;
    (void)g_dbus_connection_register_object(connection, object_path(name).c_str(), node->interfaces[0], &vtable, data,
                                            nullptr, nullptr);
    g_dbus_node_info_unref(node);
  }

  static void on_bus_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer data) {
    // Answered with an error rather than ignored, so that a caller does not wait for its timeout.
    if (g_strcmp0(method, "Activate") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "");
      return;
    }
    // The windows are raised before the reply goes out, so the later start, which exits on the
    // reply, leaves with the window already brought forward. This runs from the main loop, as
    // touching the windows requires.
    static_cast<GtkApp*>(data)->present_shown_windows();
    ::talvorin::platform::log::info("single instance: a later start asked for the window");
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The windows on screen come to the front; with none shown (tucked away), the main one returns.
  void present_shown_windows() {
    bool shown = false;
    for (auto& [label, handle] : windows_) {
      // A minimised window still counts as visible to the toolkit, so it is restored here; a
      // hidden one is skipped. An error from a destroyed window also reads as not visible.
      if (!handle->is_visible().value_or(false)) continue;
      shown = true;
      (void)handle->unminimise();
      (void)handle->set_focus();
    }
    if (shown) return;
    if (auto main = window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
  }

  // Ctrl+Q quits from every window. The Quit item's accelerator only fires while the window that
  // holds the menu's button is shown, and the page never sees the key first.
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    // The mask drops lock keys, and the key is compared in lower case, so Ctrl+Q works with Caps
    // Lock on. The modifiers must then be Control alone: Ctrl+Shift+Q gives Control and Shift
    // together, fails the test and goes on to the page.
    const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
    if (mods != GDK_CONTROL_MASK || gdk_keyval_to_lower(event->keyval) != GDK_KEY_q) return FALSE;
    record->app->request_exit(0);
    return TRUE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    record->app->window_event(record, api::WindowEventKind::Focused);
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    GtkApp* app = record->app;
    auto it = app->windows_.find(record->label);
    // GTK may emit destroy more than once for a window; the second time the label is no longer in
    // the map and nothing is repeated.
    if (it == app->windows_.end()) return;
    // The hook is called while the handle is still in the map, because window_event() looks it up
    // there. Then the handle is marked dead for those who still hold it, and only then do the map
    // and the label set forget it.
    app->window_event(record, api::WindowEventKind::Destroyed);
    static_cast<GtkWindowHandle*>(it->second.get())->mark_destroyed();
    app->windows_.erase(it);
    std::lock_guard lock(app->labels_mutex_);
    app->labels_.erase(record->label);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    // Only automation closes a view (ending its session); with no workspace left the app ends.
    auto* record = static_cast<ViewRecord*>(data);
    // Uses exit() and not request_exit(), so no hook can keep the program running after this.
    record->app->exit(0);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent load, gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    GtkApp* app = record->app;
    // Of WebKit's load steps just the first and the last are passed on; redirects and commits are
    // not reported.
    if (!app->hooks_.page_load) return;
    if (load == WEBKIT_LOAD_STARTED)
      app->hooks_.page_load(*app, api::PageLoadEvent{record->label, api::PageLoadPhase::Started});
    if (load == WEBKIT_LOAD_FINISHED)
      app->hooks_.page_load(*app, api::PageLoadEvent{record->label, api::PageLoadPhase::Finished});
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    // FALSE leaves the decision to WebKit's default. The navigation cast below is not valid for a
    // response decision, so this type has to leave before it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Links and scripts that ask for a new window get none: the request is ignored and marked as
      // handled.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string own = record->app->context_.app_scheme + ":";
    // The pages only ever navigate within the application's own scheme.
    if (uri != nullptr && (g_str_has_prefix(uri, own.c_str()) || g_str_equal(uri, "about:blank"))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* record = static_cast<ViewRecord*>(data);
    GtkApp* app = record->app;
    JSCContext* context = jsc_value_get_context(value);
    // Replies are built in this context.
    app->contexts_->hold(context);
    // Made before the message is read, so a malformed message can be rejected through it as well.
    // From here on the page gets an answer on every path, at the latest from the resolver's
    // destructor.
    auto resolver = std::make_shared<ScriptReplyResolver>(*app, reply, context);
    char* text = jsc_value_to_json(value, 0);
    auto message = api::read_page_message(text != nullptr ? text : "");
    g_free(text);
    if (!message) {
      resolver->reject(std::move(message).error());
      return TRUE;
    }
    api::Invocation invocation;
    invocation.command = std::move(message->command);
    invocation.args = std::move(message->args);
    invocation.window_label = record->label;
    invocation.resolver = resolver;
    // The hook may keep the resolver and answer later from another thread. Returning false means
    // no command took the message, and the page is told so; if the hook did answer first, this
    // reject is ignored.
    bool handled = app->hooks_.invoke && app->hooks_.invoke(*app, std::move(invocation));
    if (!handled) resolver->reject(api::command_not_available());
    // TRUE tells WebKit that the reply is taken care of, now or later.
    return TRUE;
  }

  const api::Asset* find_asset(std::string_view path) const {
    // Paths are compared exactly, leading slash included, and the first match wins. The pointer
    // stays valid because the asset list is not changed after construction.
    for (const api::Asset& asset : context_.assets) {
      if (asset.path == path) return &asset;
    }
    return nullptr;
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const api::Asset* asset = app->find_asset(path);
    // The page routes by path (/clients, /sessions/<id>): a reload there gets the page back.
    if (asset == nullptr && path.find('.') == std::string::npos) asset = app->find_asset("/index.html");
    if (asset == nullptr) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the application", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* compressed =
        g_memory_input_stream_new_from_data(asset->gzip.data(), static_cast<gssize>(asset->gzip.size()), nullptr);
    GZlibDecompressor* decompressor = g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP);
    GInputStream* stream = g_converter_input_stream_new(compressed, G_CONVERTER(decompressor));
    // A length of -1 means unknown: the asset list holds the compressed bytes, and the unpacked
    // size is known only once the stream has been read.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    // The policy travels with each asset served here, so it is in force for whichever page of the
    // scheme is loaded, the index.html given for a route included.
    soup_message_headers_append(headers, "Content-Security-Policy", app->context_.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_object_unref(decompressor);
    g_object_unref(compressed);
  }

  static void on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* registration = static_cast<api::SchemeRegistration*>(data);
    // WebKit passes back a single pointer, the registration, which does not know its application;
    // the static map filled in prepare() supplies it.
    GtkApp* app = scheme_owner_.at(registration);
    api::SchemeRequest incoming;
    incoming.uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    incoming.method = method != nullptr ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter iter;
      soup_message_headers_iter_init(&iter, headers);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&iter, &name, &value)) incoming.headers.emplace_back(name, value);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      // The body is read to its end on the main thread in pieces of up to 16384 bytes. A read
      // error ends the loop like the end of the data, and the handler gets what had arrived by
      // then.
      char buffer[16384];
      gssize n = 0;
      while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0)
        incoming.body.append(buffer, static_cast<size_t>(n));
      g_object_unref(body);
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // A request may come without a view; window_label then stays empty, and handlers have to cope
    // with that.
    if (view != nullptr) {
      const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
      if (label != nullptr) incoming.window_label = label;
    }
    // The handler may answer at once or keep the responder for another thread. If it does neither,
    // the responder's destructor ends the request with an error.
    auto responder = std::make_shared<SchemeReplyResponder>(*app, request);
    registration->handler(*app, std::move(incoming), responder);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context_.name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that are missing keep their zero: "2.1" gives 2, 1 and 0, and a version that does not
    // start with a number gives 0, 0 and 0.
    std::sscanf(app->context_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkApp::on_automation_view), app);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    // The automation session is given the existing main view instead of a new one, and once only.
    // A second request, or one made before the main window exists, gets null.
    if (app->automation_view_handed_out_) return nullptr;
    auto main = app->window("main");
    if (!main) return nullptr;
    app->automation_view_handed_out_ = true;
    return static_cast<GtkWindowHandle*>(main.get())->view();
  }

  api::AppContext context_;
  api::Hooks hooks_;
  std::shared_ptr<api::ManagedState> state_;
  std::vector<api::SchemeRegistration> schemes_;
  bool automation_;
  bool automation_view_handed_out_ = false;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::filesystem::path website_data_;
  std::string single_instance_;
  guint bus_name_id_ = 0;
  // Guards accepting_ and posted_ together; post(), run_task() and drop_posted() depend on the two
  // changing as one.
  std::mutex posted_mutex_;
  bool accepting_ = false;
  std::set<Task*> posted_;
  std::atomic<int> exit_status_{0};
  std::map<std::string, std::shared_ptr<api::Window>> windows_;
  // Guards labels_ alone. It is mutable so that the const has_window() can take it.
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;
  std::shared_ptr<gtk::GtkMenuTree> app_menu_;
  std::shared_ptr<api::Menu> status_menu_;
  std::map<std::string, std::shared_ptr<api::StatusItem>> status_items_;
  std::shared_ptr<JscContexts> contexts_ = std::make_shared<JscContexts>();
  static inline std::map<const api::SchemeRegistration*, GtkApp*> scheme_owner_;
};

}  // namespace
}  // namespace talvorin::desktop::gtk

// The desktop interfaces' builder, implemented with the toolkit.
talvorin::Result<std::unique_ptr<talvorin::desktop::api::Application>> talvorin::desktop::api::Builder::build(
    AppContext context) {
  // Fails when there is no display to connect to; checking first turns that into an error for the
  // caller, where the plain gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(WorkspaceError::internal("cannot open the display"));
  // The hooks, schemes and paths are moved out of the builder, so one builder can make one
  // application.
  auto app = std::make_unique<gtk::GtkApp>(std::move(context), std::move(hooks_), state_, std::move(schemes_),
                                           automation_, std::move(website_data_), std::move(single_instance_));
  // Kept apart from the constructor because it hands the object's address, and those of its
  // members, to WebKit callbacks: the object must already be complete and at its final place on
  // the heap.
  app->prepare();
  return app;
}
