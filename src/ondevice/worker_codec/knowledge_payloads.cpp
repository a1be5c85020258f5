/*
 * Converts knowledge and voice records to and from JSON payloads, and zeroes the working copies
 * made on the way. Input records are checked by validate and serialised by to_payload; parsing
 * goes through parse_closed, which wipes the parsed document whether or not the record was
 * accepted. Parsing checks shape and types, while validate applies the counts and text limits, so
 * a parsed input still needs validate.
 */
#include "ondevice/worker_codec/knowledge_payloads.hpp"

#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "ondevice/worker_codec/json_reading.hpp"
#include "ondevice/worker_codec/record_reader.hpp"
#include "ondevice/worker_codec/text_rules.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

using nlohmann::json;
using namespace detail;

// Counted in bytes and inclusive, so a text of exactly 65,536 bytes passes.
constexpr std::size_t kMaxKnowledgeTextBytes = 65'536;

// Tab and line feed are the only control characters a knowledge text may hold.
bool is_usable_text(std::string_view text) {
  // Checked first, so an oversized text is never scanned.
  if (text.size() > kMaxKnowledgeTextBytes) return false;
  const bool allowed = for_each_scalar(text, [](char32_t c) { return c == '\t' || c == '\n' || !is_control(c); });
  // A text of only tabs and line feeds passes the scan but trims to nothing, and is refused.
  return allowed && !trim_unicode_whitespace(text).empty();
}

// The parsed document held copies of clinical text: zero them before it is freed.
// Iterative, since a worker's payload may nest deeply.
void wipe_json_strings(json& root) {
  // Pending nodes are kept on the heap, so deep nesting does not use up the call stack. The
  // pointers stay valid because wiping changes string contents and never the shape of the tree.
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      wipe_text(value->get_ref<std::string&>());
    } else if (value->is_structured()) {
      for (auto& child : *value) pending.push_back(&child);
    }
  }
}

std::vector<std::string> text_list(const json& value) {
  std::vector<std::string> out;
  for (const json& item : as_array(value)) out.push_back(as_text(item));
  return out;
}

std::vector<std::byte> to_bytes(const std::string& text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// The reader must return a record that owns its data, since the document behind Fields is wiped
// before this returns. It signals refusal by throwing Undecodable, which is caught here so the
// wipe still runs.
template <class T, class Read>
std::optional<T> parse_closed(std::string_view payload, Read&& read) {
  auto parsed = parse_strict(payload);
  if (!parsed) return std::nullopt;
  std::optional<T> out;
  try {
    out.emplace(read(Fields(*parsed)));
  } catch (const Undecodable&) {
    out.reset();
  }
  wipe_json_strings(*parsed);
  return out;
}

}  // namespace

