/*
 * Sends HTTPS requests through libcurl, with OpenSSL verifying servers against certificate stores
 * shared by the whole process. build_http_client installs the TLS provider and initialises curl
 * before it hands out a client. HttpClient::send then runs a loop of perform calls, one per hop,
 * and decides itself whether to follow a redirect. Inside a hop, curl calls back into on_header,
 * on_body and on_progress, which share one Transfer on perform's stack. Failures come back as
 * WorkspaceError values, and buffers that may hold tokens are wiped before they are released.
 */
#include "core/net/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/crypto/hybrid_tls_provider.hpp"
#include "core/secret/secret_bytes.hpp"

namespace talvorin::core::net::client {
namespace {

// Counts redirects followed, not requests: with 10, one send can make up to 11 requests, and an
// eleventh redirect is returned to the caller as it stands.
constexpr std::size_t kMaxRedirects = 10;

using secret::wipe;

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F may have.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives an empty string for blank input. For "  a b \r\n" first is 2 and last is 4, so three
// characters, "a b", are kept; inner blanks stay.
std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Header lines may carry bearer tokens: wiped before curl frees them.
struct HeaderListDeleter {
  // Cleansing needs the list's links and strings, so it must run before curl_slist_free_all
  // releases them.
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next)
      OPENSSL_cleanse(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
};

// Grows the body by hand so that no copy of it is left behind unwiped.
void append_wiping(std::string& body, const char* data, std::size_t size) {
  // Left to itself, std::string would free its old buffer with the content still in it. Here the
  // old buffer is wiped before the swap. With capacity 1000 and 900 bytes held, a piece of 300
  // gives max(2000, 1200) = 2000; a piece of 3000 gives 3900. Doubling keeps the number of copies
  // low for long bodies.
  if (body.size() + size > body.capacity()) {
    std::string grown;
    grown.reserve(std::max(body.capacity() * 2, body.size() + size));
    grown.append(body);
    wipe(body);
    body.swap(grown);
  }
  // The capacity is sufficient by now, so this append does not reallocate.
  body.append(data, size);
}

// Other 3xx answers, such as 304, are ordinary responses and go back to the caller.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the curl callbacks know about the hop in progress. The pointers are borrowed from perform
// and its caller, so a Transfer must not be used after that perform call returns.
struct Transfer {
  HttpResponse* response = nullptr;
  const BodySink* sink = nullptr;
  const ResponseStart* start = nullptr;
  // Makes sure the start callback is asked once per transfer, before the first piece is sunk,
  // however many pieces follow.
  bool started = false;
  CURL* handle = nullptr;
  bool follows_redirects = false;
  std::stop_token cancel;
};

// Called during the transfer, at least once a second while it waits; non-zero aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero result makes curl end with CURLE_ABORTED_BY_CALLBACK, which perform turns into the
  // cancelled error.
  return static_cast<Transfer*>(user)->cancel.stop_requested() ? 1 : 0;
}

// Curl takes a return value that differs from the bytes offered as a write error and ends the
// transfer. Returning 0 is therefore how a refusal by the start callback or the sink stops it;
// perform then reports an Internal error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  // Both tests matter: send without a sink passes a pointer to an empty function, and in that case
  // the body is collected in the response.
  if (transfer->sink != nullptr && *transfer->sink) {
    // The body of a redirect that will be followed is not the caller's content.
    long status = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // Claiming the bytes as consumed lets the transfer finish normally, so that send can go on to
    // read the Location header.
    if (transfer->follows_redirects && is_redirect(status)) return bytes;
    if (!transfer->started) {
      transfer->started = true;
      if (transfer->start != nullptr && *transfer->start && !(*transfer->start)(status, transfer->response->headers)) {
        return 0;
      }
    }
    if (!(*transfer->sink)({reinterpret_cast<const std::uint8_t*>(data), bytes})) return 0;
  } else {
    append_wiping(transfer->response->body, data, bytes);
  }
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    transfer->response->headers.clear();  // a new response (after 100 Continue, say)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return bytes;
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, StoreDeleter>;

// "The trusted certificates could not be read", and why when it is known (": none was given").
WorkspaceError trust_unreadable(std::string_view why = ".") {
  return WorkspaceError::internal("The trusted certificates could not be read" + std::string(why));
}

// As curl sets up a store of its own: the trusted certificates first when a chain is built, and a
// trusted intermediate enough to end one.
TrustStore new_trust_store() {
  // The result is null when OpenSSL cannot allocate a store; the loaders check for that.
  TrustStore store(X509_STORE_new());
  if (store) X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// The system's certificates, from where this curl was built to look for them.
Result<TrustStore> load_system_store() {
  // This handle sends nothing; it is only asked for curl's default paths. The strings it returns
  // belong to it, so it has to live until both paths have been used.
  std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
  char* file = nullptr;
  char* directory = nullptr;
  TrustStore store = new_trust_store();
  if (!probe || !store) return std::unexpected(trust_unreadable());
  curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &file);
  curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &directory);
  // Either source is enough, but one that is named and fails to load is an error even if the other
  // would work.
  if (file == nullptr && directory == nullptr) {
    return std::unexpected(trust_unreadable(": this system names none."));
  }
  if (file != nullptr && X509_STORE_load_file(store.get(), file) != 1) {
    return std::unexpected(trust_unreadable(std::string(" from ") + file + "."));
  }
  if (directory != nullptr && X509_STORE_load_path(store.get(), directory) != 1) {
    return std::unexpected(trust_unreadable(std::string(" from ") + directory + "."));
  }
  return store;
}

