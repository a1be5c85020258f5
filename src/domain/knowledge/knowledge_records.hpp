// The records of the private knowledge index: where a chunk's text came from, the chunk with
// its metadata, and the 512-value unit vector the embedding model makes of it.
// Plain values without shared state; any thread may validate, convert or serialise them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/uuid.hpp"

namespace talvorin::domain::knowledge {

enum class KnowledgeError { InvalidVector, InvalidInput, TooLarge, Unavailable, WrongFingerprint };

template <class T>
using KResult = std::expected<T, KnowledgeError>;

enum class KnowledgeKind { Transcript, NoteSection, ClinicianNote, Recap };
enum class KnowledgeSpeakerRole { Unknown, Therapist, Client, Other };

std::string_view as_str(KnowledgeKind kind);
std::string_view as_str(KnowledgeSpeakerRole role);
KResult<KnowledgeKind> kind_from(std::string_view text);
KResult<KnowledgeSpeakerRole> speaker_role_from(std::string_view text);

using Date = std::chrono::year_month_day;
// "%Y-%m-%d" with a four-digit year.
std::string format_date(Date date);
std::optional<Date> parse_date(std::string_view text);

struct TranscriptSource {
  std::vector<std::string> line_ids;
  std::uint32_t part = 0;
  friend bool operator==(const TranscriptSource&, const TranscriptSource&) = default;
};
struct NoteSectionSource {
  std::string section_key;
  std::optional<std::uint32_t> note_version;
  std::uint32_t part = 0;
  friend bool operator==(const NoteSectionSource&, const NoteSectionSource&) = default;
};
struct NoteDocumentSource {
  std::optional<std::uint32_t> note_version;
  std::uint32_t part = 0;
  friend bool operator==(const NoteDocumentSource&, const NoteDocumentSource&) = default;
};
struct ClinicianNoteSource {
  std::uint32_t part = 0;
  friend bool operator==(const ClinicianNoteSource&, const ClinicianNoteSource&) = default;
};
struct RecapSource {
  std::uint32_t part = 0;
  friend bool operator==(const RecapSource&, const RecapSource&) = default;
};

using KnowledgeSource =
    std::variant<TranscriptSource, NoteSectionSource, NoteDocumentSource, ClinicianNoteSource, RecapSource>;

KnowledgeKind kind_of(const KnowledgeSource& source);
std::uint32_t part_of(const KnowledgeSource& source);
void set_part(KnowledgeSource& source, std::uint32_t part);
std::expected<void, KnowledgeError> validate(const KnowledgeSource& source);
// Compact canonical JSON: equal sources give byte-identical text.
std::string to_json(const KnowledgeSource& source);
// Strict: unknown, repeated, missing or mistyped keys make the source unreadable.
std::expected<KnowledgeSource, std::string> source_from_json(std::string_view text);

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool valid_key(std::string_view text);

using TextHash = std::array<std::uint8_t, 32>;
TextHash sha256(std::string_view text);

struct KnowledgeChunk {
  Uuid id;
  Uuid session_id;
  Uuid client_id;
  KnowledgeKind kind = KnowledgeKind::Transcript;
  KnowledgeSource source;
  KnowledgeSpeakerRole speaker_role = KnowledgeSpeakerRole::Unknown;
  Date encounter_date;
  std::optional<std::string> format_id;
  std::optional<std::string> section_key;
  bool finalised = false;
  bool is_homework = false;
  std::string text;
  std::optional<std::string> context_prefix;
  TextHash text_hash{};

  KnowledgeChunk() = default;
  KnowledgeChunk(KnowledgeChunk&&) noexcept = default;
  KnowledgeChunk& operator=(KnowledgeChunk&&) noexcept = default;
  KnowledgeChunk(const KnowledgeChunk&) = default;
  KnowledgeChunk& operator=(const KnowledgeChunk&) = default;
  ~KnowledgeChunk();

  std::expected<void, KnowledgeError> validate() const;
  std::string embedding_text() const;
};

// Prefix, a line feed and the text; the text alone without a prefix.
std::string embedding_text(std::string_view text, const std::optional<std::string>& context_prefix);

struct ChunkMetadata {
  std::optional<std::string> format_id;
  std::optional<std::string> section_key;
  Uuid id;
  Uuid session_id;
  Uuid client_id;
  Date encounter_date;
  bool finalised = false;
  bool is_homework = false;
  KnowledgeKind kind = KnowledgeKind::Transcript;
  KnowledgeSpeakerRole speaker_role = KnowledgeSpeakerRole::Unknown;
};

inline constexpr std::size_t kVectorValues = 512;
inline constexpr std::size_t kVectorBytes = kVectorValues * 4;

// 512 finite single-precision values of unit length; the buffer is zeroed before release,
// also when a candidate fails the checks.
class EmbeddingVector {
 public:
  static KResult<EmbeddingVector> try_from(std::vector<float> values);
  static KResult<EmbeddingVector> from_le_bytes(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> to_le_bytes() const;
  std::span<const float> values() const { return values_; }
  EmbeddingVector copy() const { return EmbeddingVector(values_); }

  EmbeddingVector(EmbeddingVector&& other) noexcept;
  EmbeddingVector& operator=(EmbeddingVector&& other) noexcept;
  EmbeddingVector(const EmbeddingVector&) = delete;
  EmbeddingVector& operator=(const EmbeddingVector&) = delete;
  ~EmbeddingVector();

 private:
  explicit EmbeddingVector(std::vector<float> values) : values_(std::move(values)) {}
  std::vector<float> values_;
};

void wipe(std::string& text);
void wipe(std::vector<float>& values);

}  // namespace talvorin::domain::knowledge
