/*
 * Reads the partner records from JSON, writes them back and checks the rules that span several
 * fields. Readers hand the first error straight to the caller, and nested records are read by
 * their own readers: the input reads its envelope, which reads its context. Reading settles types,
 * allowed words and the envelope's string forms; `validate` is a separate later step that compares
 * fields with each other and with the expected author, or checks the preferences' pin. Writers put
 * back the fixed words that readers check but do not store.
 */
#include "domain/partners/partners.hpp"

#include <array>

#include "core/base/try.hpp"
#include "domain/partners/partners_inputs.hpp"

namespace talvorin::domain::partners {

using domain::Decoded;
using domain::DecodeError;
using domain::FieldReader;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The three word tables are indexed by the enum's numeric value, so their order must match the
// enum declarations in the header. "in_review" sits at index 2 because InReview is the third
// status; a new value needs its word at the same place.
constexpr std::array<std::string_view, 7> kFailureCodes{
    "offline",     "desktop_update_required", "sign_in_required", "already_applied", "refused",
    "unavailable", "account_changed"};
constexpr std::array<std::string_view, 5> kStatuses{"none", "received", "in_review", "approved", "declined"};
constexpr std::array<std::string_view, 2> kInvitations{"dismissed", "sent"};

// Padding '=' and the '+' and '/' of ordinary base64 fall through to -1 and are refused.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::unexpected<DecodeError> envelope_error() { return std::unexpected(DecodeError(kInvalidEnvelope)); }

// Reads a required key and holds it to the identifier rule, so a wrong type and a wrong form give
// different errors.
Decoded<std::string> identifier(const FieldReader& reader, std::string_view key) {
  return parse_string(*TRY(reader.required(key)), StringRule::ValidIdentifier);
}

// Returns no value, since a match means the caller already knows the word; a mismatch reports the
// word that was found.
Decoded<void> fixed_word(const FieldReader& reader, std::string_view key, std::string_view word) {
  const std::string value = TRY(reader.string(key));
  if (value != word) return std::unexpected(domain::unknown_variant(value));
  return {};
}

// The index found is the enum value, so callers cast it directly. This is the reverse of the
// `as_str` lookups and relies on the same table order.
template <std::size_t N>
Decoded<std::size_t> word_index(const json& value, const std::array<std::string_view, N>& words) {
  const std::string word = TRY(domain::as_string(value));
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return i;
  }
  return std::unexpected(domain::unknown_variant(word));
}

// A missing value is written as null, so the key is present in the output either way.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// Accepts 1 to 160 bytes of ASCII letters, digits, '-' and '_'. Bytes of other scripts match none
// of the ranges and fail.
bool is_valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Computes the length without producing the bytes. Empty text is valid and gives 0, so callers
// that need content must check the size themselves.
std::optional<std::size_t> base64url_decoded_length(std::string_view text) {
  // One character left over after groups of four carries 6 bits, too few for a byte, so no
  // encoding has such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    // The mask keeps the last two characters, 12 bits, which is enough because fewer than 8 bits
    // are ever left waiting. It also keeps the buffer from growing with long input.
    buffer = ((buffer << 6) | static_cast<std::uint32_t>(value)) & 0xFFF;
    bits += 6;
    if (bits >= 8) bits -= 8;
  }
  // This gives each byte sequence one accepted spelling: "AA" is a single zero byte, while "AB"
  // would decode to the same byte with a stray bit left and is refused.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;  // leftover bits must be zero
  return text.size() * 6 / 8;
}

// 43 characters carry 258 bits, that is 32 bytes and 2 leftover bits. An invalid text gives an
// empty optional, which compares unequal to 32.
bool is_sha256_digest(std::string_view text) { return text.size() == 43 && base64url_decoded_length(text) == 32u; }

Decoded<std::string> parse_string(const json& value, StringRule rule) {
  std::string text = TRY(domain::as_string(value));
  // Starts as false, so a rule value without a case refuses the text.
  bool ok = false;
  switch (rule) {
    case StringRule::ValidIdentifier:
      ok = is_valid_identifier(text);
      break;
    case StringRule::Ciphertext:
      // The limits apply to the encoded text: 64 characters are 48 bytes and 120,000 are 90,000
      // bytes.
      ok = text.size() >= 64 && text.size() <= 120'000 && base64url_decoded_length(text).has_value();
      break;
    case StringRule::EncapsulatedKey:
      // 1494 characters carry 8964 bits, which is 1120 bytes and 4 leftover bits.
      ok = text.size() == 1494 && base64url_decoded_length(text) == 1120u;
      break;
  }
  if (!ok) return envelope_error();
  return text;
}

