/*
 * Runs partner requests for the owner of the open workspace and drops an answer that arrives after
 * that owner or vault session has changed. A network call takes a Scope, and request() checks it,
 * performs the exchange with no vault guard held, then checks it again before the reply counts.
 * submit() moves its work to a thread of its own and waits on a future, and the single permit
 * travels with that thread. The preference calls take preferences_lock_ first and a fresh vault
 * guard second, then hand the guard to a blocking task that does the file work.
 */
#include "services/partners/partner_service.hpp"

#include <future>

#include "core/secret/secret_bytes.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/runtime.hpp"
#include "domain/json_input.hpp"
#include "domain/partners/partners_inputs.hpp"
#include "domain/unicode_case.hpp"
#include "platform/log/log.hpp"
#include "services/feedback/capped_exchange.hpp"
#include "services/feedback/online_settings.hpp"

namespace talvorin::services::partners {

using core::net::client::HttpClientOptions;
using core::net::client::HttpRequest;
using domain::feedback::FeedbackFailureCode;
using domain::partners::PartnerFailureCode;
using domain::partners::PartnerStatus;
using feedback::AccessToken;

namespace {

std::unexpected<PartnerFailure> fail(PartnerFailureCode code) {
  return std::unexpected(PartnerFailure{code, std::nullopt});
}

// Accepts the scheme plus a host and optional port, nothing after it. Even a trailing slash is
// refused, because request() appends a path that starts with its own slash.
bool is_plain_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (origin.substr(0, kScheme.size()) != kScheme || origin.size() == kScheme.size()) return false;
  return origin.find_first_of("/?#@ ", kScheme.size()) == std::string_view::npos;
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  // The bounds test lets is_rfc3339 probe fixed positions without checking the length first.
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Call only after digits() accepted the same span: nothing is checked here. Spans are at most four
// digits, so the int cannot overflow.
int number(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// Releases the submission permit when the submission ends, on whichever thread that is.
struct Permit {
  std::shared_ptr<std::atomic<bool>> flag;
  Permit(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  // Moving empties the source's flag, so its destructor does nothing and exactly one Permit clears
  // the shared flag. Declaring the move also rules out copies, which would release the permit
  // early.
  Permit(Permit&&) = default;
  ~Permit() {
    if (flag) flag->store(false, std::memory_order_release);
  }
};

}  // namespace

bool is_rfc3339(std::string_view t) {
  // date "T" time, "t"/" " separators refused: the service writes the canonical form.
  if (t.size() < 20 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2)) {
    return false;
  }
  if (t[10] != 'T' && t[10] != 't') return false;
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) return false;
  const int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  const int hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 does not. So
  // 2024-02-29 passes and 2026-02-29 fails.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Second 60 is let through for leap seconds, at any hour and minute.
  if (hour > 23 || minute > 59 || second > 60) return false;
  // Index 19 is just past the seconds. For "2026-12-19T05:00:00.123+01:00" the fraction moves it
  // to 23, and the six characters of the offset then end exactly at the length, 29.
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == start) return false;
  }
  // The offset is mandatory, and this test also keeps the reads of t[at] below inside the text.
  if (at == t.size()) return false;
  if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
  // The length is compared before the colon is read, so a cut-off offset such as "+01" ends the
  // condition without indexing past the end.
  if ((t[at] != '+' && t[at] != '-') || at + 6 != t.size() || !digits(t, at + 1, 2) || t[at + 3] != ':' ||
      !digits(t, at + 4, 2)) {
    return false;
  }
  return number(t, at + 1, 2) <= 23 && number(t, at + 4, 2) <= 59;
}

PartnerResult<PartnerApplication> parse_application(std::string_view body) {
  auto parsed = domain::parse_text(body);
  if (!parsed || !parsed->is_object()) return fail(PartnerFailureCode::Unavailable);
  auto application = PartnerApplication::from_json(*parsed);
  if (!application) return fail(PartnerFailureCode::Unavailable);
  // Both times are optional and an absent one passes. The 32-character cap is needed because
  // is_rfc3339 accepts a fraction of any length.
  for (const auto* time : {&application->created_at, &application->decided_at}) {
    if (*time && (time->value().size() > 32 || !is_rfc3339(**time))) return fail(PartnerFailureCode::Unavailable);
  }
  return std::move(*application);
}

