/*
 * Checks our ML-DSA-65 and ML-KEM-768 wrappers on their own, with fresh keys in each test. A test
 * first shows that the untouched values work, then alters copies of them and expects a particular
 * error, so a refusal can be put down to the alteration. A ciphertext with changed content is the
 * exception: it still decapsulates, but to another secret.
 */
#include <gtest/gtest.h>

#include "core/crypto/ml_dsa.hpp"
#include "core/crypto/ml_kem.hpp"

namespace talvorin::core::crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(MlDsa65, SignsAndRefusesAnyChange) {
  auto pair = ml_dsa65::generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  const auto message = bytes("release 0.1.4");
  const auto context = bytes("talvorin-update");
  auto signature = ml_dsa65::sign(pair->secret_key.span(), message, context);
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), ml_dsa65::kSignatureBytes);
  EXPECT_TRUE(ml_dsa65::verify(pair->public_key, message, *signature, context).has_value());

  auto flipped_signature = *signature;
  flipped_signature[100] ^= 1;
  auto other_message = message;
  other_message.back() ^= 1;
  auto other_pair = ml_dsa65::generate_key_pair();
  ASSERT_TRUE(other_pair.has_value());
  // One byte over the longest context ML-DSA allows, 255 bytes.
  const std::vector<std::uint8_t> long_context(256, 'c');

  struct Case {
    const char* name;
    std::vector<std::uint8_t> public_key, message, signature, context;
    CryptoError want;
  };
  // Each row differs from the accepted call above in one argument. A key of the wrong length is
  // told apart from a signature of the wrong length: the first is InvalidPublicKey, the second
  // InvalidSignature like a signature that does not match.
  const Case cases[] = {
      {"changed signature", pair->public_key, message, flipped_signature, context, CryptoError::InvalidSignature},
      {"changed message", pair->public_key, other_message, *signature, context, CryptoError::InvalidSignature},
      {"other context", pair->public_key, message, *signature, bytes("talvorin"), CryptoError::InvalidSignature},
      {"no context", pair->public_key, message, *signature, {}, CryptoError::InvalidSignature},
      {"other key", other_pair->public_key, message, *signature, context, CryptoError::InvalidSignature},
      {"short signature",
       pair->public_key,
       message,
       {signature->begin(), signature->end() - 1},
       context,
       CryptoError::InvalidSignature},
      {"short key",
       {pair->public_key.begin(), pair->public_key.end() - 1},
       message,
       *signature,
       context,
       CryptoError::InvalidPublicKey},
      {"context over 255 bytes", pair->public_key, message, *signature, long_context, CryptoError::ContextTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = ml_dsa65::verify(c.public_key, c.message, c.signature, c.context);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.want);
  }
  // Signing has the same limit as verification, so a signature that could never be verified is not
  // made.
  EXPECT_EQ(ml_dsa65::sign(pair->secret_key.span(), message, long_context).error(), CryptoError::ContextTooLong);
}

TEST(MlDsa65, SubjectPublicKeyInfoRoundTripAndRefusals) {
  auto pair = ml_dsa65::generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  auto der = ml_dsa65::encode_public_key_spki(pair->public_key);
  // The DER header takes 22 bytes: 4 for the outer sequence, 2 for the algorithm sequence, 11 for
  // the object identifier, and 5 for the bit string's header with its unused-bits byte.
  ASSERT_EQ(der.size(), 22 + ml_dsa65::kPublicKeyBytes);
  auto decoded = ml_dsa65::decode_public_key_spki(der);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, pair->public_key);

  auto wrong_algorithm = der;
  // Offset 16 is the last byte of the identifier: 4 + 2 bytes of sequence headers, 2 for the
  // identifier's own header, then the last of its nine bytes. Lengths and structure stay valid, so
  // only the algorithm is wrong.
  wrong_algorithm[16] = 0x11;  // ML-DSA-44's object identifier
  auto truncated = std::vector<std::uint8_t>(der.begin(), der.end() - 1);
  // The third value is the bare key with no header at all, which must not be taken for an encoded
  // one.
  for (const auto& bad : {wrong_algorithm, truncated, pair->public_key}) {
    EXPECT_EQ(ml_dsa65::decode_public_key_spki(bad).error(), CryptoError::InvalidPublicKey);
  }
}

TEST(MlKem768, RoundTripAndMalformedInputs) {
  auto pair = ml_kem768::generate_key_pair();
  ASSERT_TRUE(pair.has_value());
  auto sent = ml_kem768::encapsulate(pair->encapsulation_key);
  ASSERT_TRUE(sent.has_value());
  auto received = ml_kem768::decapsulate(pair->decapsulation_key.span(), sent->ciphertext);
  ASSERT_TRUE(received.has_value());
  EXPECT_TRUE(std::equal(received->span().begin(), received->span().end(), sent->shared_secret.span().begin()));

  auto unreduced = pair->encapsulation_key;
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;  // first coefficient 4095, above q
  EXPECT_FALSE(ml_kem768::encapsulation_key_is_valid(unreduced));
  // Encapsulation makes the validity check itself, so a caller that skipped
  // encapsulation_key_is_valid still gets an error.
  EXPECT_EQ(ml_kem768::encapsulate(unreduced).error(), CryptoError::InvalidPublicKey);
  EXPECT_EQ(ml_kem768::encapsulate(std::span(pair->encapsulation_key).first(100)).error(),
            CryptoError::InvalidPublicKey);

  // A ciphertext of the wrong length, 1,000 bytes where ML-KEM-768 has 1,088, is an error, unlike
  // the changed one of the right length further down.
  EXPECT_EQ(ml_kem768::decapsulate(pair->decapsulation_key.span(), std::span(sent->ciphertext).first(1000)).error(),
            CryptoError::InvalidCiphertext);
  auto corrupted = SecretBytes::copy_of(pair->decapsulation_key.span());
  // The decapsulation key starts with 3 * 384 = 1,152 secret bytes, followed by the encapsulation
  // key and its hash. Flipping a bit at offset 1,157 makes the key disagree with that stored hash.
  // The change is made in a copy because the original is used again below.
  corrupted.data()[1152 + 5] ^= 1;  // inside the embedded encapsulation key
  EXPECT_EQ(ml_kem768::decapsulate(corrupted.span(), sent->ciphertext).error(), CryptoError::InvalidSecretKey);

  // A changed ciphertext decapsulates to a different (implicitly rejected) secret.
  auto changed = sent->ciphertext;
  changed[0] ^= 1;
  auto other = ml_kem768::decapsulate(pair->decapsulation_key.span(), changed);
  // The result is a value and not an error, so a caller learns of the change only when the two
  // secrets fail to match.
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(std::equal(other->span().begin(), other->span().end(), sent->shared_secret.span().begin()));
}

}  // namespace
}  // namespace talvorin::core::crypto
