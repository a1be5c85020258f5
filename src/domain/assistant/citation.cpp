/*
 * Reads and writes citations and their evidence as JSON, and computes the hash that ties a
 * citation to the text it cites. The readers are layered: the list, tree and text forms all end in
 * the cursor readers. The hash path runs from evidence_identity_hash to identity_text, which
 * starts from the same JSON writer used for output, and on to identity_seconds_text for the start
 * time. The key order and value forms of that writer are therefore part of the hash: changing them
 * gives existing citations a different hash.
 */
#include "domain/assistant/citation.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <openssl/evp.h>

#include "core/base/hex.hpp"
#include "domain/errors/assistant_error.hpp"

namespace talvorin::domain::assistant {
namespace {

constexpr std::string_view kCitation = "AssistantCitation";
constexpr std::string_view kEvidence = "AssistantEvidence";

}  // namespace

void write_json(JsonWriter& out, const AssistantCitation& citation) {
  out.begin_object();
  field(out, "evidenceHash", citation.evidence_hash);
  field(out, "sourceId", citation.source_id);
  field(out, "label", citation.label);
  field(out, "sessionId", citation.session_id);
  field(out, "part", citation.part);
  field(out, "sectionKey", citation.section_key);
  field(out, "noteVersion", citation.note_version);
  field(out, "lineId", citation.line_id);
  // Must stay the last member, because identity_text cuts it off the end of the text and writes it
  // again.
  field(out, "startSeconds", citation.start_seconds);
  out.end_object();
}

void write_json(JsonWriter& out, const AssistantEvidence& evidence) {
  out.begin_object();
  field(out, "sourceId", evidence.source_id);
  field(out, "text", evidence.text);
  out.end_object();
}

std::string to_json(const AssistantCitation& citation) {
  return write_text([&](JsonWriter& out) { write_json(out, citation); });
}

std::string to_json(const AssistantEvidence& evidence) {
  return write_text([&](JsonWriter& out) { write_json(out, evidence); });
}

std::string citations_json(const std::vector<AssistantCitation>& citations) {
  return write_text([&](JsonWriter& out) {
    write_array(out, citations, [](JsonWriter& o, const AssistantCitation& c) { write_json(o, c); });
  });
}

std::string evidence_json(const std::vector<AssistantEvidence>& evidence) {
  return write_text([&](JsonWriter& out) {
    write_array(out, evidence, [](JsonWriter& o, const AssistantEvidence& e) { write_json(o, e); });
  });
}

Decoded<AssistantCitation> read_citation(JsonCursor& in) {
  AssistantCitation c;
  // The callback switches on a key's position in this list, so the list and the cases must keep
  // the same order. The entries flagged true are those read through the optional readers.
  TRY_VOID(read_record(in, kCitation,
                       {{"evidenceHash"},
                        {"sourceId"},
                        {"label"},
                        {"sessionId"},
                        {"part"},
                        {"sectionKey", true},
                        {"noteVersion", true},
                        {"lineId", true},
                        {"startSeconds", true}},
                       [&](std::size_t key) -> Decoded<void> {
                         switch (key) {
                           case 0:
                             c.evidence_hash = TRY(in.string());
                             break;
                           case 1:
                             c.source_id = TRY(in.string());
                             break;
                           case 2:
                             c.label = TRY(in.string());
                             break;
                           case 3:
                             c.session_id = TRY(in.string());
                             break;
                           case 4:
                             c.part = TRY(in.string());
                             break;
                           case 5:
                             c.section_key = TRY(read_optional_string(in));
                             break;
                           case 6:
                             c.note_version = TRY(read_optional_i64(in));
                             break;
                           case 7:
                             c.line_id = TRY(read_optional_string(in));
                             break;
                           default:
                             c.start_seconds = TRY(read_optional_f64(in));
                             break;
                         }
                         return {};
                       }));
  return c;
}

Decoded<AssistantEvidence> read_evidence(JsonCursor& in) {
  AssistantEvidence e;
  TRY_VOID(read_record(in, kEvidence, {{"sourceId"}, {"text"}}, [&](std::size_t key) -> Decoded<void> {
    (key == 0 ? e.source_id : e.text) = TRY(in.string());
    return {};
  }));
  return e;
}

Decoded<std::vector<AssistantCitation>> read_citations(JsonCursor& in) {
  return read_list<AssistantCitation>(in, [](JsonCursor& c) { return read_citation(c); });
}

Decoded<std::vector<AssistantEvidence>> read_evidence_list(JsonCursor& in) {
  return read_list<AssistantEvidence>(in, [](JsonCursor& c) { return read_evidence(c); });
}

Decoded<AssistantCitation> citation_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_citation(in); });
}

