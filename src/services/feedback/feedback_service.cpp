/*
 * Delivers a feedback message as one HTTPS POST and turns the reply into a receipt or a typed
 * failure. `send` hands the input to a thread of its own and waits while `send_owned` validates,
 * encodes, captures the scope (owner and close generation), adds a token if contact is allowed,
 * and makes the exchange. No vault guard is held during the token request or the exchange, so the
 * scope is compared again before sending, before the activity record and before the reply address
 * is released. Once the reply is accepted, a changed scope only leaves the receipt less complete.
 */
#include "services/feedback/feedback_service.hpp"

#include <algorithm>
#include <charconv>
#include <future>

#include "core/secret/secret_bytes.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/runtime.hpp"
#include "domain/feedback/feedback_inputs.hpp"
#include "domain/json_input.hpp"
#include "domain/unicode_text.hpp"
#include "platform/log/log.hpp"
#include "services/feedback/capped_exchange.hpp"
#include "services/feedback/online_settings.hpp"
#include "vault/audit/activity_log.hpp"

namespace talvorin::services::feedback {

using core::net::client::HttpClientOptions;
using core::net::client::HttpRequest;
using core::net::client::HttpResponse;
using domain::feedback::FeedbackFailureCode;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The zero means no waiting time; in this file only a rate-limited reply carries one.
std::unexpected<FeedbackFailure> fail(FeedbackFailureCode code) { return std::unexpected(FeedbackFailure{code, 0}); }

// Accepts a host with an optional port and nothing else, because `create` appends the path
// directly: even a trailing slash is refused.
bool is_plain_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (origin.substr(0, kScheme.size()) != kScheme || origin.size() == kScheme.size()) return false;
  return origin.find_first_of("/?#@ ", kScheme.size()) == std::string_view::npos;
}

// 1 to 254 bytes, an "@", and no white space or control character.
bool is_reply_address(std::string_view text) {
  if (text.empty() || text.size() >= 255 || text.find('@') == std::string_view::npos) return false;
  bool ok = true;
  domain::for_each_code_point(
      text, [&](char32_t c) { ok = ok && c > 0x20 && !(c >= 0x7F && c <= 0x9F) && !domain::is_white_space(c); });
  return ok;
}

