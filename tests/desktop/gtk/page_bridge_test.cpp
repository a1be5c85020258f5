// The real GTK application with a real web view on the test display: the page's commands reach
// the invoke handler and get their replies, events and native actions reach the page, and the
// media scheme is answered later from another thread with a byte range.
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/api/builder.hpp"
#include "app/menu/menu.hpp"

namespace talvorin::desktop::gtk {
namespace {

std::vector<std::uint8_t> gzip(const std::string& text) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, 6);
  GOutputStream* memory = g_memory_output_stream_new_resizable();
  GOutputStream* stream = g_converter_output_stream_new(memory, G_CONVERTER(compressor));
  g_output_stream_write_all(stream, text.data(), text.size(), nullptr, nullptr, nullptr);
  g_output_stream_close(stream, nullptr, nullptr);
  auto* data = static_cast<std::uint8_t*>(g_memory_output_stream_get_data(G_MEMORY_OUTPUT_STREAM(memory)));
  std::vector<std::uint8_t> out(data, data + g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(memory)));
  g_object_unref(stream);
  g_object_unref(memory);
  g_object_unref(compressor);
  return out;
}

constexpr const char* kPage =
    R"(<!doctype html><html><head><script src="/test.js"></script></head><body>test</body></html>)";

constexpr const char* kScript = R"js(
const bridge = window.__TALVORIN_INTERNALS__;
const report = (kind, payload) => bridge.invoke('report', { kind, payload });
bridge.listen('ping', ({ payload }) => report('event', payload));
window.addEventListener('talvorin:native-action', () => report('action', window.__talvorinNativeAction));
bridge.invoke('echo', { value: 42 }).then((value) => report('echo', value));
bridge.invoke('written').then((value) => report('written', value));
bridge.invoke('missing').catch((error) => report('missing', error));
bridge.invoke('refuse').catch((error) => report('refused', error));
fetch('talvorin-media://session/abc', { headers: { Range: 'bytes=2-5' } })
  .then(async (r) => report('media', { status: r.status, body: await r.text(), range: r.headers.get('content-range') }))
  .catch((error) => report('media', String(error)));
)js";

struct Observed {
  std::mutex mutex;
  std::map<std::string, nlohmann::json> reports;
  std::vector<api::PageLoadEvent> loads;
  std::optional<api::SchemeRequest> media_request;
  // Threads that answer late; joined when the test's state goes.
  std::vector<std::jthread> late;
};

TEST(PageBridge, CommandsEventsActionsAndMediaOnARealWebView) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the test display";
  auto page = gzip(kPage);
  auto script = gzip(kScript);
  api::AppContext context;
  context.name = "Talvorin";
  context.version = "0.1.4";
  context.app_scheme = "talvorin";
  context.content_security_policy = "default-src 'self'; connect-src 'self' talvorin-media:";
  context.windows = {api::WindowDefinition{"main", "Talvorin", "talvorin://localhost/index.html", 640, 480, true, true,
                                           true, true, false}};
  context.assets = {api::Asset{"/index.html", "text/html", page}, api::Asset{"/test.js", "text/javascript", script}};

  auto observed = std::make_shared<Observed>();
  const std::vector<std::string> wanted{"echo", "written", "missing", "refused", "media", "event", "action"};
  api::Builder builder;
  builder
      .register_asynchronous_uri_scheme(
          "talvorin-media",
          [observed](api::AppHandle&, api::SchemeRequest request, std::shared_ptr<api::SchemeResponder> responder) {
            std::lock_guard lock(observed->mutex);
            observed->media_request = request;
            observed->late.emplace_back([responder] {
              responder->respond(api::SchemeResponse{206,
                                                     "audio/wav",
                                                     {{"Content-Range", "bytes 2-5/10"},
                                                      {"Access-Control-Allow-Origin", "talvorin://localhost"},
                                                      {"Access-Control-Expose-Headers", "Content-Range"}},
                                                     "cdef"});
            });
          })
      .on_page_load([observed](api::AppHandle& app, const api::PageLoadEvent& event) {
        {
          std::lock_guard lock(observed->mutex);
          observed->loads.push_back(event);
        }
        if (event.phase != api::PageLoadPhase::Finished) return;
        EXPECT_TRUE(app.try_emit_to("main", "ping", {{"n", 1}}));
        EXPECT_FALSE(app.try_emit_to("elsewhere", "ping", nullptr));
        auto main = app.window("main");
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->evaluate_script(app::menu::native_action_script("settings")).has_value());
      })
      .invoke_handler([observed, wanted](api::AppHandle& app, api::Invocation invocation) {
        if (invocation.command == "echo") {
          // Answered later from another thread.
          std::lock_guard lock(observed->mutex);
          observed->late.emplace_back(
              [resolver = invocation.resolver, value = invocation.args["value"]] { resolver->resolve(value); });
          return true;
        }
        if (invocation.command == "written") {
          // A value the command wrote as text reaches the page as the same value.
          invocation.resolver->resolve_text(R"({"words":["café","x\"y"],"at":1.5})");
          return true;
        }
        if (invocation.command == "refuse") {
          invocation.resolver->reject({{"code", "conflict"}, {"message", "Not now."}});
          return true;
        }
        if (invocation.command != "report") return false;
        EXPECT_EQ(invocation.window_label, "main");
        invocation.resolver->resolve(nullptr);
        std::lock_guard lock(observed->mutex);
        observed->reports[invocation.args["kind"].get<std::string>()] = invocation.args["payload"];
        if (observed->reports.size() == wanted.size()) app.exit(0);
        return true;
      })
      .setup([](api::AppHandle& app) -> Status {
        // A generous bound: the page normally answers within a second or two.
        app.run_after(std::chrono::seconds(90), [&app] { app.exit(3); });
        return {};
      });
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error();
  int status = (*app)->run();
  ASSERT_EQ(status, 0) << "the page did not report everything in time";

  std::lock_guard lock(observed->mutex);
  EXPECT_EQ(observed->reports["echo"], 42);
  EXPECT_EQ(observed->reports["written"], (nlohmann::json{{"words", {"caf\u00e9", "x\"y"}}, {"at", 1.5}}));
  EXPECT_EQ(observed->reports["missing"],
            (nlohmann::json{{"code", "not_available"}, {"message", "This part of Talvorin is not available yet."}}));
  EXPECT_EQ(observed->reports["refused"], (nlohmann::json{{"code", "conflict"}, {"message", "Not now."}}));
  EXPECT_EQ(observed->reports["event"], (nlohmann::json{{"n", 1}}));
  EXPECT_EQ(observed->reports["action"], "settings");
  EXPECT_EQ(observed->reports["media"], (nlohmann::json{{"status", 206}, {"body", "cdef"}, {"range", "bytes 2-5/10"}}));
  ASSERT_TRUE(observed->media_request.has_value());
  EXPECT_EQ(observed->media_request->window_label, "main");
  bool has_range = false;
  for (const auto& [name, value] : observed->media_request->headers)
    has_range |= (name == "Range" && value == "bytes=2-5");
  EXPECT_TRUE(has_range);
  ASSERT_GE(observed->loads.size(), 2u);
  EXPECT_EQ(observed->loads.front().phase, api::PageLoadPhase::Started);
  EXPECT_EQ(observed->loads.front().window_label, "main");
}

}  // namespace
}  // namespace talvorin::desktop::gtk
