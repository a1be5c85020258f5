/*
 * Turns a transcript line into the token ids the classifier expects and hands them on to be cut
 * into windows. `load` fills one Model from the two files and refuses them on the first thing the
 * encoding does not follow; after that the Model is only read. `encode` cuts the text at added
 * tokens, `encode_segment` cuts each stretch into pieces with the regular expression, and
 * `encode_piece` merges the bytes of a piece into vocabulary entries. An error at any depth ends
 * the whole call, so ids gathered so far never reach the caller.
 */
#include "services/mood/emotion_tokenizer.hpp"

// Must come before the include: it makes the unsuffixed pcre2 names mean the 8-bit functions,
// which fit UTF-8 text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/try.hpp"
#include "domain/mood/mood.hpp"

namespace talvorin::services::mood {

namespace {

using nlohmann::json;

// The pieces the byte-level tokenizer splits text into before merging.
constexpr std::string_view kPiecePattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

constexpr std::uint32_t kVocabularySize = 50265;

WorkspaceError unavailable() { return WorkspaceError::model_unavailable(std::string(kTokenizerUnavailable)); }
WorkspaceError not_prepared() { return WorkspaceError::internal(std::string(kLinePreparationFailed)); }

// An empty file ends as nullopt just like a missing one, because parsing empty text throws.
std::optional<json> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  try {
    return json::parse(text.str());
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A negative number, a fraction or a value above 32 bits gives nullopt, which compares unequal to
// every expected id.
std::optional<std::uint32_t> unsigned32(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool labels_match(const json& config) {
  const auto labels = config.find("id2label");
  // The equal size together with the lookup of each index below means that no extra label can slip
  // through.
  if (labels == config.end() || !labels->is_object() || labels->size() != domain::mood::kLabelCount) return false;
  for (std::size_t i = 0; i < domain::mood::kLabelCount; ++i) {
    const auto label = labels->find(std::to_string(i));
    if (label == labels->end() || !label->is_string() || label->get<std::string>() != domain::mood::kEmotionLabels[i]) {
      return false;
    }
  }
  return true;
}

bool config_matches(const json& config) {
  if (!config.is_object() || !labels_match(config)) return false;
  return unsigned32(config, "bos_token_id") == 0u && unsigned32(config, "eos_token_id") == 2u &&
         unsigned32(config, "pad_token_id") == 1u && unsigned32(config, "vocab_size") == kVocabularySize;
}

// Handles codes up to three bytes long, which is enough here: `byte_characters` passes at most
// 323. Code 288 (0x120) becomes the bytes 0xC4 0xA0.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Every byte as the printable character that stands for it in the vocabulary.
std::array<std::string, 256> byte_characters() {
  std::array<std::string, 256> out;
  std::uint32_t next = 256;
  // Printable bytes keep their own code and the other 68 take 256 to 323 in byte order, so the
  // order of this loop is part of the mapping. A space (32) follows 32 other unprintable bytes and
  // becomes 288.
  for (std::uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    append_utf8(out[b], printable ? b : next++);
  }
  return out;
}

// Knows ASCII white space only; empty text counts as blank.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

}  // namespace

namespace detail {
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
}  // namespace detail

struct EmotionTokenizer::Model {
  std::unordered_map<std::string, std::uint32_t> vocabulary;
  // The value is the position in the file's merge list, and the lowest is merged first. The space
  // in the key is unambiguous, as a space byte inside a symbol is written as another character.
  std::unordered_map<std::string, std::size_t> merge_ranks;  // "left right"
  std::vector<std::pair<std::string, std::uint32_t>> added;  // longest first
  std::array<std::string, 256> bytes = byte_characters();
  bool add_prefix_space = false;
  bool use_regex = true;
  std::unique_ptr<pcre2_code, detail::CodeDeleter> pieces;

  // An added token wins over a vocabulary entry with the same text.
  std::optional<std::uint32_t> id_of(const std::string& token) const {
    for (const auto& [content, id] : added) {
      if (content == token) return id;
    }
    if (const auto it = vocabulary.find(token); it != vocabulary.end()) return it->second;
    return std::nullopt;
  }

  Status encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const;
  Status encode_segment(std::string_view segment, std::vector<std::uint32_t>& out) const;
};

namespace {

// The parts of "tokenizer.json" the encoding follows; anything it would not follow refuses the file.
bool read_pre_tokenizer(const json& file, EmotionTokenizer::Model& model) {
  // Text is encoded exactly as it comes in, so a file that asks for normalizing would get
  // different ids.
  if (const auto normalizer = file.find("normalizer"); normalizer != file.end() && !normalizer->is_null()) {
    return false;
  }
  const auto pre = file.find("pre_tokenizer");
  if (pre == file.end() || !pre->is_object() || pre->value("type", "") != "ByteLevel") return false;
  model.add_prefix_space = pre->value("add_prefix_space", false);
  model.use_regex = pre->value("use_regex", true);
  return true;
}

bool read_bpe(const json& file, EmotionTokenizer::Model& model) {
  const auto bpe = file.find("model");
  if (bpe == file.end() || !bpe->is_object() || bpe->value("type", "BPE") != "BPE") return false;
  // `encode_piece` joins symbols without any marker, so a file that uses a prefix or suffix is
  // refused; null and empty mean the same as absent.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (const auto it = bpe->find(key); it != bpe->end() && !it->is_null() && *it != "") return false;
  }
  const auto vocabulary = bpe->find("vocab");
  const auto merges = bpe->find("merges");
  if (vocabulary == bpe->end() || !vocabulary->is_object() || merges == bpe->end() || !merges->is_array()) {
    return false;
  }
  for (const auto& [token, id] : vocabulary->items()) {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return false;
    model.vocabulary.emplace(token, id.get<std::uint32_t>());
  }
  for (const auto& merge : *merges) {
    std::string key;
    if (merge.is_string()) {
      key = merge.get<std::string>();
      // Exactly one space, so that the string splits into one left and one right part and can
      // serve as the key unchanged.
      if (std::ranges::count(key, ' ') != 1) return false;
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      key = merge[0].get<std::string>() + " " + merge[1].get<std::string>();
    } else {
      return false;
    }
    // A repeated pair keeps its first, lower rank, and the map does not grow, so later ranks still
    // follow the file's order.
    model.merge_ranks.emplace(std::move(key), model.merge_ranks.size());
  }
  return true;
}

bool read_added(const json& file, EmotionTokenizer::Model& model) {
  const auto added = file.find("added_tokens");
  if (added == file.end() || added->is_null()) return true;
  if (!added->is_array()) return false;
  for (const auto& token : *added) {
    if (!token.is_object() || !token.contains("content") || !token["content"].is_string()) return false;
    const auto id = unsigned32(token, "id");
    // Empty content would match everywhere in `encode` without moving it forward, and its loop
    // would never end.
    if (!id || token["content"].get<std::string>().empty()) return false;
    model.added.emplace_back(token["content"].get<std::string>(), *id);
  }
  // `encode` takes the first match in this list, so a longer token must stand before a shorter one
  // that begins it.
  std::ranges::stable_sort(model.added, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return true;
}

bool compile_pieces(EmotionTokenizer::Model& model) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // With PCRE2_UCP, `\s` and `\S` follow Unicode as `\p{L}` does; PCRE2_UTF makes a match reject
  // invalid UTF-8.
  model.pieces.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPiecePattern.data()), kPiecePattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
  return model.pieces != nullptr;
}

}  // namespace

// Starts with one symbol per byte and in each round joins the pair of lowest rank wherever it
// occurs, until no neighbours have a rank. Every round removes at least one symbol, so the loop
// ends.
Status EmotionTokenizer::Model::encode_piece(std::string_view piece, std::vector<std::uint32_t>& out) const {
  std::vector<std::string> symbols;
  symbols.reserve(piece.size());
  for (unsigned char byte : piece) symbols.push_back(bytes[byte]);
  while (symbols.size() > 1) {
    std::size_t best = std::numeric_limits<std::size_t>::max();
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const auto it = merge_ranks.find(symbols[i] + " " + symbols[i + 1]);
          it != merge_ranks.end() && it->second < best) {
        best = it->second;
        at = i;
      }
    }
    if (best == std::numeric_limits<std::size_t>::max()) break;
    const std::string left = symbols[at];
    const std::string right = symbols[at + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // Pairs are taken from the left without overlap: three equal symbols a a a with the pair "a
      // a" become aa and a.
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        ++i;
      } else {
        merged.push_back(std::move(symbols[i]));
      }
    }
    symbols = std::move(merged);
  }
  for (const auto& symbol : symbols) {
    const auto it = vocabulary.find(symbol);
    if (it == vocabulary.end()) return std::unexpected(not_prepared());
    out.push_back(it->second);
  }
  return {};
}

