// libFuzzer target: the recovery key as typed by the user. Any text must decode or be refused,
// never crash, hang or leak; a key that decodes reveals exactly the text it came from. The
// first 32 bytes also serve as a key whose revealed text must decode back to it, and whose
// confirmation challenge is answered with the rest of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "domain/backup/recovery_key.hpp"

namespace {

using namespace talvorin::domain::backup::recovery_key;

void check_decoded(std::string_view text) {
  auto key = RecoveryKey::decode(SecretString::copy_of(text));
  if (!key) return;
  auto revealed = key->encode_for_reveal();
  if (!revealed || revealed->view() != text) __builtin_trap();
  auto backup = key->derive_backup_key();
  if (!backup) __builtin_trap();
  auto literal = backup->sqlcipher_pragma_literal();
  if (!literal || literal->view().size() != kLiteralLength) __builtin_trap();
}

void check_revealed(std::span<const std::uint8_t> bytes, std::string_view answers) {
  auto key = RecoveryKey::from_bytes(SecretBytes::copy_of(bytes));
  if (!key) __builtin_trap();
  auto revealed = key->encode_for_reveal();
  if (!revealed || revealed->view().size() != kTextLength) __builtin_trap();
  auto again = RecoveryKey::decode(SecretString::copy_of(revealed->view()));
  if (!again || !std::ranges::equal(again->bytes(), bytes)) __builtin_trap();
  // Answers are the two lines after the key bytes; the groups asked come from the key itself.
  const auto split = answers.find('\n');
  const std::string_view first = answers.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? std::string_view() : answers.substr(split + 1);
  const RecoveryChallenge challenge{static_cast<std::uint8_t>(bytes[0] % 16), static_cast<std::uint8_t>(bytes[1] % 16)};
  auto confirmed = challenge.confirm(*key, SecretString::copy_of(first), SecretString::copy_of(second));
  if (!confirmed) __builtin_trap();
  const bool in_range = challenge.first < kGroupCount && challenge.second < kGroupCount;
  const bool expected = in_range && first == revealed->view().substr(challenge.first * 5u, 4) &&
                        second == revealed->view().substr(challenge.second * 5u, 4);
  if (*confirmed != expected) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_decoded(text);
  if (size >= kKeyBytes) check_revealed(std::span(data, kKeyBytes), text.substr(kKeyBytes));
  return 0;
}
