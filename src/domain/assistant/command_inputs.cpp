/*
 * Turns the JSON argument of each assistant command into a typed record and, for drafting and
 * saving, checks what the record says. Each `from_json` first passes the value through
 * `open_input`, then takes the fields one by one from the `FieldReader`, and the first failure
 * ends the read with no partial record handed back. Reading settles only shape and type; limits
 * and allowed characters are left to `validate`, so a record that was read can still be refused.
 * The two steps share no state, and `validate` changes nothing in the record.
 */
#include "domain/assistant/command_inputs.hpp"

#include <limits>

#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::assistant {
namespace {

// The object form with exactly the keys, or the array form with every position present.
Decoded<FieldReader> open_input(const Json& value, std::initializer_list<Key> keys) {
  // An array has no key names, so its length must match the key list exactly, optional keys
  // included. `SendMessageInput` lists four keys, so an array of three is refused with "invalid
  // length 3, expected 4 elements", although `attachedContext` may be left out of an object.
  if (value.is_array() && value.size() != keys.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                           std::to_string(keys.size()) + " elements");
  }
  return FieldReader::open(value, keys);
}

// A key that `find` does not yield is a success with an empty optional. Once a value is there it
// must pass `read`, so a malformed optional record fails the whole input instead of being dropped.
template <class T, class Read>
Decoded<std::optional<T>> optional_record(const FieldReader& r, std::string_view key, Read&& read) {
  const Json* value = r.find(key);
  if (value == nullptr) return std::optional<T>{};
  return TRY(read(*value));
}

// The limit is inclusive and counts characters, not bytes: 2000 pass, 2001 fail. Tab and line feed
// are the only control characters let through, so a carriage return is refused.
bool referral_reason_clean(std::string_view reason) {
  if (char_count(reason) > kReferralReasonLimit) return false;
  bool clean = true;
  // The callback cannot stop the walk, so the flag is only ever lowered and a later good character
  // cannot undo a bad one.
  for_each_code_point(reason, [&](char32_t c) {
    if (is_control(c) && c != U'\t' && c != U'\n') clean = false;
  });
  return clean;
}

}  // namespace

Decoded<SendMessageInput> SendMessageInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"requestId"}, {"chatId"}, {"text"}, {"attachedContext", true}}));
  SendMessageInput input;
  input.request_id = TRY(r.string("requestId"));
  input.chat_id = TRY(r.string("chatId"));
  input.text = TRY(r.string("text"));
  input.attached_context =
      TRY(optional_record<AttachedContextDescriptor>(r, "attachedContext", attached_context_from_json));
  return input;
}

Decoded<GenerateDraftInput> GenerateDraftInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"requestId"},
                                               {"chatId"},
                                               {"sessionId"},
                                               {"sourceNoteVersion"},
                                               {"kind"},
                                               {"recipient"},
                                               {"referralReason", true}}));
  GenerateDraftInput input;
  input.request_id = TRY(r.string("requestId"));
  input.chat_id = TRY(r.string("chatId"));
  input.session_id = TRY(r.string("sessionId"));
  // Read at full 64-bit width so that a version such as 0 or 5000000000 still reaches `validate`
  // and gets its user-facing error, not a decoder's reason.
  input.source_note_version = TRY(r.int64("sourceNoteVersion"));
  // The inner `TRY` fails when the key is missing, the outer one when its value is no known kind;
  // the pointer is dereferenced only after the first has passed.
  input.kind = TRY(draft_kind_from_json(*TRY(r.required("kind"))));
  input.recipient = TRY(recipient_from_json(*TRY(r.required("recipient"))));
  input.referral_reason = TRY(r.optional_string("referralReason"));
  return input;
}