Status EmotionTokenizer::Model::encode_segment(std::string_view segment, std::vector<std::uint32_t>& out) const {
  std::string text(segment);
  if (add_prefix_space && !text.empty() && text.front() != ' ') text.insert(text.begin(), ' ');
  if (!use_regex) return encode_piece(text, out);
  // Match data is written during matching, so each call makes its own; the compiled pattern is
  // shared between threads.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pieces.get(), nullptr), &pcre2_match_data_free);
  if (!match) return std::unexpected(not_prepared());
  PCRE2_SIZE offset = 0;
  std::uint32_t options = 0;
  while (offset < text.size()) {
    const int rc = pcre2_match(pieces.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, options,
                               match.get(), nullptr);
    if (rc < 0) return std::unexpected(not_prepared());  // invalid UTF-8 among them
    // The first match has checked the whole text, which does not change, so later rounds skip the
    // check.
    options = PCRE2_NO_UTF_CHECK;
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(match.get());
    // A match may begin later than `offset`, which would silently drop the text between; an empty
    // one would repeat forever.
    if (span[1] <= span[0] || span[0] != offset) return std::unexpected(not_prepared());
    TRY_VOID(encode_piece(std::string_view(text).substr(span[0], span[1] - span[0]), out));
    offset = span[1];
  }
  return {};
}

