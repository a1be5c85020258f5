#include "domain/app_lock/lock_credential.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::app_lock {
namespace {

bool batch_valid(const FailureBatch& batch) {
  return !batch.id.is_nil() && batch.count >= 1 && batch.count <= kMaxBatchFailures && batch.first_at_ms >= 0 &&
         batch.first_at_ms <= batch.last_at_ms && static_cast<std::uint64_t>(batch.last_at_ms) <= kTimeLimitMs;
}

bool verifier_matches(const LockCredential& c) { return c.verifier && c.verifier->method() == c.method; }

std::uint32_t wait_seconds(std::uint64_t not_before_ms, std::uint64_t now_ms) {
  const std::uint64_t seconds = (not_before_ms - now_ms + 999) / 1000;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(seconds);
}

Uuid random_v4() {
  Uuid id;
  do {
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) id.bytes = {};
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  } while (id.is_nil());
  return id;
}

using domain::FieldReader;

std::optional<LockCredential> read_fields(const nlohmann::json& root, const OwnerDigest& expected_owner,
                                          bool& other_owner) {
  auto reader = FieldReader::open(root, {{"version"},
                                         {"owner"},
                                         {"revision"},
                                         {"method"},
                                         {"verifier", true},
                                         {"attempts"},
                                         {"biometric"},
                                         {"idleMinutes"},
                                         {"pending", true}});
  if (!reader) return std::nullopt;
  const auto* owner_value = reader->find("owner");
  if (owner_value == nullptr || !owner_value->is_array() || owner_value->size() != 32) return std::nullopt;
  LockCredential c;
  for (std::size_t i = 0; i < 32; ++i) {
    const auto& byte = (*owner_value)[i];
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return std::nullopt;
    c.owner[i] = static_cast<std::uint8_t>(byte.get<std::uint64_t>());
  }
  if (c.owner != expected_owner) {
    other_owner = true;
    return std::nullopt;
  }
  const auto version = reader->uint64("version");
  const auto revision = reader->uint64("revision");
  const auto method_word = reader->string("method");
  const auto verifier_text = reader->optional_string("verifier");
  const auto biometric = reader->boolean("biometric");
  const auto idle = reader->uint64("idleMinutes");
  if (!version || *version != 1 || !revision || *revision == 0 || !method_word || !verifier_text || !biometric || !idle)
    return std::nullopt;
  const auto method = parse_app_lock_method(*method_word);
  const auto idle_minutes = parse_idle_minutes(*idle);
  const auto* attempts_value = reader->find("attempts");
  if (!method || !idle_minutes || attempts_value == nullptr) return std::nullopt;
  auto attempts = UnlockAttempts::from_json(*attempts_value);
  if (!attempts) return std::nullopt;
  c.revision = *revision;
  c.method = *method;
  c.attempts = *attempts;
  c.biometric = *biometric;
  c.idle_minutes = *idle_minutes;
  if (*verifier_text) {
    auto verifier = SecretVerifier::from_phc(*method, SecretString::copy_of(**verifier_text));
    if (!verifier) return std::nullopt;
    c.verifier = std::move(*verifier);
  }
  if (const auto* pending = reader->find("pending")) {
    auto batch_reader = FieldReader::open(*pending, {{"id"}, {"count"}, {"firstAtMs"}, {"lastAtMs"}});
    if (!batch_reader) return std::nullopt;
    const auto id_text = batch_reader->string("id");
    const auto count = batch_reader->uint64("count");
    const auto first = batch_reader->uint64("firstAtMs");
    const auto last = batch_reader->uint64("lastAtMs");
    if (!id_text || !count || !first || !last || *count > kMaxBatchFailures || *first > kTimeLimitMs ||
        *last > kTimeLimitMs)
      return std::nullopt;
    const auto id = Uuid::parse(*id_text);
    if (!id) return std::nullopt;
    c.pending = FailureBatch{*id, static_cast<std::uint32_t>(*count), static_cast<std::int64_t>(*first),
                             static_cast<std::int64_t>(*last)};
  }
  return c;
}

}  // namespace

std::optional<IdleMinutes> parse_idle_minutes(std::uint64_t minutes) {
  for (IdleMinutes m :
       {IdleMinutes::One, IdleMinutes::Five, IdleMinutes::Fifteen, IdleMinutes::Thirty, IdleMinutes::Sixty}) {
    if (static_cast<std::uint64_t>(m) == minutes) return m;
  }
  return std::nullopt;
}

LockCredential LockCredential::disabled(const OwnerDigest& owner) {
  LockCredential c;
  c.owner = owner;
  return c;
}

bool LockCredential::consistent() const {
  if (attempts.failures > kMaxUnlockFailures) return false;
  if (method == AppLockMethod::Off)
    return attempts.failures == 0 && attempts.not_before_ms == 0 && !verifier && !biometric && !pending;
  return verifier_matches(*this) && (!pending || batch_valid(*pending));
}

