/*
 * Checks, fingerprints, copies and serialises the account record. Building one from its parts and
 * reading one back from JSON both end in `validate`, so neither gives out a record that breaks the
 * field limits. The refresh token stays in a wiping string, and the plain copy that sits inside a
 * JSON value is overwritten before that value is dropped. The fingerprint ties a record to its
 * grant: it covers issuer, subject and token, so a new token gives a new fingerprint.
 */
#include "security/account/stored_session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "domain/json_input.hpp"

namespace talvorin::security::account {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The upper range is DEL and the C1 controls. In UTF-8 the C1 controls take two bytes, so they
// show only after decoding.
bool is_control(std::uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decodes UTF-8 as far as needed to find control characters; invalid UTF-8 fails.
bool free_of_controls(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = b;
    std::size_t n = 1;
    if (b >= 0x80) {
      // `n` is the length of the whole sequence and `c` starts with the lead byte's payload bits.
      // For C2 85, `c` starts as 0x02 and becomes (0x02 << 6) | 0x05 = 0x85, a control, so the
      // text is refused.
      if ((b & 0xE0) == 0xC0) {
        n = 2;
        c = b & 0x1F;
      } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        c = b & 0x0F;
      } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        c = b & 0x07;
      } else {
        return false;
      }
      // Keeps the loop below from reading past the end when the text stops inside a character.
      if (i + n > text.size()) return false;
      for (std::size_t k = 1; k < n; ++k) {
        const auto cont = static_cast<unsigned char>(text[i + k]);
        if ((cont & 0xC0) != 0x80) return false;
        c = (c << 6) | (cont & 0x3F);
      }
    }
    if (is_control(c)) return false;
    i += n;
  }
  return true;
}

// Empty text counts as blank too, since the search then finds nothing.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

bool ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// `max` counts bytes, not characters.
bool field_ok(std::string_view text, std::size_t max, bool may_be_blank) {
  return (may_be_blank || !blank(text)) && text.size() <= max && free_of_controls(text);
}

}  // namespace

bool receipt_is_valid(const PendingSignInReceipt& receipt) {
  return !receipt.batch_id.is_nil() && receipt.sequence >= 1 && receipt.sequence <= 63 && receipt.at_ms >= 0 &&
         receipt.at_ms <= kLastReceiptMs;
}

// The parts are checked after they have moved into the record, so on failure the token is dropped
// with it.
AccountResult<StoredSession> StoredSession::create(std::string issuer, std::string sub, std::string email,
                                                   std::string name, core::secret::SecretString refresh_token) {
  StoredSession session{std::move(issuer),        std::move(sub), std::move(email), std::move(name),
                        std::move(refresh_token), false,          std::nullopt};
  TRY(session.validate());
  return session;
}

// The caller gets the same error whichever field fails. Only the name may be blank, and only the
// subject must be ASCII.
AccountResult<void> StoredSession::validate() const {
  const auto invalid = [] { return fail(AccountErrorKind::InvalidSession); };
  if (sign_in_receipt && !receipt_is_valid(*sign_in_receipt)) return invalid();
  if (!field_ok(sub, 255, false) || !ascii(sub)) return invalid();
  if (!field_ok(email, 320, false)) return invalid();
  if (!field_ok(name, 1024, true)) return invalid();
  if (!field_ok(issuer, 2048, false)) return invalid();
  if (!field_ok(refresh_token.view(), 16'384, false)) return invalid();
  return {};
}

GrantFingerprint StoredSession::grant_fingerprint() const {
  GrantFingerprint digest{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const unsigned char zero = 0;
  unsigned int length = 0;
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1) {
    EVP_DigestUpdate(ctx.get(), issuer.data(), issuer.size());
    // The zero byte marks where a field ends. Without it, "ab" with "c" and "a" with "bc" would
    // give the same digest.
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    EVP_DigestUpdate(ctx.get(), sub.data(), sub.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    EVP_DigestUpdate(ctx.get(), refresh_token.data(), refresh_token.size());
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  }
  return digest;
}

StoredSession StoredSession::clone() const {
  return StoredSession{issuer, sub, email, name, refresh_token.clone(), rejected, sign_in_receipt};
}

core::secret::SecretString StoredSession::to_json_text() const {
  ordered_json out;
  out["issuer"] = issuer;
  out["sub"] = sub;
  out["email"] = email;
  out["name"] = name;
  out["refreshToken"] = std::string(refresh_token.view());
  out["rejected"] = rejected;
  // The key is written as null when there is no receipt, because the reader expects all seven
  // keys.
  out["signInReceipt"] = sign_in_receipt ? sign_in_receipt->to_json() : ordered_json(nullptr);
  // The text must be made before the wipe below, which overwrites the token inside `out`.
  std::string text = out.dump();
  // The token's copy inside the JSON value is wiped before the value goes.
  auto& token = out["refreshToken"].get_ref<std::string&>();
  OPENSSL_cleanse(token.data(), token.size());
  return core::secret::SecretString(std::move(text));
}

AccountResult<StoredSession> StoredSession::from_json_text(std::string_view text) {
  const auto invalid = [] { return fail(AccountErrorKind::InvalidSession); };
  if (text.size() > kMaxSessionText) return invalid();
  auto parsed = domain::parse_text(text);
  if (!parsed || !parsed->is_object()) return invalid();
  json& value = *parsed;
  auto wipe_token = [&] {
    if (auto it = value.find("refreshToken"); it != value.end() && it->is_string()) {
      auto& token = it->get_ref<std::string&>();
      OPENSSL_cleanse(token.data(), token.size());
    }
  };
  // The decoding is a lambda so that its early returns still reach the wipe after it.
  auto session = [&]() -> AccountResult<StoredSession> {
    auto reader = domain::FieldReader::open(
        value, {{"issuer"}, {"sub"}, {"email"}, {"name"}, {"refreshToken"}, {"rejected"}, {"signInReceipt"}});
    if (!reader) return invalid();
    auto issuer = reader->string("issuer");
    auto sub = reader->string("sub");
    auto email = reader->string("email");
    auto name = reader->string("name");
    // Fetched as a JSON value, not as a string, so that the secret is copied straight from it with
    // no further plain copy.
    const json* token = reader->find("refreshToken");
    auto rejected = reader->boolean("rejected");
    if (!issuer || !sub || !email || !name || token == nullptr || !token->is_string() || !rejected) return invalid();
    StoredSession out{*issuer,
                      *sub,
                      *email,
                      *name,
                      core::secret::SecretString::copy_of(token->get_ref<const std::string&>()),
                      *rejected,
                      std::nullopt};
    if (const json* receipt = reader->find("signInReceipt")) {
      auto decoded = PendingSignInReceipt::from_json(*receipt);
      if (!decoded) return invalid();
      out.sign_in_receipt = *decoded;
    }
    TRY(out.validate());
    return out;
  }();
  wipe_token();
  return session;
}

}  // namespace talvorin::security::account