// Malformed text and valid JSON that is not an object both give none, so callers treat them alike.
std::optional<json> reply_object(std::string_view body) {
  auto parsed = domain::parse_text(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Always returns a service. A missing or overlong system name, a refused origin or a client that
// cannot be built leaves it unavailable, and `send_owned` then refuses each message before any
// network use.
std::shared_ptr<FeedbackService> FeedbackService::create(std::shared_ptr<vault::Vault> vault,
                                                         std::shared_ptr<FeedbackAccount> account,
                                                         FeedbackServiceOptions options) {
  std::shared_ptr<FeedbackService> service(new FeedbackService(std::move(vault), std::move(account)));
  service->context_.version = std::string(kAppVersion);
  service->context_.channel = options.channel;
  if (options.os && options.os->size() <= 32) service->context_.os = options.os;
  // A development build talks to a development server only, never to the maker's service.
  const bool allowed = options.channel != kDevelopmentChannel || is_loopback_origin(options.origin);
  if (is_plain_origin(options.origin) && allowed) {
    HttpClientOptions client_options;
    client_options.connect_timeout = options.connect_timeout;
    client_options.total_timeout = options.total_timeout;
    client_options.trust_anchors_pem = std::move(options.trust_anchors_pem);
    // The client shares the service's stop token, so a single stop request covers every exchange
    // made through it.
    client_options.cancel = service->stopping_.get_token();
    if (auto client = core::net::client::build_http_client(std::move(client_options))) {
      service->client_.emplace(std::move(*client));
      service->endpoint_ = options.origin + "/v1/feedback";
    }
  }
  service->context_.available = service->context_.os.has_value() && service->client_.has_value();
  return service;
}

// Blocks the caller until the delivery ends. The thread's lambda owns a reference to the service
// and to the promise, so both outlive a caller that has gone.
FeedbackResult<FeedbackReceipt> FeedbackService::send(FeedbackInput input) {
  auto promise = std::make_shared<std::promise<FeedbackResult<FeedbackReceipt>>>();
  auto future = promise->get_future();
  // Its own thread: once started, a delivery runs to its end, activity record included,
  // whether or not anyone still waits for it.
  const bool started = core::tasks::runtime().spawn_thread(
      [self = shared_from_this(), input = std::move(input), promise](std::stop_token) mutable {
        // An exception from the delivery becomes an ordinary failure here, so the waiting caller
        // still receives a result.
        try {
          promise->set_value(self->send_owned(input));
        } catch (...) {
          promise->set_value(fail(FeedbackFailureCode::Unavailable));
        }
        // Wipes this thread's copy, which `send_owned` only reads. It runs after the result is
        // set, so the caller may already have resumed.
        core::secret::wipe(input.message);
        core::secret::wipe(input.subject);
      });
  // Without a thread nobody would fulfil the promise, so this returns before waiting on the
  // future.
  if (!started) return fail(FeedbackFailureCode::Unavailable);
  return future.get();
}

FeedbackResult<std::string> FeedbackService::encode(const FeedbackContext& context, const FeedbackInput& input) {
  if (!context.os) return fail(FeedbackFailureCode::Unavailable);
  ordered_json body;
  body["kind"] = as_str(input.kind);
  body["subject"] = input.subject;
  body["message"] = input.message;
  body["allowContact"] = input.allow_contact;
  ordered_json app;
  app["version"] = context.version;
  app["channel"] = context.channel;
  app["os"] = *context.os;
  body["app"] = std::move(app);
  std::string text;
  try {
    // `dump` throws on text that is not valid UTF-8, which is reported as Invalid input.
    text = body.dump();
  } catch (const json::exception&) {
    return fail(FeedbackFailureCode::Invalid);
  }
  // Measured on the encoded text, so escapes count: a quote or a line break in the message takes
  // two bytes. A text of exactly the limit passes.
  if (text.size() > kMaxRequestBytes) {
    core::secret::wipe(text);
    return fail(FeedbackFailureCode::Invalid);
  }
  return text;
}

// Reads the generation and the owner under one guard, which is released on return. Later steps
// must therefore go through `check_scope` rather than rely on this result.
FeedbackResult<FeedbackService::Scope> FeedbackService::capture_scope() {
  auto guard = vault_->try_access();
  if (!guard) return fail(FeedbackFailureCode::Unavailable);
  const std::uint64_t generation = vault_->close_generation();
  auto owner = account_->owner();
  if (!owner) return fail(FeedbackFailureCode::Unavailable);
  return Scope{std::move(*owner), generation};
}

// Succeeds only if the vault is accessible, the generation is unchanged and the owner has the same
// issuer and subject. A scope taken at generation 4 fails at 5 even for the same owner. The guard
// is returned so the caller can keep it for the work that depends on the check.
FeedbackResult<vault::Vault::ReadGuard> FeedbackService::check_scope(const Scope& scope) {
  auto guard = vault_->try_access();
  if (!guard || vault_->close_generation() != scope.generation) return fail(FeedbackFailureCode::Unavailable);
  auto owner = account_->owner();
  if (!owner || owner->issuer() != scope.owner.issuer() || owner->subject() != scope.owner.subject()) {
    return fail(FeedbackFailureCode::Unavailable);
  }
  return std::move(*guard);
}

// Takes over the guard and passes it along with the blocking task. Every failure gives false,
// since the message has already been delivered and must not be reported as unsent.
bool FeedbackService::record_delivery(vault::Vault::ReadGuard guard, std::uint64_t generation,
                                      domain::audit::AuditEventKind kind) {
  auto written =
      core::tasks::workspace_blocking(std::move(guard), [vault = vault_, generation, kind]() -> Result<bool> {
        // Compared again inside the task, so a record meant for one generation is not written in
        // another.
        if (vault->close_generation() != generation) return false;
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        if (now < 0) return false;
        domain::audit::AuditEvent event{now, std::nullopt, kind};
        if (!vault::audit::activity_log::record_activity(*vault, event)) return false;
        return true;
      });
  // The first test covers a task that failed to give a result, the second one that ran but
  // recorded nothing.
  return written && *written;
}

FeedbackResult<FeedbackReceipt> FeedbackService::send_owned(const FeedbackInput& raw) {
  auto validated = raw.validate();
  if (!validated) return std::unexpected(validated.error());
  FeedbackInput& input = *validated;
  if (!context_.available || !client_ || !endpoint_) return fail(FeedbackFailureCode::Unavailable);
  auto encoded = encode(context_, input);
  // Wiped before the encoding result is looked at, so the validated copy of the message goes on
  // failure too.
  core::secret::wipe(input.message);
  if (!encoded) return std::unexpected(encoded.error());
  HttpRequest request("POST", *endpoint_);
  request.body = std::move(*encoded);

  // Captured before the token is requested, so the token is asked for the same owner that later
  // checks compare against.
  auto scope = capture_scope();
  if (!scope) return std::unexpected(scope.error());
  // Only a message the clinician allowed to be answered names who sent it.
  if (input.allow_contact) {
    auto token = account_->access_token(scope->owner);
    if (!token) return std::unexpected(token.error());
    auto bearer = AccessToken::copy_of("Bearer ");
    bearer.append(token->view());
    // A control byte such as a line break would end the header early, so a token holding one is
    // never sent.
    if (!is_header_safe(bearer.view())) return fail(FeedbackFailureCode::SignInRequired);
    request.headers.emplace_back("Authorization", std::string(bearer.view()));
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json");
  // The token request can take a while, and the workspace may have changed meanwhile. The guard
  // from this check lives only until the end of the `if`, so it is not held during the exchange.
  if (auto checked = check_scope(*scope); !checked) return std::unexpected(checked.error());

  auto reply = send_capped(*client_, request, kMaxReplyBytes);
  if (!reply) {
    // An oversized reply shows the service was reached, so it is not reported as Offline.
    return fail(reply.error() == ExchangeFault::Oversized ? FeedbackFailureCode::Unavailable
                                                          : FeedbackFailureCode::Offline);
  }
  auto reply_to = read_reply(*reply, input.allow_contact);
  if (!reply_to) return std::unexpected(reply_to.error());

  // The reply was accepted: what follows decides only what the receipt says.
  FeedbackReceipt receipt;
  if (auto guard = check_scope(*scope)) {
    receipt.activity_recorded =
        record_delivery(std::move(*guard), scope->generation, delivery_kind(input.kind, input.allow_contact));
  }
  // Checked once more because recording may have taken time. If the scope has changed, the receipt
  // leaves out the reply address but still reports the delivery.
  if (check_scope(*scope)) receipt.reply_to = std::move(*reply_to);
  if (!receipt.activity_recorded) platform::log::warning("feedback: delivery not recorded");
  return receipt;
}

// Accepts whole seconds from 1 to 4294967295, with one optional leading plus: "+30" gives 30. "0",
// "-5", "++5", 4294967296 and the date form, which contains spaces, all give the default.
std::uint32_t retry_after_seconds(std::optional<std::string_view> header) {
  if (!header || header->empty()) return kDefaultRetryAfterSeconds;
  std::string_view text = *header;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7E) return kDefaultRetryAfterSeconds;
  }
  // `from_chars` does not accept a plus sign, so it is removed first; a lone plus leaves nothing
  // and gives the default.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultRetryAfterSeconds;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultRetryAfterSeconds;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return kDefaultRetryAfterSeconds;
  return value;
}

FeedbackResult<std::optional<std::string>> read_reply(const HttpResponse& reply, bool allow_contact) {
  const std::uint32_t retry_after = retry_after_seconds(reply.header("retry-after"));
  if (reply.body.size() > kMaxReplyBytes) return fail(FeedbackFailureCode::Unavailable);
  if (reply.status == 202) {
    auto object = reply_object(reply.body);
    if (!object) return fail(FeedbackFailureCode::Unavailable);
    auto reader = domain::FieldReader::open(*object, {{"status"}, {"replyTo"}});
    // Presence is tested apart from null: an explicit null is a valid answer for a message without
    // contact, while a missing field is not.
    if (!reader || !object->contains("replyTo")) return fail(FeedbackFailureCode::Unavailable);
    auto status = reader->string("status");
    if (!status || *status != "sent") return fail(FeedbackFailureCode::Unavailable);
    const json& reply_to = object->at("replyTo");
    // The reply must match what was sent. With contact allowed it has to carry a usable address;
    // without it, anything but null is refused, so an anonymous message never yields one.
    if (allow_contact) {
      if (!reply_to.is_string() || !is_reply_address(reply_to.get_ref<const std::string&>())) {
        return fail(FeedbackFailureCode::Unavailable);
      }
      return std::optional<std::string>(reply_to.get<std::string>());
    }
    if (!reply_to.is_null()) return fail(FeedbackFailureCode::Unavailable);
    return std::optional<std::string>();
  }
  // These two are decided by status alone, so their body may be empty or not JSON.
  if (reply.status == 413 || reply.status == 415) return fail(FeedbackFailureCode::Invalid);
  auto object = reply_object(reply.body);
  if (!object) return fail(FeedbackFailureCode::Unavailable);
  auto reader = domain::FieldReader::open(*object, {{"code"}});
  if (!reader) return fail(FeedbackFailureCode::Unavailable);
  auto code = reader->string("code");
  if (!code) return fail(FeedbackFailureCode::Unavailable);
  static constexpr std::string_view kCodes[] = {"invalid",     "unauthorized", "rate_limited",
                                                "daily_limit", "unavailable",  "send_failed"};
  if (std::find(std::begin(kCodes), std::end(kCodes), *code) == std::end(kCodes)) {
    return fail(FeedbackFailureCode::Unavailable);
  }
  // Status and code must agree for a specific failure: 429 with "rate_limited" gives the waiting
  // time, but 429 with "daily_limit" falls through to Unavailable.
  if (reply.status == 400 && *code == "invalid") return fail(FeedbackFailureCode::Invalid);
  if (reply.status == 401 && *code == "unauthorized") return fail(FeedbackFailureCode::SignInRequired);
  if (reply.status == 429 && *code == "rate_limited")
    return std::unexpected(FeedbackFailure::rate_limited(retry_after));
  if (reply.status == 503 && *code == "daily_limit") return fail(FeedbackFailureCode::DailyLimit);
  return fail(FeedbackFailureCode::Unavailable);
}

// Computes the audit kind by position: each feedback kind takes two consecutive values, anonymous
// then with contact. Kind value 1 with contact gives first + 2 + 1, the fourth entry. Both enums
// must keep matching order, since inserting or moving an entry would record the wrong event
// without a compile error.
domain::audit::AuditEventKind delivery_kind(domain::feedback::FeedbackKind kind, bool allow_contact) {
  const int first = static_cast<int>(domain::audit::AuditEventKind::FeedbackAnonymousSent);
  return static_cast<domain::audit::AuditEventKind>(first + 2 * static_cast<int>(kind) + (allow_contact ? 1 : 0));
}

}  // namespace talvorin::services::feedback