// Builds a store from the given PEM text alone, without adding the system's certificates. A single
// entry that cannot be added fails the whole load, so a partly filled store is not returned.
Result<TrustStore> load_pem_store(std::string_view pem) {
  TrustStore store = new_trust_store();
  std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)>
      items(input ? PEM_X509_INFO_read_bio(input.get(), nullptr, nullptr, nullptr) : nullptr,
            [](STACK_OF(X509_INFO)* list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
  if (!store || !items) return std::unexpected(trust_unreadable());
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items.get(), i);
    if (item->x509 != nullptr) {
      // The store takes its own reference to the certificate, so freeing the parsed list
      // afterwards does not affect it.
      if (X509_STORE_add_cert(store.get(), item->x509) != 1) {
        return std::unexpected(trust_unreadable());
      }
      ++certificates;
    }
    if (item->crl != nullptr && X509_STORE_add_crl(store.get(), item->crl) != 1) {
      return std::unexpected(trust_unreadable());
    }
  }
  // Revocation lists are not counted, so PEM text holding nothing but those is refused here as
  // well.
  if (certificates == 0) {
    return std::unexpected(trust_unreadable(": none was given."));
  }
  return store;
}

// One loaded store per trust source, shared by every connection of the process: reading the
// system's certificates again costs tens of milliseconds a connection, and a store may be used
// by many connections at once. The system's is read again after a day, so its updates are seen.
Result<TrustStore> shared_trust_store(const std::string& pem) {
  constexpr auto kSystemStoreKept = std::chrono::hours(24);
  struct Loaded {
    TrustStore store;
    std::chrono::steady_clock::time_point at;
  };
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, Loaded>;  // kept to the process's end: curl threads may outlive statics
  const auto now = std::chrono::steady_clock::now();
  // Held while loading too, so that threads arriving together for the same source wait for one
  // load instead of each doing their own.
  std::lock_guard lock(mutex);
  auto found = loaded->find(pem);
  // The PEM text itself is the key, and the empty key stands for the system's store. Only that
  // entry ages; a store built from given text cannot change, so it is kept.
  if (found == loaded->end() || (pem.empty() && now - found->second.at > kSystemStoreKept)) {
    auto store = pem.empty() ? load_system_store() : load_pem_store(pem);
    // A failed load is not stored, so the next request tries again.
    if (!store) return std::unexpected(store.error());
    found = loaded->insert_or_assign(pem, Loaded{std::move(*store), now}).first;
  }
  // The caller gets a reference of its own. When a later call replaces the day-old entry,
  // transfers still using the former store keep it alive until they let go.
  if (X509_STORE_up_ref(found->second.store.get()) != 1) {
    return std::unexpected(trust_unreadable());
  }
  return TrustStore(found->second.store.get());
}

