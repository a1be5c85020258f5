/*
 * Converts knowledge records to and from text and bytes, and checks that their fields agree. A
 * source travels through to_json and source_from_json; reading checks only its shape and number
 * ranges, so validate must still be run for the limits on ids, keys and versions.
 * KnowledgeChunk::validate ties a chunk to its source and to the hash of its embedding text. A new
 * EmbeddingVector has to pass try_from, also when it comes from bytes. Chunk text and vector
 * values are overwritten by wipe when their owner is destroyed.
 */
#include "domain/knowledge/knowledge_records.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "domain/unicode_text.hpp"

namespace talvorin::domain::knowledge {
namespace {

// Searched in both directions, so a name given by as_str is read back by kind_from. The tag
// note_document has no entry: it exists only in source JSON, and such a source has the kind
// NoteSection.
constexpr std::array kKinds{std::pair{KnowledgeKind::Transcript, std::string_view{"transcript"}},
                            std::pair{KnowledgeKind::NoteSection, std::string_view{"note_section"}},
                            std::pair{KnowledgeKind::ClinicianNote, std::string_view{"clinician_note"}},
                            std::pair{KnowledgeKind::Recap, std::string_view{"recap"}}};
constexpr std::array kRoles{std::pair{KnowledgeSpeakerRole::Unknown, std::string_view{"unknown"}},
                            std::pair{KnowledgeSpeakerRole::Therapist, std::string_view{"therapist"}},
                            std::pair{KnowledgeSpeakerRole::Client, std::string_view{"client"}},
                            std::pair{KnowledgeSpeakerRole::Other, std::string_view{"other"}}};

using Json = nlohmann::ordered_json;
using Fail = std::unexpected<KnowledgeError>;

bool no_controls(std::string_view text) { return !domain::has_control(text); }

// The rules shared by a chunk's text and its context prefix.
bool valid_chunk_text(std::string_view text) {
  // The limit counts bytes, not characters, and text that trims to nothing is refused.
  if (text.size() > 65536 || domain::trim(text).empty()) return false;
  bool ok = true;
  domain::for_each_code_point(text, [&](char32_t c) {
    // Of the code points is_control reports, only tab and line feed are let through. The flag is
    // never set back to true, so one bad code point anywhere settles the result.
    if (domain::is_control(c) && c != U'\t' && c != U'\n') ok = false;
  });
  return ok;
}

// An absent version is written as null, so the key is present in the JSON of both note sources.
Json note_version_json(const std::optional<std::uint32_t>& version) { return version ? Json(*version) : Json(nullptr); }

// Records every object's keys while parsing, so a key given twice is caught.
struct DuplicateKeys {
  // One set per object still open, innermost last, so the same key in an outer and an inner object
  // is no repeat. The parsed value keeps a single entry per key, which is why repeats have to be
  // caught during parsing.
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
};

}  // namespace

std::string_view as_str(KnowledgeKind kind) {
  for (const auto& [k, text] : kKinds)
    if (k == kind) return text;
  // Reached only for a value that is no named member of the enum, such as a cast integer.
  return {};
}
std::string_view as_str(KnowledgeSpeakerRole role) {
  for (const auto& [r, text] : kRoles)
    if (r == role) return text;
  return {};
}
KResult<KnowledgeKind> kind_from(std::string_view text) {
  for (const auto& [k, stored] : kKinds)
    if (stored == text) return k;
  // The match is exact and case-sensitive: "recap" is a kind, "Recap" is not.
  return Fail(KnowledgeError::InvalidInput);
}
KResult<KnowledgeSpeakerRole> speaker_role_from(std::string_view text) {
  for (const auto& [r, stored] : kRoles)
    if (stored == text) return r;
  return Fail(KnowledgeError::InvalidInput);
}

std::string format_date(Date date) {
  char text[16];
  // Padding turns year 987, month 3, day 7 into 0987-03-07, the form parse_date reads back. The
  // buffer also has room for a five-digit year with a minus sign.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

std::optional<Date> parse_date(std::string_view text) {
  // The exact length lets the fixed offsets below be read without further bounds checks, and it
  // refuses unpadded months and trailing text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  Date date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
            std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: 0987-02-30 gets this far and is refused here.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Works from the variant's index, so reordering the alternatives of KnowledgeSource changes the
// result without a compile error. A section and a whole document, indexes 1 and 2, share one kind.
KnowledgeKind kind_of(const KnowledgeSource& source) {
  switch (source.index()) {
    case 0:
      return KnowledgeKind::Transcript;
    case 1:
    case 2:
      return KnowledgeKind::NoteSection;
    case 3:
      return KnowledgeKind::ClinicianNote;
    default:
      return KnowledgeKind::Recap;
  }
}

// Compiles only while each alternative has a part field, so a new source type needs one too.
std::uint32_t part_of(const KnowledgeSource& source) {
  return std::visit([](const auto& s) { return s.part; }, source);
}
void set_part(KnowledgeSource& source, std::uint32_t part) {
  std::visit([&](auto& s) { s.part = part; }, source);
}

// The part number is not restricted, so clinician note and recap sources, which hold nothing else,
// pass. A note version may be absent but not 0.
std::expected<void, KnowledgeError> validate(const KnowledgeSource& source) {
  bool ok = true;
  if (const auto* t = std::get_if<TranscriptSource>(&source)) {
    ok = !t->line_ids.empty() && t->line_ids.size() <= 128;
    // Holds views into line_ids, which outlives it. Inserting an id for the second time reports
    // false, and that refuses the source.
    std::unordered_set<std::string_view> seen;
    for (const auto& id : t->line_ids)
      ok = ok && !id.empty() && id.size() <= 128 && no_controls(id) && seen.insert(id).second;
  } else if (const auto* n = std::get_if<NoteSectionSource>(&source)) {
    ok = valid_key(n->section_key) && (!n->note_version || *n->note_version >= 1);
  } else if (const auto* d = std::get_if<NoteDocumentSource>(&source)) {
    ok = !d->note_version || *d->note_version >= 1;
  }
  if (!ok) return Fail(KnowledgeError::InvalidInput);
  return {};
}

std::string to_json(const KnowledgeSource& source) {
  // The ordered type keeps keys in the order they are assigned below. Changing that order changes
  // the text of sources that are otherwise equal.
  Json out = Json::object();
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TranscriptSource>) {
          out["kind"] = "transcript";
          out["lineIds"] = s.line_ids;
        } else if constexpr (std::is_same_v<S, NoteSectionSource>) {
          out["kind"] = "note_section";
          out["sectionKey"] = s.section_key;
          out["noteVersion"] = note_version_json(s.note_version);
        } else if constexpr (std::is_same_v<S, NoteDocumentSource>) {
          out["kind"] = "note_document";
          out["noteVersion"] = note_version_json(s.note_version);
        } else if constexpr (std::is_same_v<S, ClinicianNoteSource>) {
          out["kind"] = "clinician_note";
        } else {
          out["kind"] = "recap";
        }
        out["part"] = s.part;
      },
      source);
  return out.dump();
}