std::expected<SecretString, CredentialInvalid> LockCredential::encode(std::uint64_t next_revision) const {
  if (next_revision == 0 || revision == UINT64_MAX || next_revision != revision + 1 || !consistent())
    return std::unexpected(CredentialInvalid{});
  // Built by hand so that the verifier never passes through an unwiped buffer.
  SecretString text = SecretString::with_capacity(128);
  text.append("{\"version\":1,\"owner\":[");
  for (std::size_t i = 0; i < owner.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(std::to_string(owner[i]));
  }
  text.append("],\"revision\":" + std::to_string(next_revision) + ",\"method\":\"");
  text.append(as_str(method));
  text.append("\",\"verifier\":");
  if (verifier) {
    // PHC text holds only [A-Za-z0-9$=,+/-], nothing that needs escaping.
    text.push_back('"');
    text.append(verifier->phc().view());
    text.push_back('"');
  } else {
    text.append("null");
  }
  text.append(",\"attempts\":" + attempts.to_json().dump());
  text.append(std::string(",\"biometric\":") + (biometric ? "true" : "false"));
  text.append(",\"idleMinutes\":" + std::to_string(static_cast<std::uint32_t>(idle_minutes)));
  text.append(",\"pending\":");
  if (pending) {
    text.append("{\"id\":\"" + pending->id.to_string() + "\",\"count\":" + std::to_string(pending->count) +
                ",\"firstAtMs\":" + std::to_string(pending->first_at_ms) +
                ",\"lastAtMs\":" + std::to_string(pending->last_at_ms) + "}");
  } else {
    text.append("null");
  }
  text.push_back('}');
  if (text.size() > kMaxCredentialBytes) return std::unexpected(CredentialInvalid{});
  return text;
}

std::expected<LockCredential, CredentialDecodeError> LockCredential::decode(const OwnerDigest& expected_owner,
                                                                            SecretString text) {
  if (text.size() > kMaxCredentialBytes) return std::unexpected(CredentialDecodeError::Invalid);
  auto root = domain::parse_text(text.view());
  if (!root || !root->is_object()) return std::unexpected(CredentialDecodeError::Invalid);
  bool other_owner = false;
  auto credential = read_fields(*root, expected_owner, other_owner);
  if (other_owner) return std::unexpected(CredentialDecodeError::DifferentOwner);
  if (!credential || !credential->consistent()) return std::unexpected(CredentialDecodeError::Invalid);
  return std::move(*credential);
}

UnlockGate LockCredential::gate(std::uint64_t now_ms) const {
  if (pending && pending->count >= kMaxBatchFailures) return {UnlockGate::Kind::SystemOnly};
  if (attempts.failures > 9) return {UnlockGate::Kind::SystemOnly};
  if (now_ms >= attempts.not_before_ms) return {UnlockGate::Kind::Allowed};
  return {UnlockGate::Kind::Wait, wait_seconds(attempts.not_before_ms, now_ms)};
}

std::expected<UnlockGate, CredentialInvalid> LockCredential::failed_secret(std::uint64_t now_ms) {
  if (attempts.failures > kMaxUnlockFailures || method == AppLockMethod::Off || !verifier_matches(*this) ||
      now_ms > kTimeLimitMs || (pending && !batch_valid(*pending)))
    return std::unexpected(CredentialInvalid{});
  if (pending && pending->count >= kMaxBatchFailures) return UnlockGate{UnlockGate::Kind::SystemOnly};
  if (attempts.failures >= kMaxUnlockFailures) return UnlockGate{UnlockGate::Kind::SystemOnly};
  if (now_ms < attempts.not_before_ms)
    return UnlockGate{UnlockGate::Kind::Wait, wait_seconds(attempts.not_before_ms, now_ms)};
  const auto now = static_cast<std::int64_t>(now_ms);
  if (pending) {
    pending->count += 1;
    pending->last_at_ms = std::max(pending->last_at_ms, now);
  } else {
    pending = FailureBatch{random_v4(), 1, now, now};
  }
  attempts.record_failure(now_ms);
  return gate(now_ms);
}

std::expected<void, ReplaceRefusal> LockCredential::replace_verifier(AppLockMethod new_method,
                                                                     std::optional<SecretVerifier> new_verifier,
                                                                     bool new_biometric, IdleMinutes idle) {
  // The new verifier's PHC text is wiped by its own destructor on the refusal path.
  if (pending) return std::unexpected(ReplaceRefusal::FailuresPending);
  method = new_method;
  verifier = std::move(new_verifier);
  biometric = new_biometric;
  idle_minutes = idle;
  attempts = UnlockAttempts{};
  const bool valid = method == AppLockMethod::Off ? !verifier && !biometric : verifier_matches(*this);
  if (!valid) return std::unexpected(ReplaceRefusal::InvalidCombination);
  return {};
}

}  // namespace talvorin::domain::app_lock