Result<EmotionTokenizer> EmotionTokenizer::load(const std::filesystem::path& folder) {
  const auto config = read_json(folder / "config.json");
  if (!config || !config_matches(*config)) return std::unexpected(unavailable());
  const auto file = read_json(folder / "tokenizer.json");
  if (!file || !file->is_object()) return std::unexpected(unavailable());
  auto model = std::make_shared<Model>();
  try {
    if (!read_pre_tokenizer(*file, *model) || !read_bpe(*file, *model) || !read_added(*file, *model) ||
        !compile_pieces(*model)) {
      return std::unexpected(unavailable());
    }
  } catch (const json::exception&) {
    return std::unexpected(unavailable());
  }
  // The ids in "tokenizer.json" must agree with those `config_matches` demanded of "config.json",
  // as the two files could come from different models.
  if (model->id_of("<s>") != 0u || model->id_of("<pad>") != 1u || model->id_of("</s>") != 2u) {
    return std::unexpected(unavailable());
  }
  return EmotionTokenizer(std::move(model));
}

Result<std::vector<std::uint32_t>> EmotionTokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  std::size_t segment_start = 0;
  std::size_t at = 0;
  // Added tokens written in the text stand for themselves, as the file's tokenizer reads them.
  while (at < text.size()) {
    const auto found = std::ranges::find_if(
        model_->added, [&](const auto& token) { return text.substr(at).starts_with(token.first); });
    if (found == model_->added.end()) {
      // Moving by single bytes cannot split a character, since a token read from JSON begins at a
      // character's first byte.
      ++at;
      continue;
    }
    TRY_VOID(model_->encode_segment(text.substr(segment_start, at - segment_start), ids));
    ids.push_back(found->second);
    at += found->first.size();
    segment_start = at;
  }
  // The rest after the last added token, or the whole text when there was none; an empty rest adds
  // no ids.
  TRY_VOID(model_->encode_segment(text.substr(segment_start), ids));
  return ids;
}

Result<std::vector<domain::mood::TokenWindow>> EmotionTokenizer::windows(std::string_view text) const {
  // `tokenize_lines` turns this empty result into an error for the whole run.
  if (blank(text)) return std::vector<domain::mood::TokenWindow>{};
  return domain::mood::windows(TRY(encode(text)));
}

}  // namespace talvorin::services::mood