Decoded<PartnerContext> PartnerContext::from_json(const json& value) {
  const auto reader =
      TRY(FieldReader::open(value, {{"space"}, {"thread"}, {"entity"}, {"kind"}, {"author"}, {"role"}}));
  PartnerContext context;
  context.space = TRY(identifier(reader, "space"));
  context.thread = TRY(identifier(reader, "thread"));
  context.entity = TRY(identifier(reader, "entity"));
  // "kind" and "role" must be present and hold these words; they are checked here and then
  // forgotten, and `to_json` writes them again.
  TRY_VOID(fixed_word(reader, "kind", "application"));
  context.author = TRY(identifier(reader, "author"));
  TRY_VOID(fixed_word(reader, "role", "applicant"));
  return context;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// keys in the output.
ordered_json PartnerContext::to_json() const {
  ordered_json out;
  out["space"] = space;
  out["thread"] = thread;
  out["entity"] = entity;
  out["kind"] = "application";
  out["author"] = author;
  out["role"] = "applicant";
  return out;
}

Decoded<PartnerSealed> PartnerSealed::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"v"}, {"alg"}, {"keyId"}, {"enc"}, {"ct"}, {"context"}}));
  const json& version = *TRY(reader.required("v"));
  // Three cases are told apart: a non-number is a type error, while a number such as 3 or 2.0 is
  // an invalid version, since 2.0 is held as a floating-point value.
  if (!version.is_number()) return std::unexpected(DecodeError("invalid type: expected a number"));
  if (!version.is_number_integer() || version.get<std::int64_t>() != 2) {
    return std::unexpected(DecodeError(kInvalidVersion));
  }
  TRY_VOID(fixed_word(reader, "alg", kPartnerAlgorithm));
  PartnerSealed sealed;
  sealed.key_id = TRY(identifier(reader, "keyId"));
  sealed.enc = TRY(parse_string(*TRY(reader.required("enc")), StringRule::EncapsulatedKey));
  sealed.ct = TRY(parse_string(*TRY(reader.required("ct")), StringRule::Ciphertext));
  sealed.context = TRY(PartnerContext::from_json(*TRY(reader.required("context"))));
  return sealed;
}

ordered_json PartnerSealed::to_json() const {
  ordered_json out;
  out["v"] = 2;
  out["alg"] = kPartnerAlgorithm;
  out["keyId"] = key_id;
  out["enc"] = enc;
  out["ct"] = ct;
  out["context"] = context.to_json();
  return out;
}

// The casts are plain array lookups without a range check, so the argument must be one of the
// declared enum values.
std::string_view as_str(PartnerFailureCode code) { return kFailureCodes[static_cast<std::size_t>(code)]; }
std::string_view as_str(PartnerStatus status) { return kStatuses[static_cast<std::size_t>(status)]; }
std::string_view as_str(PartnerInvitation invitation) { return kInvitations[static_cast<std::size_t>(invitation)]; }

Decoded<PartnerStatus> partner_status_from_json(const json& value) {
  return static_cast<PartnerStatus>(TRY(word_index(value, kStatuses)));
}

// Unavailable leaves the switch and shares the closing sentence with any value that has no case,
// so the function always returns a text.
std::string PartnerFailure::message() const {
  switch (code) {
    case PartnerFailureCode::Offline:
      return "Talvorin couldn't reach the partner programme. Check the internet connection and try again.";
    case PartnerFailureCode::DesktopUpdateRequired:
      return "Update Talvorin to take part in the partner programme.";
    case PartnerFailureCode::SignInRequired:
      return "Open your workspace while signed in to take part in the partner programme.";
    case PartnerFailureCode::AlreadyApplied:
      return "You have already applied.";
    case PartnerFailureCode::Refused:
      return "The partner programme did not accept this request.";
    case PartnerFailureCode::AccountChanged:
      return "These partner settings were opened for another account. Open Settings again and try again.";
    case PartnerFailureCode::Unavailable:
      break;
  }
  return "The partner programme is unavailable right now. Try again later.";
}

ordered_json PartnerFailure::to_json() const {
  ordered_json out;
  out["code"] = as_str(code);
  out["message"] = message();
  // A status set alongside another code is left out, and AlreadyApplied without a status is
  // written without the key.
  if (code == PartnerFailureCode::AlreadyApplied && status) out["status"] = as_str(*status);
  return out;
}

// Checks each field by itself; whether the outer ids agree with the envelope is left to
// `validate`.
Decoded<PartnerInput> PartnerInput::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"id"}, {"teamKeyId"}, {"team"}}));
  PartnerInput input;
  input.id = TRY(identifier(reader, "id"));
  input.team_key_id = TRY(identifier(reader, "teamKeyId"));
  input.team = TRY(PartnerSealed::from_json(*TRY(reader.required("team"))));
  return input;
}

