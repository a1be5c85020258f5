/*
 * Follows a recovery key from 32 raw bytes to its 69-character text and back, then on to the
 * backup key and its SQLCipher literal. key_of builds predictable keys and decode wraps typed text
 * as a secret, so both directions can be compared with fixed reference strings. The text holds 13
 * groups of key symbols and a last group that checks them. A challenge asks for two of those 13
 * groups, and the user's answers are compared with the key's own text.
 */
#include "domain/backup/recovery_key.hpp"

#include <set>

#include <gtest/gtest.h>

namespace talvorin::domain::backup::recovery_key {
namespace {

// Reference texts computed independently (RFC 4648 base32 mapped onto the alphabet, zlib CRC-32).
constexpr std::string_view kCountingText = "000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFG-J4K7";
constexpr std::string_view kAllOnesText = "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZG-ZXPA";

// Fills byte i with start + i * step, cut to eight bits: key_of(0, 1) gives 0, 1, ... 31, and a
// step of 0 repeats start. The result is dereferenced unchecked, which relies on from_bytes
// accepting a buffer of exactly kKeyBytes.
RecoveryKey key_of(std::uint8_t start, std::uint8_t step) {
  SecretBytes bytes(kKeyBytes);
  for (std::size_t i = 0; i < kKeyBytes; ++i) bytes.data()[i] = static_cast<std::uint8_t>(start + i * step);
  return *RecoveryKey::from_bytes(std::move(bytes));
}

std::expected<RecoveryKey, RecoveryKeyError> decode(std::string_view text) {
  return RecoveryKey::decode(SecretString::copy_of(text));
}

// Swaps one character and keeps the length, so a refusal cannot come from the length check. The
// index is not checked and must lie inside the text.
std::string replaced(std::string_view text, std::size_t at, char c) {
  std::string out(text);
  out[at] = c;
  return out;
}

TEST(RecoveryKeyText, KnownKeysEncodeAndDecode) {
  struct Case {
    const char* name;
    RecoveryKey key;
    std::string_view text;
  };
  const Case cases[] = {{"counting bytes", key_of(0, 1), kCountingText}, {"all ones", key_of(0xFF, 0), kAllOnesText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.encode_for_reveal()->view(), c.text);
    auto decoded = decode(c.text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(std::equal(decoded->bytes().begin(), decoded->bytes().end(), c.key.bytes().begin()));
  }
}

TEST(RecoveryKeyText, GeneratedKeysRoundTrip) {
  for (int round = 0; round < 50; ++round) {
    auto key = RecoveryKey::generate();
    ASSERT_TRUE(key.has_value());
    auto text = key->encode_for_reveal();
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(text->size(), kTextLength);
    // Dashes follow every group of four, at 4, 9, ... 64, so group g counted from zero starts at
    // character 5 * g.
    for (std::size_t i = 4; i < 65; i += 5) EXPECT_EQ(text->view()[i], '-');
    // The key's 256 bits fill 51 symbols of five bits and leave one bit over. Symbol 52, at
    // position 63, carries that bit followed by four zero bits, so its value is 00000 or 10000,
    // written 0 or G.
    EXPECT_TRUE(text->view()[63] == '0' || text->view()[63] == 'G');
    auto again = decode(text->view());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::equal(again->bytes().begin(), again->bytes().end(), key->bytes().begin()));
    EXPECT_EQ(again->encode_for_reveal()->view(), text->view());
  }
}

TEST(RecoveryKeyText, DecodingRefusals) {
  struct Case {
    const char* name;
    std::string text;
    RecoveryKeyError want;
  };
  const std::string k(kCountingText);
  // The cases with a space or a moved dash still have 69 characters, so it is the layout that
  // refuses them. Format covers the length, the dashes and the 13 key groups. A wrong character in
  // the last group is reported as Checksum, even a lower-case k, and so is a key symbol swapped
  // for another legal one.
  const Case cases[] = {
      {"68 characters", k.substr(0, 68), RecoveryKeyError::Format},
      {"70 characters", k + "0", RecoveryKeyError::Format},
      {"lower-case letter in a group", replaced(k, 3, 'g'), RecoveryKeyError::Format},
      {"leading space", " " + k.substr(0, 68), RecoveryKeyError::Format},
      {"trailing space", k.substr(1) + " ", RecoveryKeyError::Format},
      {"dash moved by one", k.substr(0, 4) + k.substr(5, 1) + "-" + k.substr(6), RecoveryKeyError::Format},
      {"O for 0", replaced(k, 0, 'O'), RecoveryKeyError::Format},
      {"I for 1", replaced(k, 18, 'I'), RecoveryKeyError::Format},
      {"last symbol of group 13 not 0 or G", replaced(k, 63, '1'), RecoveryKeyError::Format},
      {"last symbol of group 13 H", replaced(k, 63, 'H'), RecoveryKeyError::Format},
      {"a check character changed", replaced(k, 68, '8'), RecoveryKeyError::Checksum},
      {"a check letter in lower case", replaced(k, 67, 'k'), RecoveryKeyError::Checksum},
      {"a group symbol changed", replaced(k, 0, '1'), RecoveryKeyError::Checksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.text).error(), c.want);
  }
}

TEST(RecoveryKeyErrors, Sentences) {
  EXPECT_EQ(message(RecoveryKeyError::Format), "Enter the recovery key exactly as it was saved.");
  EXPECT_EQ(message(RecoveryKeyError::Checksum),
            "The recovery key checksum does not match. Check the characters and try again.");
  EXPECT_EQ(message(RecoveryKeyError::Preparation), "The recovery key could not be prepared. Try again.");
}

TEST(RecoveryChallenge, NamesTwoDifferentGroups) {
  std::set<std::pair<int, int>> seen;
  // With 2000 rounds over 13 * 12 = 156 ordered pairs, each pair is expected about 13 times, so an
  // even generator practically never falls to 140 distinct pairs.
  for (int round = 0; round < 2000; ++round) {
    auto challenge = RecoveryChallenge::generate();
    ASSERT_TRUE(challenge.has_value());
    ASSERT_LT(challenge->first, 13);
    ASSERT_LT(challenge->second, 13);
    ASSERT_NE(challenge->first, challenge->second);
    seen.insert({challenge->first, challenge->second});
  }
  EXPECT_GT(seen.size(), 140u);  // of the 156 ordered pairs; a stuck generator would show far fewer
}

TEST(RecoveryChallenge, Confirmation) {
  const RecoveryKey key = key_of(0, 1);
  const RecoveryChallenge challenge{2, 8};  // groups "0M30" and "2GAH"
  struct Case {
    const char* name;
    std::string_view first;
    std::string_view second;
    bool want;
  };
  // Answers must match exactly and in the order asked, with no trimming or change of case. A wrong
  // answer is a value of false and not an error, so an error from confirm would fail these
  // comparisons too.
  const Case cases[] = {
      {"exact groups", "0M30", "2GAH", true},       {"swapped", "2GAH", "0M30", false},
      {"lower-case letter", "0m30", "2GAH", false}, {"three characters", "0M3", "2GAH", false},
      {"five characters", "0M30-", "2GAH", false},  {"surrounding space", "0M30", " 2GAH", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(challenge.confirm(key, SecretString::copy_of(c.first), SecretString::copy_of(c.second)), c.want);
  }
}

TEST(BackupKey, DerivationAndLiteral) {
  const auto literal = [](const RecoveryKey& key) {
    return std::string(key.derive_backup_key()->sqlcipher_pragma_literal()->view());
  };
  // Reference: HKDF-SHA256, no salt, the fixed label, computed independently.
  EXPECT_EQ(literal(key_of(0, 1)), "x'84dc5b1ebbb6605bc2530ab6999d6a9a452b3dbe353171fbdcabc0e0e7bcef07'");
  EXPECT_EQ(literal(key_of(0xFF, 0)), "x'3cab83e8bbaf6757903ba4720a7aa8b8825c8b437d2a9d9fd2de56020dad49ae'");
  EXPECT_EQ(literal(key_of(0, 1)), literal(key_of(0, 1)));
  EXPECT_NE(literal(key_of(0, 1)), literal(key_of(1, 1)));

  // A first byte of 0x0A must print as the two digits 0a. Dropping the leading zero or using
  // capitals would change the literal, whose length is fixed at 64 hex digits plus x and two
  // quotes, 67 characters.
  SecretBytes small(kKeyBytes);
  small.data()[0] = 0x0A;
  const auto text = BackupKey(std::move(small)).sqlcipher_pragma_literal();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), kLiteralLength);
  EXPECT_TRUE(text->view().starts_with("x'0a00"));
}

}  // namespace
}  // namespace talvorin::domain::backup::recovery_key