Decoded<AssistantEvidence> evidence_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_evidence(in); });
}

Decoded<std::vector<AssistantCitation>> citations_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_citations(in); });
}

Decoded<std::vector<AssistantEvidence>> evidence_list_from_json(const Json& value) {
  return read_tree(value, [](JsonCursor& in) { return read_evidence_list(in); });
}

Decoded<AssistantCitation> read_citation(std::string_view text) {
  return read_whole(text, [](JsonCursor& in) { return read_citation(in); });
}

Decoded<std::vector<AssistantCitation>> read_citations(std::string_view text) {
  return read_whole(text, [](JsonCursor& in) { return read_citations(in); });
}

// Spells a number in one fixed way for hashing. Plain decimals are used from 1e-5 up to but not
// including 1e16, always with a decimal point, and an exponent form outside that range. A value
// that is not finite gives "null", the same text as an absent start time.
std::string identity_seconds_text(double value) {
  if (!std::isfinite(value)) return "null";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
  // gives "-0.0".
  const std::string sign = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return sign + "0.0";
  // The shortest digits that read back to the same value, and their decimal exponent.
  std::array<char, 40> buffer{};
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(written.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  const char* from = scientific.data() + e + 1;
  // from_chars accepts a minus sign but not a plus, so the plus of "1.5e+03" is skipped; otherwise
  // the parse would fail and leave the exponent at 0.
  if (*from == '+') ++from;
  std::from_chars(from, scientific.data() + scientific.size(), exponent);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    // 0.00125 has digits "125" and exponent -3, so -(-3) - 1 = 2 zeros follow the point:
    // "0.00125".
    if (exponent < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    // The number of digits before the decimal point. For 1500 the digits are "15" and whole is 4,
    // so two zeros and ".0" are added: "1500.0". For 12.5 the digits are "125" and whole is 2,
    // which splits them into "12.5".
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0') + ".0";
    return sign + digits.substr(0, whole) + "." + digits.substr(whole);
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  // to_string gives the exponent without the leading zero that to_chars writes, so 2.5e-7 becomes
  // "2.5e-7" and 1e16 becomes "1e+16".
  return out + "e" + (exponent < 0 ? "-" : "+") + std::to_string(std::abs(exponent));
}

// Gives the text that identifies what is cited. The hash, source id and label are emptied, so two
// citations that differ only in these have the same identity, but their keys stay in the text with
// empty strings. The session, part, section key, note version, line id and start time all count.
std::string identity_text(const AssistantCitation& citation) {
  AssistantCitation blank = citation;
  blank.evidence_hash.clear();
  blank.source_id.clear();
  blank.label.clear();
  // Resetting the time makes the JSON end in a known "null}", whatever the real value is, so the
  // tail can be replaced without parsing.
  blank.start_seconds.reset();
  std::string out = to_json(blank);
  // The JSON library's shortest form ("1e-05", "1e+15") is not the identity's; the last member is
  // written again in the identity's own form.
  constexpr std::string_view kAbsent = "null}";
  assert(out.ends_with(kAbsent));
  if (citation.start_seconds) {
    // Drops the five characters "null}" and puts the number and the brace back: a start of 12.5
    // ends the text with "startSeconds":12.5}.
    out.resize(out.size() - kAbsent.size());
    out += identity_seconds_text(*citation.start_seconds) + "}";
  }
  return out;
}

// Hashes the identity, one zero byte and the cited text with SHA-256 and returns 64 lower-case hex
// digits. A change in either the place cited or the text gives a different hash.
Result<std::string> evidence_identity_hash(const AssistantCitation& citation, std::string_view text) {
  const std::string identity = identity_text(citation);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Marks where the identity ends. Without it, "ab" followed by "c" and "a" followed by "bc" would
  // feed the digest the same bytes.
  const unsigned char zero = 0;
  // The chain stops at the first step that fails, so a null context never reaches the digest
  // calls.
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, identity.data(), identity.size()) == 1 &&
                  EVP_DigestUpdate(context, &zero, 1) == 1 &&
                  EVP_DigestUpdate(context, text.data(), text.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  // Runs before the result is tested, so the context is released on failure too; freeing a null
  // context does nothing.
  EVP_MD_CTX_free(context);
  if (!ok) return fail(AssistantError::ProofUncheckable);
  // The buffer has room for the largest digest, so only the length reported by the final step is
  // converted.
  return core::base::lower_hex(std::span(digest.data(), length));
}

}  // namespace talvorin::domain::assistant