// Fails with one of two messages: until a known kind is found it names the whole enum, afterwards
// the variant. Neither repeats any of the input. Keys may come in any order.
std::expected<KnowledgeSource, std::string> source_from_json(std::string_view text) {
  const std::string tagged = "internally tagged enum KnowledgeSource";
  DuplicateKeys keys;
  Json value;
  try {
    // A key event carries the key's text and falls between the object_start that opened its set
    // and the object_end that drops it. Returning true keeps each parsed value.
    value = Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start) keys.open.emplace_back();
      if (event == Json::parse_event_t::object_end && !keys.open.empty()) keys.open.pop_back();
      if (event == Json::parse_event_t::key && !keys.open.empty() &&
          !keys.open.back().insert(parsed.get<std::string>()).second)
        keys.duplicate = true;
      return true;
    });
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(tagged);
  }
  if (!value.is_object() || !value.contains("kind") || !value["kind"].is_string()) return std::unexpected(tagged);
  const std::string kind = value["kind"].get<std::string>();
  struct Variant {
    std::string_view kind, name;
    std::vector<std::string_view> keys;
  };
  static const std::array<Variant, 5> kVariants{{
      {"transcript", "Transcript", {"lineIds", "part"}},
      {"note_section", "NoteSection", {"sectionKey", "noteVersion", "part"}},
      {"note_document", "NoteDocument", {"noteVersion", "part"}},
      {"clinician_note", "ClinicianNote", {"part"}},
      {"recap", "Recap", {"part"}},
  }};
  const Variant* variant = nullptr;
  for (const auto& v : kVariants)
    if (v.kind == kind) variant = &v;
  if (variant == nullptr) return std::unexpected(tagged);
  const std::string failure = "struct variant KnowledgeSource::" + std::string(variant->name);
  // Tested only once the variant is known, so that the error can name it. A repeat inside a nested
  // object counts as well.
  if (keys.duplicate) return std::unexpected(failure);
  // A key that belongs to another variant, such as lineIds in a recap, is refused and not ignored.
  for (const auto& [key, _] : value.items()) {
    if (key == "kind") continue;
    bool known = false;
    for (auto k : variant->keys) known = known || k == key;
    if (!known) return std::unexpected(failure);
  }
  auto u32 = [&](const Json& v) -> std::optional<std::uint32_t> {
    // Lets through whole numbers from 0 to 4294967295; -1, 1.0 and 4294967296 give nullopt. The
    // sign is tested before the unsigned read, which would turn a negative value into a huge one.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  };
  if (!value.contains("part")) return std::unexpected(failure);
  auto part = u32(value["part"]);
  if (!part) return std::unexpected(failure);
  std::optional<std::uint32_t> note_version;
  // A missing noteVersion and an explicit null both leave the version empty. A version of 0 is
  // read here and refused by validate.
  if (value.contains("noteVersion") && !value["noteVersion"].is_null()) {
    note_version = u32(value["noteVersion"]);
    if (!note_version) return std::unexpected(failure);
  }
  if (kind == "transcript") {
    if (!value.contains("lineIds") || !value["lineIds"].is_array()) return std::unexpected(failure);
    TranscriptSource source{.part = *part};
    for (const auto& id : value["lineIds"]) {
      if (!id.is_string()) return std::unexpected(failure);
      source.line_ids.push_back(id.get<std::string>());
    }
    return source;
  }
  if (kind == "note_section") {
    if (!value.contains("sectionKey") || !value["sectionKey"].is_string()) return std::unexpected(failure);
    return NoteSectionSource{value["sectionKey"].get<std::string>(), note_version, *part};
  }
  if (kind == "note_document") return NoteDocumentSource{note_version, *part};
  if (kind == "clinician_note") return ClinicianNoteSource{*part};
  return RecapSource{*part};
}

