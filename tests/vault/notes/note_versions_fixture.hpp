// Finalised note versions written as the notes store keeps them (format snapshot, document,
// its SHA-256, the clinician who finalised it, source fields and generation provenance), for
// the tests that read them back through an export.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <optional>
#include <string>

#include "domain/notes/editor_node.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/summary_records.hpp"

namespace talvorin::vault::testing {

// Wraps text as an SQL string literal and doubles each single quote, so it's becomes 'it''s' and
// the quote does not end the literal early.
inline std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Gives the digest as 64 lowercase hex digits, high half of each byte first: a byte of 0x3A adds
// "3a".
inline std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// A draft's provenance naming its source; `examples` learned examples applied.
inline domain::notes::summary::SummaryProvenance generated_from(domain::notes::summary::SummarySourceKind kind,
                                                                std::int64_t revision, std::int64_t speaker_revision,
                                                                std::size_t examples = 0) {
  domain::notes::summary::SummaryProvenance p;
  p.model_id = "notes-model";
  p.model_revision = "r7";
  p.runtime_version = "runtime-2";
  p.prompt_version = 3;
  p.temperature = 0.2f;
  p.seed = 11;
  p.prompt_tokens = 900;
  p.generated_tokens = 300;
  p.source_kind = kind;
  p.source_revision = revision;
  p.speaker_revision = speaker_revision;
  p.generation = 1;
  p.learning.policy_version = 1;
  p.learning.format_fingerprint = std::string(64, 'f');
  for (std::size_t i = 0; i < examples; ++i) {
    std::string id = std::to_string(i + 1);
    // Pads the number to the twelve digits of the last ID group, so the first example ends in
    // 000000000001 and the tenth in 000000000010.
    id = "11111111-2222-4333-8444-" + std::string(12 - id.size(), '0') + id;
    p.learning.examples.push_back({id, 1, "subjective", std::string(64, 'e')});
  }
  return p;
}

// A row needs only a session and a document; the other members have defaults or are derived in
// insert_sql. Tests fill it with designated initialisers, which must follow the order of
// declaration.
struct NoteVersionRow {
  std::string session;
  std::int64_t version = 1;
  domain::notes::summary::EditorNode document;
  std::string format_id = "soap";
  std::string finalised_at = "2026-01-02T10:00:00Z";
  std::string finalised_by = R"({"name":"Dr Ana Reyes","role":"Psychotherapist"})";
  // "source_revision, source_speaker_revision, source_kind" as SQL values, and the stored
  // provenance text or SQL NULL; by default taken from `provenance`.
  std::optional<domain::notes::summary::SummaryProvenance> provenance;
  // When set, this and provenance_sql are put into the statement unquoted and win over the values
  // taken from provenance.
  std::optional<std::string> source_sql;
  std::optional<std::string> provenance_sql;
  // When empty, the digest is computed from the document text. A value given here is stored as it
  // is, even if it does not match the document.
  std::optional<std::string> sha256;

  std::string insert_sql() const {
    // Serialised once, so the digest is taken over the same bytes that go into the document
    // column.
    const auto document_text = domain::notes::summary::to_json_text(document);
    // format_id must name a built-in format, because the result is unwrapped without a check.
    const auto format = domain::notes::builtin_format(format_id).value();
    std::string source = "NULL,NULL,NULL";
    std::string stored = "NULL";
    // Without provenance the three source columns and the provenance column are all NULL. With it,
    // source becomes three comma-separated values, the last one quoted, to fill three columns at
    // once.
    if (provenance) {
      source = std::to_string(provenance->source_revision) + "," + std::to_string(provenance->speaker_revision) + ",'" +
               std::string(domain::notes::summary::stored_word(provenance->source_kind)) + "'";
      stored = sql_text(provenance->to_json_text());
    }
    return "INSERT INTO note_versions(session_id,version,format_snapshot,document,sha256,finalised_at,finalised_by,"
           "source_revision,source_speaker_revision,source_kind,generation_provenance) VALUES (" +
           sql_text(session) + "," + std::to_string(version) + "," + sql_text(domain::notes::to_json_text(format)) +
           "," + sql_text(document_text) + "," + sql_text(sha256.value_or(sha256_hex(document_text))) + "," +
           sql_text(finalised_at) + "," + sql_text(finalised_by) + "," + source_sql.value_or(source) + "," +
           provenance_sql.value_or(stored) + ")";
  }
};

}  // namespace talvorin::vault::testing