// Each new connection verifies its server against the shared store, in place of one loaded for it.
CURLcode on_ssl_context(CURL*, void* context, void* store) {
  // The set1 form adds a reference for the context, so the connection does not take over the one
  // held by perform.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// The detail is curl's error buffer, which stays empty when curl has nothing to add to its general
// sentence.
WorkspaceError curl_failure(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text += std::string(": ") + detail;
  return WorkspaceError::internal(std::move(text));
}

// One request without redirects. `budget` is what remains of the whole-request time-out.
Result<HttpResponse> perform(const HttpClientOptions& options, const HttpRequest& request, const BodySink* sink,
                             const ResponseStart* start, std::optional<std::chrono::milliseconds> budget) {
  // Checked before a handle is made, so a refused address or an already cancelled client causes no
  // network activity.
  if (!is_https(request.url)) return std::unexpected(WorkspaceError::validation(std::string(kHttpsOnly)));
  if (options.cancel.stop_requested()) return std::unexpected(WorkspaceError::cancelled(std::string(kCancelled)));
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(WorkspaceError::internal("The HTTP client could not be created."));
  CURL* h = handle.get();
  HttpResponse response;
  Transfer transfer{&response, sink, start, false, h, static_cast<bool>(options.redirect), options.cancel};
  char error[CURL_ERROR_SIZE] = {};
  const std::string groups(kTlsGroups);
  const std::string agent(kUserAgent);

  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  // curl_slist_append copies the line, so the local string can be wiped at once. On failure it
  // returns null and leaves the existing list intact, still owned by `headers`.
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    wipe(line);
    if (grown == nullptr) return std::unexpected(WorkspaceError::internal("The HTTP request could not be prepared."));
    // The grown list normally has the same head as before. Without the release, reset would free
    // the very list it is being given.
    headers.release();
    headers.reset(grown);
  }

  // The chain stops at the first option curl refuses, and the request is then not sent. Curl's own
  // redirect following is off because send applies the policy, the hop limit and the HTTPS check
  // to each hop. NOSIGNAL matters because requests may run on many threads, and NOPROGRESS must be
  // 0 for on_progress to be called.
  bool ok =
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, groups.c_str()) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (ok && options.receive_buffer_bytes) {
    ok = curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(*options.receive_buffer_bytes)) == CURLE_OK;
  }
  // Curl reads 0 as no time limit, hence the floor of 1 ms.
  if (ok && budget) ok = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, budget->count())) == CURLE_OK;
  if (ok && options.read_timeout) {
    // No byte for the whole read time-out ends the transfer.
    long seconds = static_cast<long>((options.read_timeout->count() + 999) / 1000);
    // Curl counts this window in whole seconds, so the time-out is rounded up: 1500 ms gives (1500
    // + 999) / 1000 = 2. A value of 0 would turn the check off, hence the minimum of 1. Expiry is
    // reported as CURLE_OPERATION_TIMEDOUT, like the other time-outs.
    ok = curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, seconds)) == CURLE_OK;
  }
  // curl reads no certificate itself: the shared store is the only one trusted.
  const TrustStore trusted = TRY(shared_trust_store(options.trust_anchors_pem));
  // Clearing both paths and curl's own store cache leaves on_ssl_context to supply the
  // certificates. `trusted` stays in scope across curl_easy_perform, which keeps the pointer given
  // to the callback valid.
  ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trusted.get()) == CURLE_OK;
  if (ok) {
    // A body set on a GET or HEAD request is not sent.
    if (request.method == "GET") {
      ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (request.method == "HEAD") {
      ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else {
      // Curl does not copy POSTFIELDS, so the request must stay unchanged until the transfer ends.
      // The explicit size allows zero bytes within the body.
      ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
    }
  }
  if (!ok) return std::unexpected(WorkspaceError::internal("The HTTP request could not be prepared."));

  CURLcode code = curl_easy_perform(h);
  // Tested before the general failure, so that a cancelled request is reported with its own code
  // and not as Internal.
  if (code == CURLE_ABORTED_BY_CALLBACK && options.cancel.stop_requested()) {
    return std::unexpected(WorkspaceError::cancelled(std::string(kCancelled)));
  }
  // A time-out keeps one sentence whatever phase it fell in, so callers can name it as one.
  if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(WorkspaceError::internal(std::string(kTimedOut)));
  if (code != CURLE_OK) return std::unexpected(curl_failure(code, error));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  // The string belongs to the handle, so it is copied before the handle is cleaned up. send needs
  // it as the base for a relative redirect.
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    response.url = effective;
  }
  return response;
}

}  // namespace

// Header names are not treated as secret; only the values and the body are wiped.
HttpRequest::~HttpRequest() {
  for (auto& header : headers) wipe(header.second);
  wipe(body);
}

