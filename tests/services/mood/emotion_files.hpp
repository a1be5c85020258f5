// A small emotion model folder for tests: the classifier's "config.json" and a byte-level BPE
// "tokenizer.json" with every byte and a handful of merges ("Ġa", "hello"), written as the
// model hub lays them out. Files may be padded with white space to a size a model table names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/mood/mood.hpp"

namespace talvorin::services::mood::testing {

using nlohmann::json;

// The printable character each byte stands for in a byte-level vocabulary.
inline std::string byte_character(std::uint32_t byte) {
  std::uint32_t code = byte;
  if (!((byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174)) {
    std::uint32_t n = 0;
    for (std::uint32_t b = 0; b < byte; ++b) {
      if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) ++n;
    }
    code = 256 + n;
  }
  std::string out;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

inline json emotion_config() {
  json labels = json::object();
  for (std::size_t i = 0; i < domain::mood::kLabelCount; ++i) {
    labels[std::to_string(i)] = std::string(domain::mood::kEmotionLabels[i]);
  }
  return {{"architectures", {"RobertaForSequenceClassification"}},
          {"bos_token_id", 0},
          {"eos_token_id", 2},
          {"pad_token_id", 1},
          {"vocab_size", 50265},
          {"id2label", labels}};
}

// Ids: the four special tokens 0-3, the 256 bytes from 4, then the merged pieces.
inline constexpr std::uint32_t kFirstByteId = 4;
inline constexpr std::uint32_t kSpaceAId = 260;  // "Ġa"
inline constexpr std::uint32_t kHelloId = 264;

inline json emotion_tokenizer() {
  json vocab = json::object();
  vocab["<s>"] = 0;
  vocab["<pad>"] = 1;
  vocab["</s>"] = 2;
  vocab["<unk>"] = 3;
  for (std::uint32_t b = 0; b < 256; ++b) vocab[byte_character(b)] = kFirstByteId + b;
  const std::array<const char*, 5> merged{"Ġa", "he", "ll", "hell", "hello"};
  for (std::uint32_t i = 0; i < merged.size(); ++i) vocab[merged[i]] = 260 + i;
  json added = json::array();
  for (const auto& [id, content] : std::array<std::pair<int, const char*>, 5>{
           {{0, "<s>"}, {1, "<pad>"}, {2, "</s>"}, {3, "<unk>"}, {50264, "<mask>"}}}) {
    added.push_back({{"id", id}, {"content", content}, {"special", true}});
  }
  return {{"version", "1.0"},
          {"added_tokens", added},
          {"normalizer", nullptr},
          {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
          {"model",
           {{"type", "BPE"},
            {"continuing_subword_prefix", ""},
            {"end_of_word_suffix", ""},
            {"vocab", vocab},
            {"merges", {"Ġ a", "h e", "l l", "he ll", "hell o"}}}}};
}

// False when the text does not fit the size asked for.
inline bool write_padded(const std::filesystem::path& path, const json& value, std::optional<std::uint64_t> size) {
  std::string text = value.dump();
  if (size) {
    if (text.size() > *size) return false;
    text.append(*size - text.size(), ' ');
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

inline bool write_emotion_files(const std::filesystem::path& folder, const json& config = emotion_config(),
                                const json& tokenizer = emotion_tokenizer(),
                                std::optional<std::uint64_t> config_size = std::nullopt,
                                std::optional<std::uint64_t> tokenizer_size = std::nullopt) {
  std::filesystem::create_directories(folder);
  return write_padded(folder / "config.json", config, config_size) &&
         write_padded(folder / "tokenizer.json", tokenizer, tokenizer_size);
}

}  // namespace talvorin::services::mood::testing