std::shared_ptr<PartnerService> PartnerService::create(std::shared_ptr<vault::Vault> vault,
                                                       std::shared_ptr<feedback::FeedbackAccount> account,
                                                       PartnerServiceOptions options) {
  // The constructor is private, so make_shared cannot reach it. The object must still be owned by
  // a shared_ptr, since submit() calls shared_from_this().
  std::shared_ptr<PartnerService> service(
      new PartnerService(std::move(vault), std::move(account), std::move(options.preferences_dir)));
  // A development build talks to a development server only, never to the maker's service.
  const bool allowed = options.channel != feedback::kDevelopmentChannel || feedback::is_loopback_origin(options.origin);
  // A refused origin does not fail creation: base_url_ stays empty and request() answers
  // Unavailable, while the preferences file keeps working. A client that cannot be built has the
  // same effect through client_.
  if (is_plain_origin(options.origin) && allowed) service->base_url_ = options.origin;
  HttpClientOptions client_options;
  client_options.connect_timeout = options.connect_timeout;
  client_options.total_timeout = options.total_timeout;
  client_options.trust_anchors_pem = std::move(options.trust_anchors_pem);
  // Ties the client to stopping_, so shutdown() cancels exchanges through this token.
  client_options.cancel = service->stopping_.get_token();
  if (auto client = core::net::client::build_http_client(std::move(client_options))) {
    service->client_.emplace(std::move(*client));
  }
  return service;
}

// The guard is held while both values are read, so owner and generation belong to the same open
// vault. It is released on return, and a Scope by itself therefore keeps nothing open; later steps
// must pass it to check().
PartnerResult<PartnerService::Scope> PartnerService::scope() {
  auto guard = vault_->try_access();
  if (!guard) return fail(PartnerFailureCode::SignInRequired);
  auto owner = account_->owner();
  if (!owner) return fail(PartnerFailureCode::SignInRequired);
  return Scope{std::move(*owner), vault_->close_generation()};
}

// Confirms that the vault is open, in the same generation and with the same issuer and subject.
// The generation matters even when the owner matches: it exposes a close and reopen in between.
// The guard is returned so a caller can keep the vault open for its next step; callers that only
// test the result let it go at once.
PartnerResult<vault::Vault::ReadGuard> PartnerService::check(const Scope& scope) {
  auto guard = vault_->try_access();
  if (!guard || vault_->close_generation() != scope.generation) return fail(PartnerFailureCode::SignInRequired);
  auto owner = account_->owner();
  if (!owner || owner->issuer() != scope.owner.issuer() || owner->subject() != scope.owner.subject()) {
    return fail(PartnerFailureCode::SignInRequired);
  }
  return std::move(*guard);
}

PartnerResult<AccessToken> PartnerService::token(const Scope& scope) {
  auto token = account_->access_token(scope.owner);
  if (!token) {
    switch (token.error().code) {
      case FeedbackFailureCode::Offline:
        return fail(PartnerFailureCode::Offline);
      case FeedbackFailureCode::SignInRequired:
        return fail(PartnerFailureCode::SignInRequired);
      default:
        return fail(PartnerFailureCode::Unavailable);
    }
  }
  // The account may have changed while the token was being obtained, so the scope is checked again
  // before the token is handed out.
  if (auto checked = check(scope); !checked) return std::unexpected(checked.error());
  return std::move(*token);
}

