/*
 * Checks what goes into the embedder and the reranker and scales what comes out of the embedder.
 * Both input checks measure a text in bytes first and then decode it to scalar values, since
 * blankness and forbidden characters are judged per character. Reranking is stricter than
 * embedding: it also refuses control and format characters and limits the query's length in
 * scalars. Each check returns one and the same failure whatever the defect.
 */
#include "frames/knowledge_types.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "protocol/limits.hpp"

namespace speech::frames {
namespace {

// Decodes UTF-8 into scalar values; the JSON reader has already refused malformed text, so a
// malformed sequence here only ends the text early and the checks see what came before it.
std::vector<char32_t> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; a stray continuation byte gives 0 and
    // ends the decoding.
    const std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (need == 0 || i + need > text.size()) break;
    char32_t value = need == 1 ? c : need == 2 ? (c & 0x1F) : need == 3 ? (c & 0x0F) : (c & 0x07);
    // Each continuation byte adds six bits: C3 A9 starts as 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < need; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(value);
    i += need;
  }
  return out;
}

// Zero width space (0x200B) is not in this set, so a text holding only that character does not
// count as blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode general categories Cc and Cf.
bool is_control_or_format(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& [from, to] : kFormat)
    if (c >= from && c <= to) return true;
  return false;
}

// An empty text counts as blank too, since the loop finds nothing to object to.
bool blank(const std::vector<char32_t>& scalars) {
  for (char32_t c : scalars)
    if (!is_white_space(c)) return false;
  return true;
}

// The size test comes first, so an oversized text is never decoded.
bool embeddable(const std::string& text) { return text.size() <= kMaxKnowledgeTextBytes && !blank(scalars_of(text)); }

// Tab and line feed are the only control or format characters a rerank text may hold.
bool rerankable(const std::string& text) {
  if (text.size() > kMaxKnowledgeTextBytes) return false;
  const auto scalars = scalars_of(text);
  if (blank(scalars)) return false;
  // Carriage return is refused as well, so line breaks must be plain line feeds.
  for (char32_t c : scalars)
    if (c != 0x09 && c != 0x0A && is_control_or_format(c)) return false;
  return true;
}

}  // namespace

// Uppercase digits are refused, so a fingerprint has one spelling and can be compared as a plain
// string.
bool is_model_fingerprint(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status check_embedding_input(const KnowledgePaths& paths, const KnowledgeEmbeddingInput& input) {
  const auto refused = Failure::of(KnowledgeFailure::InvalidRequest);
  if (input.texts.empty() || input.texts.size() > talvorin::protocol::kMaxKnowledgeTexts) return refused;
  if (!is_model_fingerprint(paths.model_fingerprint)) return refused;
  for (const auto& text : input.texts)
    if (!embeddable(text)) return refused;
  return ok();
}

Status check_rerank_input(const KnowledgePaths& paths, const KnowledgeRerankInput& input) {
  const auto refused = Failure::of(KnowledgeRerankFailure::InvalidRequest);
  // The limit counts scalars, not bytes: a two-byte character such as C3 A9 counts once. The byte
  // limit in rerankable has already capped the work of decoding again.
  if (!rerankable(input.query) || scalars_of(input.query).size() > kMaxRerankQueryScalars) return refused;
  if (input.documents.empty() || input.documents.size() > talvorin::protocol::kMaxRerankPairs) return refused;
  for (const auto& document : input.documents)
    if (!rerankable(document)) return refused;
  if (!is_model_fingerprint(paths.model_fingerprint)) return refused;
  return ok();
}

Result<std::vector<float>> normalized_embedding(const float* values, std::size_t count) {
  const auto invalid = Failure::of(KnowledgeFailure::InvalidVector);
  // The count must match exactly; a longer vector is refused just like a shorter one.
  if (values == nullptr || count != kEmbeddingDimensions) return invalid;
  double sum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return invalid;
    // Squares are summed as doubles because a large float squared can exceed the float range.
    sum += static_cast<double>(values[i]) * static_cast<double>(values[i]);
  }
  const double norm = std::sqrt(sum);
  // A vector of zeros has no direction, and scaling it would divide by zero.
  if (!std::isfinite(norm) || norm <= 0.0) return invalid;
  std::vector<float> out(count);
  // Values of 3 and 4 with zeros elsewhere have norm 5 and become 0.6 and 0.8.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(static_cast<double>(values[i]) / norm);
  return out;
}

}  // namespace speech::frames