HttpResponse::~HttpResponse() { wipe(body); }

// Compares exactly, so the name must be given in lower case, as on_header stores it. The first
// match wins when a header is repeated. The view points into this response and must not outlive
// it.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return value;
  }
  return std::nullopt;
}

// The static initialiser runs once even when several threads arrive together, and a failure is
// remembered as well. The provider is loaded first because the group check depends on the groups
// it offers.
IoResult install_default_tls_provider() {
  static const bool installed = [] {
    if (!core::crypto::load_hybrid_tls_provider()) return false;
    return hybrid_group_first();
  }();
  if (!installed) return std::unexpected(WorkspaceError::internal(std::string(kTlsProviderFailure)));
  return {};
}

bool hybrid_group_first() {
  std::string_view groups = kTlsGroups;
  // Takes the text before the first colon, here "X25519MLKEM768", and requires it to be the
  // provider's hybrid group, so that reordering kTlsGroups is noticed at installation.
  if (groups.substr(0, groups.find(':')) != core::crypto::kHybridGroupName) return false;
  // OpenSSL 3.0 refuses a group list that names a group no loaded provider offers.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  return ctx && SSL_CTX_set1_groups_list(ctx.get(), std::string(core::crypto::kHybridGroupName).c_str()) == 1 &&
         SSL_CTX_set1_groups_list(ctx.get(), std::string(groups).c_str()) == 1;
}

// Time-outs share the Internal code with other failures, so the sentence tells them apart. perform
// and send must both keep using kTimedOut for this to hold.
bool timed_out(const WorkspaceError& error) {
  return error.code() == WorkspaceErrorCode::Internal && error.message() == kTimedOut;
}

// The empty sink makes on_body collect the body in the response.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const { return send(request, BodySink{}); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const BodySink& sink) const {
  return send(request, ResponseStart{}, sink);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const ResponseStart& start,
                                      const BodySink& sink) const {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  // One deadline covers every hop. With a total of 30 s and a first hop that takes 12 s, the
  // second gets at most 18 s.
  if (options_.total_timeout) deadline = Clock::now() + *options_.total_timeout;
  auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!deadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  };

  // A copy, because redirects rewrite the address, method and body while the caller's request
  // stays as it was. Its destructor wipes it.
  HttpRequest current = request;
  for (std::size_t followed = 0;; ++followed) {
    auto budget = remaining();
    if (budget && budget->count() <= 0) return std::unexpected(WorkspaceError::internal(std::string(kTimedOut)));
    auto response = perform(options_, current, &sink, &start, budget);
    // Errors, final answers and, without a policy, redirects too go straight back to the caller.
    if (!response || !is_redirect(response->status) || !options_.redirect) return response;
    auto location = response->header("location");
    if (!location) return response;
    // Resolve a relative Location against the address that answered.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    char* target = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, response->url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, std::string(*location).c_str(), 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &target, 0) != CURLUE_OK) {
      return std::unexpected(WorkspaceError::internal("The server sent an invalid redirect."));
    }
    std::string next(target);
    curl_free(target);
    RedirectAttempt attempt{response->url, next, response->status, followed};
    // The limit is tested first, so the policy is not asked about a redirect that would exceed it.
    if (followed >= kMaxRedirects || options_.redirect(attempt) != RedirectAction::Follow) return response;
    // A redirect the policy accepted but that leaves HTTPS ends in an error, not in the redirect
    // response.
    if (!is_https(next)) return std::unexpected(WorkspaceError::validation(std::string(kHttpsOnly)));
    current.url = std::move(next);
    // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
    if (response->status == 303 || ((response->status == 301 || response->status == 302) && current.method == "POST")) {
      current.method = "GET";
      // clear only resets the length and would leave the bytes in the buffer, so the wipe comes
      // first. 307 and 308 do not reach this and repeat the method and body.
      wipe(current.body);
      current.body.clear();
    }
  }
}

Result<HttpClient> build_http_client(HttpClientOptions options) {
  TRY_VOID(install_default_tls_provider());
  // Runs once per process, after the TLS provider is in place; later calls see the same result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return std::unexpected(
        WorkspaceError::internal(std::string("The HTTP client could not be set up: ") + curl_easy_strerror(global)));
  }
  return HttpClient(std::move(options));
}

}  // namespace talvorin::core::net::client