// Sends a POST when there is a body and a GET otherwise, and turns the reply into text or a
// failure code. The token may be null, in which case no Authorization header is sent.
PartnerResult<std::string> PartnerService::request(const Scope& scope, std::string_view name,
                                                   const std::optional<std::string>& body, const AccessToken* token) {
  if (!base_url_) return fail(PartnerFailureCode::Unavailable);
  const std::string path = "/api/app/v1/" + std::string(name);
  // The guard lives only until the end of this if statement, so it is gone before the exchange
  // starts and a slow server cannot delay a lock.
  if (auto checked = check(scope); !checked) return std::unexpected(checked.error());
  if (!client_) return fail(PartnerFailureCode::Unavailable);
  // Only the roster GET gets the 1,048,576-byte limit; other replies stop at 131,072.
  const std::size_t cap = !body && path == "/api/app/v1/team" ? kMaxRosterBytes : kMaxReplyBytes;
  HttpRequest request(body ? "POST" : "GET", *base_url_ + path);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.headers.emplace_back("Accept", "application/json");
  if (token) {
    auto bearer = AccessToken::copy_of("Bearer ");
    bearer.append(token->view());
    if (!feedback::is_header_safe(bearer.view())) return fail(PartnerFailureCode::SignInRequired);
    request.headers.emplace_back("Authorization", std::string(bearer.view()));
  }

  // Unavailable is the starting answer, so a status not handled below, such as 500, or a 409 whose
  // body is not a usable application, needs no branch of its own.
  PartnerResult<std::string> outcome = fail(PartnerFailureCode::Unavailable);
  auto reply = feedback::send_capped(*client_, request, cap);
  if (!reply) {
    outcome = fail(reply.error() == feedback::ExchangeFault::Oversized ? PartnerFailureCode::Unavailable
                                                                       : PartnerFailureCode::Offline);
  } else {
    const long status = reply->status;
    bool settled = false;
    // A 503 is looked into first because one error code in its body means that the desktop must be
    // updated. Any other 503 stays Unavailable.
    if (status == 503) {
      auto parsed = domain::parse_text(reply->body);
      if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_object() &&
          (*parsed)["error"].contains("code") && (*parsed)["error"]["code"] == "desktop_update_required") {
        outcome = fail(PartnerFailureCode::DesktopUpdateRequired);
        settled = true;
      }
    }
    if (!settled) {
      // A conflict on a POST carries the existing application, whose state is passed on in the
      // failure so that submit_owned can still record the invitation as sent.
      if (body && status == 409) {
        auto application = parse_application(reply->body);
        if (application && application->state != PartnerStatus::None) {
          outcome = std::unexpected(PartnerFailure::already_applied(application->state));
        }
      } else if ((body && status == 202) || (!body && status == 200)) {
        outcome = std::string(reply->body);
      } else if (status == 400 || status == 403 || status == 413 || status == 415) {
        outcome = fail(PartnerFailureCode::Refused);
      } else if (status == 401) {
        outcome = fail(PartnerFailureCode::SignInRequired);
      }
    }
  }
  // Whatever the service said, it no longer counts once the workspace moved on.
  if (auto checked = check(scope); !checked) {
    // The reply may belong to an owner who has since left, so its text is wiped before it is
    // dropped.
    if (outcome) core::secret::wipe(*outcome);
    return std::unexpected(checked.error());
  }
  return outcome;
}

PartnerResult<std::string> PartnerService::team() {
  auto taken = scope();
  if (!taken) return std::unexpected(taken.error());
  auto roster = request(*taken, "team", std::nullopt, nullptr);
  if (!roster) return roster;
  // The roster leaves here unparsed, so this is the only check made on its content.
  if (!domain::valid_utf8(*roster)) return fail(PartnerFailureCode::Unavailable);
  return roster;
}

PartnerResult<PartnerApplication> PartnerService::application() {
  auto taken = scope();
  if (!taken) return std::unexpected(taken.error());
  auto bearer = token(*taken);
  if (!bearer) return std::unexpected(bearer.error());
  auto reply = request(*taken, "application", std::nullopt, &*bearer);
  bearer->clear();
  if (!reply) return std::unexpected(reply.error());
  auto application = parse_application(*reply);
  core::secret::wipe(*reply);
  return application;
}

PartnerResult<PartnerApplication> PartnerService::submit(PartnerInput input) {
  bool expected = false;
  // Tried once and never waited for: a second submission during the first gets Refused
  // immediately. The Permit is built only after the exchange succeeds, so a refused caller cannot
  // clear the other's flag.
  if (!request_lock_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return fail(PartnerFailureCode::Refused);
  }
  Permit permit(request_lock_);
  auto taken = scope();
  if (!taken) return std::unexpected(taken.error());
  // Validated against the subject in the scope before a thread is started; every early return here
  // frees the permit through its destructor.
  if (auto valid = input.validate(taken->owner.subject()); !valid) return std::unexpected(valid.error());

  auto promise = std::make_shared<std::promise<PartnerResult<PartnerApplication>>>();
  auto future = promise->get_future();
  // The submission's own thread keeps the permit until it ends, even when no one waits, and gives it
  // back before the answer: a caller who has the answer may submit again at once.
  const bool started = core::tasks::runtime().spawn_thread([self = shared_from_this(), permit = std::move(permit),
                                                            scope = std::move(*taken), input = std::move(input),
                                                            promise](std::stop_token) mutable {
    auto outcome = [&]() -> PartnerResult<PartnerApplication> {
      // An exception must not escape: the promise would stay without a value and the thread would
      // end abnormally. It becomes Unavailable instead.
      try {
        return self->submit_owned(scope, input);
      } catch (...) {
        return fail(PartnerFailureCode::Unavailable);
      }
    }();
    { Permit released = std::move(permit); }
    promise->set_value(std::move(outcome));
  });
  if (!started) return fail(PartnerFailureCode::Unavailable);
  return future.get();
}