bool valid_key(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    // Explicit ranges do not depend on the locale, and no byte of a multi-byte UTF-8 character
    // falls inside them.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TextHash sha256(std::string_view text) {
  TextHash out{};
  // SHA256 writes 32 bytes through the bare pointer, so TextHash must keep that size.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::string embedding_text(std::string_view text, const std::optional<std::string>& context_prefix) {
  if (!context_prefix) return std::string(text);
  std::string out;
  // With the full length reserved the appends do not reallocate, which would release a partial
  // copy of the text without wiping it. A prefix that is present but empty still adds the line
  // feed.
  out.reserve(context_prefix->size() + 1 + text.size());
  out.append(*context_prefix).append("\n").append(text);
  return out;
}

// Each copy of a chunk clears its own text and prefix; ids, keys and the hash are not overwritten.
KnowledgeChunk::~KnowledgeChunk() {
  wipe(text);
  if (context_prefix) wipe(*context_prefix);
}

std::string KnowledgeChunk::embedding_text() const { return knowledge::embedding_text(text, context_prefix); }

std::expected<void, KnowledgeError> KnowledgeChunk::validate() const {
  auto ok = [&]() {
    if (!knowledge::validate(source)) return false;
    if (id.is_nil() || session_id.is_nil() || client_id.is_nil()) return false;
    if (kind != kind_of(source)) return false;
    if (!valid_chunk_text(text)) return false;
    if (context_prefix && !valid_chunk_text(*context_prefix)) return false;
    // The hash covers prefix, line feed and text together, so a changed prefix needs a new hash
    // too. The result is stored first so that the joined copy is wiped whether or not it matches.
    std::string embedded = embedding_text();
    bool hash_ok = sha256(embedded) == text_hash;
    wipe(embedded);
    if (!hash_ok) return false;
    if (context_prefix && kind != KnowledgeKind::Transcript) return false;
    if (is_homework && kind != KnowledgeKind::NoteSection) return false;
    if (format_id && !valid_key(*format_id)) return false;
    const auto* section = std::get_if<NoteSectionSource>(&source);
    const auto* document = std::get_if<NoteDocumentSource>(&source);
    // The chunk repeats facts its source holds, and they must agree. A section source with key
    // "plan" and version 3 needs section_key "plan", a format_id and finalised true; without a
    // version, finalised must be false. Transcript, clinician note and recap chunks may carry any
    // valid key.
    if (section_key) {
      if (!valid_key(*section_key) || document != nullptr) return false;
      if (section != nullptr &&
          (*section_key != section->section_key || !format_id || finalised != section->note_version.has_value()))
        return false;
    } else {
      // A section source cannot go without the key. A whole document must, but it follows the same
      // rule for format and version.
      if (section != nullptr) return false;
      if (document != nullptr && (!format_id || finalised != document->note_version.has_value())) return false;
    }
    return true;
  }();
  if (!ok) return Fail(KnowledgeError::InvalidInput);
  return {};
}