ordered_json PartnerInput::to_json() const {
  ordered_json out;
  out["id"] = id;
  out["teamKeyId"] = team_key_id;
  out["team"] = team.to_json();
  return out;
}

// Ties the envelope to its sender and its application. Each broken rule gives the same refusal, so
// the caller cannot tell which one failed.
PartnerCheck PartnerInput::validate(std::string_view expected_author) const {
  const PartnerContext& context = team.context;
  if (context.author != expected_author) return std::unexpected(PartnerFailure::refused());
  if (context.space != "application") return std::unexpected(PartnerFailure::refused());
  // The application's id must appear in both places of the context: with id "a1", thread and
  // entity must both be "a1".
  if (context.thread != id || context.entity != id) return std::unexpected(PartnerFailure::refused());
  if (team.key_id != team_key_id) return std::unexpected(PartnerFailure::refused());
  std::string compact;
  // Dumping throws when a string is not valid UTF-8, which a record filled in without the reader
  // could hold; that becomes a refusal and not an escaping exception.
  try {
    compact = to_json().dump();
  } catch (const json::exception&) {
    return std::unexpected(PartnerFailure::refused());
  }
  // Measures the compact dump in bytes, with keys and quotes included. Exactly 131,072 bytes still
  // pass.
  if (compact.size() > kMaxForwardedBytes) return std::unexpected(PartnerFailure::refused());
  return {};
}

Decoded<PartnerPin> PartnerPin::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"root"}, {"epoch"}, {"teamId"}, {"rosterHash"}}));
  PartnerPin pin;
  pin.root = TRY(reader.string("root"));
  const std::uint64_t epoch = TRY(reader.uint64("epoch"));
  // Compared while still 64 bits wide, because narrowing first would turn 4294967297 into epoch 1.
  if (epoch > UINT32_MAX) return std::unexpected(DecodeError("invalid value: `epoch` above the 32-bit range"));
  pin.epoch = static_cast<std::uint32_t>(epoch);
  pin.team_id = TRY(reader.string("teamId"));
  pin.roster_hash = TRY(reader.string("rosterHash"));
  return pin;
}

ordered_json PartnerPin::to_json() const {
  ordered_json out;
  out["root"] = root;
  out["epoch"] = epoch;
  out["teamId"] = team_id;
  out["rosterHash"] = roster_hash;
  return out;
}

// An unknown invitation word is already refused here, but the subject and the pin's strings are
// taken in any form until `validate`.
Decoded<PartnerPreferences> PartnerPreferences::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"subject"}, {"invitation", true}, {"pin", true}}));
  PartnerPreferences preferences;
  preferences.subject = TRY(reader.string("subject"));
  if (const json* invitation = reader.find("invitation")) {
    preferences.invitation = static_cast<PartnerInvitation>(TRY(word_index(*invitation, kInvitations)));
  }
  if (const json* pin = reader.find("pin")) preferences.pin = TRY(PartnerPin::from_json(*pin));
  return preferences;
}

ordered_json PartnerPreferences::to_json() const {
  ordered_json out;
  out["subject"] = subject;
  out["invitation"] = invitation ? ordered_json(as_str(*invitation)) : ordered_json(nullptr);
  out["pin"] = pin ? pin->to_json() : ordered_json(nullptr);
  return out;
}

PartnerCheck PartnerPreferences::validate() const {
  if (!is_valid_identifier(subject)) return std::unexpected(PartnerFailure::refused());
  // The subject is checked in every case; preferences without a pin need nothing more.
  if (!pin) return {};
  // Epoch 0, which is also the default of a new pin, is refused. The root must have the same form
  // as the roster hash: 43 characters for 32 bytes.
  const bool ok = pin->epoch != 0 && is_valid_identifier(pin->team_id) && pin->root.size() == 43 &&
                  base64url_decoded_length(pin->root) == 32u && is_sha256_digest(pin->roster_hash);
  if (!ok) return std::unexpected(PartnerFailure::refused());
  return {};
}

// Both times are optional and kept as text; neither their format nor their fit with the state is
// checked.
Decoded<PartnerApplication> PartnerApplication::from_json(const json& value) {
  const auto reader = TRY(FieldReader::open(value, {{"state"}, {"createdAt", true}, {"decidedAt", true}}));
  PartnerApplication application;
  application.state = TRY(partner_status_from_json(*TRY(reader.required("state"))));
  application.created_at = TRY(reader.optional_string("createdAt"));
  application.decided_at = TRY(reader.optional_string("decidedAt"));
  return application;
}

ordered_json PartnerApplication::to_json() const {
  ordered_json out;
  out["state"] = as_str(state);
  out["createdAt"] = optional_text(created_at);
  out["decidedAt"] = optional_text(decided_at);
  return out;
}

}  // namespace talvorin::domain::partners