void wipe_text(std::string& text) {
  // Goes by capacity, not length, because a buffer can still hold the tail of an earlier, longer
  // text. OPENSSL_cleanse is used because a plain memset before a free may be optimised away.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

void wipe_texts(std::vector<std::string>& texts) {
  const std::size_t spare = texts.capacity() - texts.size();
  // Short strings are stored inside the string object itself, so unused slots can still hold text
  // from elements that were removed. No live string sits there, so raw zeroing destroys none.
  if (spare > 0) OPENSSL_cleanse(static_cast<void*>(texts.data() + texts.size()), spare * sizeof(std::string));
  // Must come before clear, which would destroy the strings and release their buffers with the
  // text still in them.
  for (std::string& text : texts) {
    wipe_text(text);
    text.shrink_to_fit();
  }
  texts.clear();
  texts.shrink_to_fit();
}

void wipe_bytes(std::vector<std::byte>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

KnowledgeEmbeddingInput& KnowledgeEmbeddingInput::operator=(KnowledgeEmbeddingInput&& other) noexcept {
  // Without this test, self-assignment would wipe the very texts it is about to move.
  if (this != &other) {
    // The old texts are zeroed first because the move assignment would release their buffers as
    // they are.
    wipe_texts(texts);
    role = other.role;
    texts = std::move(other.texts);
  }
  return *this;
}

ProtocolResult<void> KnowledgeEmbeddingInput::validate() const {
  bool ok = !texts.empty() && texts.size() <= 32;
  // Once ok is false the remaining texts are not scanned.
  for (const std::string& text : texts) ok = ok && is_usable_text(text);
  if (!ok) return std::unexpected(ProtocolError::fixed("knowledge input out of bounds"));
  return {};
}

std::vector<std::byte> KnowledgeEmbeddingInput::to_payload() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["role"] = as_str(role);
  out["texts"] = texts;
  // Invalid UTF-8 is replaced instead of throwing, so such text cannot skip the wipes below.
  std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto bytes = to_bytes(text);
  // The dump and the JSON tree each hold another copy of the texts, so both are zeroed. The
  // returned bytes are left for the caller to wipe, for instance through WipedBytes.
  wipe_text(text);
  for (auto& item : out["texts"]) wipe_text(item.get_ref<std::string&>());
  return bytes;
}

std::optional<KnowledgeEmbeddingInput> KnowledgeEmbeddingInput::parse(std::string_view payload) {
  return parse_closed<KnowledgeEmbeddingInput>(payload, [](const Fields& f) {
    // Runs before any text is copied, so a record with an extra key is refused early.
    f.only({"role", "texts"});
    return KnowledgeEmbeddingInput(as_enum(f.need("role"), kKnowledgeEmbeddingRole), text_list(f.need("texts")));
  });
}

KnowledgeRerankInput& KnowledgeRerankInput::operator=(KnowledgeRerankInput&& other) noexcept {
  if (this != &other) {
    // Both members are zeroed before either is replaced, for the same reason as in the embedding
    // input.
    wipe_text(query);
    wipe_texts(documents);
    query = std::move(other.query);
    documents = std::move(other.documents);
  }
  return *this;
}

ProtocolResult<void> KnowledgeRerankInput::validate() const {
  // Counts characters after trimming, so 1,024 letters with spaces around them still pass; the
  // byte limit covers the untrimmed query.
  const auto query_characters = scalar_count(trim_unicode_whitespace(query));
  bool ok = is_usable_text(query) && query_characters && *query_characters <= 1'024;
  ok = ok && !documents.empty() && documents.size() <= 20;
  for (const std::string& document : documents) ok = ok && is_usable_text(document);
  if (!ok) return std::unexpected(ProtocolError::fixed("rerank input out of bounds"));
  return {};
}

std::vector<std::byte> KnowledgeRerankInput::to_payload() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["query"] = query;
  out["documents"] = documents;
  std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto bytes = to_bytes(text);
  wipe_text(text);
  // Refers to the tree's own copy; the record's query is untouched and stays usable.
  wipe_text(out["query"].get_ref<std::string&>());
  for (auto& item : out["documents"]) wipe_text(item.get_ref<std::string&>());
  return bytes;
}

std::optional<KnowledgeRerankInput> KnowledgeRerankInput::parse(std::string_view payload) {
  return parse_closed<KnowledgeRerankInput>(payload, [](const Fields& f) {
    f.only({"query", "documents"});
    return KnowledgeRerankInput(as_text(f.need("query")), text_list(f.need("documents")));
  });
}

template <class Record>
std::optional<Record> parse_payload(std::string_view payload) {
  return parse_closed<Record>(payload, [](const Fields& f) { return read_closed<Record>(f); });
}

// The template body is visible only in this source file, so a further record type needs its own
// line here to link. The record is deduced from the return type.
template std::optional<KnowledgeEmbeddingResult> parse_payload(std::string_view);
template std::optional<KnowledgeRerankResult> parse_payload(std::string_view);
template std::optional<VoiceEmbeddingResult> parse_payload(std::string_view);

}  // namespace talvorin::ondevice::worker_codec