Status GenerateDraftInput::validate() const {
  TRY_VOID(validate_uuid_id(chat_id, "Chat ID"));
  TRY_VOID(validate_uuid_id(session_id, "Session ID"));
  TRY_VOID(recipient.validate());
  // The upper bound keeps the version within the 32-bit `source_note_version` of
  // `AssistantDraftRecord`: 4294967295 passes, 4294967296 does not.
  if (source_note_version < 1 || source_note_version > std::numeric_limits<std::uint32_t>::max()) {
    return fail(AssistantError::NoteVersionInvalid);
  }
  // A reason belongs to a referral alone. For the other kinds its mere presence is refused, even
  // as an empty string.
  if (kind == AssistantDraftKind::Referral) {
    // Trimming serves only this test. The reason keeps its outer spaces, and they count towards
    // the limit checked next.
    if (!referral_reason || trim(*referral_reason).empty()) return fail(AssistantError::ReferralReasonMissing);
    if (!referral_reason_clean(*referral_reason)) return fail(AssistantError::ReferralReasonInvalid);
  } else if (referral_reason) {
    return fail(AssistantError::ReferralReasonInvalid);
  }
  return {};
}

Decoded<PrepareSessionInput> PrepareSessionInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"requestId"}, {"clientId"}}));
  // The values fill the fields by position, so they must follow the declaration order in the
  // struct. Both are strings, so a swap would still compile; the same holds for the other braced
  // returns below.
  return PrepareSessionInput{TRY(r.string("requestId")), TRY(r.string("clientId"))};
}

Decoded<AssistantRequestInput> AssistantRequestInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"requestId"}}));
  return AssistantRequestInput{TRY(r.string("requestId"))};
}

Decoded<AssistantDraftInput> AssistantDraftInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"id"}}));
  return AssistantDraftInput{TRY(r.string("id"))};
}

Decoded<SaveDraftInput> SaveDraftInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"id"}, {"document"}, {"recipient", true}}));
  SaveDraftInput input;
  input.id = TRY(r.string("id"));
  input.document = TRY(notes::summary::node_from_json(*TRY(r.required("document"))));
  input.recipient = TRY(optional_record<RecipientFields>(r, "recipient", recipient_from_json));
  return input;
}

// The id comes last because its check also yields the return value. `id` itself stays as sent, so
// a caller that wants the canonical form must use the result.
Result<std::string> SaveDraftInput::validate() const {
  TRY_VOID(notes::summary::validate_document(document));
  if (recipient) TRY_VOID(recipient->validate());
  return validate_uuid_id(id, "Draft ID");
}

Decoded<ExportAssistantDraftInput> ExportAssistantDraftInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"id"}, {"password", true}}));
  return ExportAssistantDraftInput{TRY(r.string("id")), TRY(r.optional_string("password"))};
}

Decoded<NewChatInput> NewChatInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"incognito"}}));
  return NewChatInput{TRY(r.boolean("incognito"))};
}

Decoded<ChatInput> ChatInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"id"}}));
  return ChatInput{TRY(r.string("id"))};
}

Decoded<RenameChatInput> RenameChatInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"id"}, {"title"}}));
  return RenameChatInput{TRY(r.string("id")), TRY(r.string("title"))};
}

Decoded<LatestPrepareInput> LatestPrepareInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"clientId"}}));
  return LatestPrepareInput{TRY(r.string("clientId"))};
}

Decoded<AssistantCitationProofInput> AssistantCitationProofInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"chatId"}, {"messageId"}, {"sourceId"}, {"surrounding"}}));
  return AssistantCitationProofInput{TRY(r.string("chatId")), TRY(r.string("messageId")), TRY(r.string("sourceId")),
                                     TRY(r.boolean("surrounding"))};
}

Decoded<SaveAssistantSettingsInput> SaveAssistantSettingsInput::from_json(const Json& value) {
  const FieldReader r = TRY(open_input(value, {{"scope"}, {"expectedRevision"}}));
  SaveAssistantSettingsInput input;
  input.scope = TRY(scope_from_json(*TRY(r.required("scope"))));
  input.expected_revision = TRY(r.int64("expectedRevision"));
  return input;
}

}  // namespace talvorin::domain::assistant