void wipe(std::string& text) {
  // A plain memset before release may be optimised away; OPENSSL_cleanse is not. Using the
  // capacity also reaches bytes left behind when the text became shorter.
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

void wipe(std::vector<float>& values) {
  OPENSSL_cleanse(values.data(), values.capacity() * sizeof(float));
  values.clear();
}

KResult<EmbeddingVector> EmbeddingVector::try_from(std::vector<float> values) {
  // The vector is this function's own, so a refused candidate is wiped here. A caller that passed
  // a copy still holds its values.
  auto refuse = [&]() {
    wipe(values);
    return Fail(KnowledgeError::InvalidVector);
  };
  if (values.size() != kVectorValues) return refuse();
  double sum = 0.0;
  for (float v : values) {
    if (!std::isfinite(v)) return refuse();
    // Summed in double, where even the square of the largest finite float stays in range.
    sum += static_cast<double>(v) * static_cast<double>(v);
  }
  double norm = std::sqrt(sum);
  // The length may differ from 1 by at most 0.001, and the values are not rescaled: a single 1.0
  // among zeros passes, a single 0.5 fails.
  if (!(std::abs(norm - 1.0) <= 0.001)) return refuse();
  return EmbeddingVector(std::move(values));
}

KResult<EmbeddingVector> EmbeddingVector::from_le_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kVectorBytes) return Fail(KnowledgeError::InvalidVector);
  std::vector<float> values(kVectorValues);
  for (std::size_t i = 0; i < kVectorValues; ++i) {
    // Shifts give the same result on any host byte order: bytes 00 00 80 3F become 0x3F800000,
    // which is 1.0.
    std::uint32_t bits = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                         std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    values[i] = std::bit_cast<float>(bits);
  }
  return try_from(std::move(values));
}

std::vector<std::uint8_t> EmbeddingVector::to_le_bytes() const {
  // The output size is fixed, so a moved-from vector gives 2048 zero bytes, which from_le_bytes
  // refuses because their length is 0.
  std::vector<std::uint8_t> out(kVectorBytes);
  for (std::size_t i = 0; i < values_.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(values_[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// Takes over the buffer without copying it, so the values stay in one place and the emptied source
// has none left to wipe.
EmbeddingVector::EmbeddingVector(EmbeddingVector&& other) noexcept : values_(std::move(other.values_)) {
  other.values_.clear();
}
EmbeddingVector& EmbeddingVector::operator=(EmbeddingVector&& other) noexcept {
  // The old values are wiped first because the assignment gives up their buffer. Without the
  // identity test, assigning an object to itself would erase it.
  if (this != &other) {
    wipe(values_);
    values_ = std::move(other.values_);
    other.values_.clear();
  }
  return *this;
}
EmbeddingVector::~EmbeddingVector() { wipe(values_); }

}  // namespace talvorin::domain::knowledge