PartnerResult<PartnerApplication> PartnerService::submit_owned(const Scope& scope, const PartnerInput& input) {
  auto bearer = token(scope);
  if (!bearer) return std::unexpected(bearer.error());
  std::string body;
  try {
    body = input.to_json().dump();
  } catch (const nlohmann::json::exception&) {
    return fail(PartnerFailureCode::Refused);
  }
  auto reply = request(scope, "application", body, &*bearer);
  bearer->clear();
  core::secret::wipe(body);

  // Settled: accepted in state "received", or an application that exists already.
  std::optional<PartnerResult<PartnerApplication>> settled;
  if (reply) {
    auto application = parse_application(*reply);
    // A new application must come back as Received. Any other state is treated as an unusable
    // reply, and nothing is recorded.
    if (!application || application->state != PartnerStatus::Received) return fail(PartnerFailureCode::Unavailable);
    settled = std::move(*application);
  } else if (reply.error().code == PartnerFailureCode::AlreadyApplied && reply.error().status &&
             *reply.error().status != PartnerStatus::None) {
    settled = std::unexpected(reply.error());
  } else if (reply.error().code == PartnerFailureCode::AlreadyApplied) {
    return fail(PartnerFailureCode::Unavailable);
  } else {
    return std::unexpected(reply.error());
  }

  // The lock comes before the guard, so waiting for another preferences call does not hold the
  // vault open.
  std::lock_guard lock(preferences_lock_);
  auto guard = check(scope);
  if (!guard) return std::unexpected(guard.error());
  auto recorded = core::tasks::workspace_blocking(std::move(*guard),
                                                  [folder = preferences_dir_, owner = scope.owner]() -> Result<bool> {
                                                    return mark_invitation_sent(folder, owner).has_value();
                                                  });
  // The service has already settled the application, so a failed save is only logged and the
  // caller still gets the real outcome.
  if (!recorded || !*recorded) platform::log::warning("partners: sent invitation state could not be saved");
  return std::move(*settled);
}

PartnerResult<PartnerPreferences> PartnerService::preferences() {
  auto taken = scope();
  if (!taken) return std::unexpected(taken.error());
  std::lock_guard lock(preferences_lock_);
  auto guard = check(*taken);
  if (!guard) return std::unexpected(guard.error());
  auto loaded = core::tasks::workspace_blocking(
      std::move(*guard),
      [folder = preferences_dir_, owner = taken->owner]() -> Result<PartnerResult<PartnerPreferences>> {
        return load_preferences(folder, owner);
      });
  // Two layers of failure: the outer one means the blocking task itself failed, the inner one
  // carries the answer of load_preferences.
  if (!loaded) return fail(PartnerFailureCode::Unavailable);
  return std::move(*loaded);
}

PartnerResult<void> PartnerService::set_preferences(PartnerPreferences preferences) {
  if (auto valid = preferences.validate(); !valid) return std::unexpected(valid.error());
  auto taken = scope();
  if (!taken) return std::unexpected(taken.error());
  // Preferences name the account they were made for. If another owner has signed in since, they
  // are turned away before the file is touched.
  if (preferences.subject != taken->owner.subject()) return fail(PartnerFailureCode::AccountChanged);
  std::lock_guard lock(preferences_lock_);
  auto guard = check(*taken);
  if (!guard) return std::unexpected(guard.error());
  auto updated =
      core::tasks::workspace_blocking(std::move(*guard),
                                      [folder = preferences_dir_, owner = taken->owner,
                                       preferences = std::move(preferences)]() mutable -> Result<PartnerResult<void>> {
                                        return update_preferences(folder, owner, std::move(preferences));
                                      });
  if (!updated) return fail(PartnerFailureCode::Unavailable);
  return std::move(*updated);
}

}  // namespace talvorin::services::partners
