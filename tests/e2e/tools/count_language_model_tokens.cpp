// Counts a prompt read on stdin in the tokens of the language model in the given folder, as the
// application counts it: the scripted engine answers with this count as the real worker would.
// Usage: e2e_count_language_model_tokens <language model folder> < prompt
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "services/language_model/language_model_tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <language model folder>\n", argv[0]);
    return 2;
  }
  const std::string prompt(std::istreambuf_iterator<char>(std::cin), {});
  auto tokenizer = talvorin::services::language_model::load_model_tokenizer(argv[1]);
  if (!tokenizer) {
    std::fprintf(stderr, "%s\n", tokenizer.error().message().c_str());
    return 1;
  }
  auto count = (*tokenizer)->count(prompt);
  if (!count) {
    std::fprintf(stderr, "%s\n", count.error().message().c_str());
    return 1;
  }
  std::printf("%zu\n", *count);
  return 0;
}
