// Interop with an independent ML-DSA and ML-KEM implementation run by Node.js.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto/ml_dsa.hpp"
#include "core/crypto/ml_kem.hpp"

namespace talvorin::core::crypto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes two lowercase digits per byte, high nibble first: 0xa5 becomes "a5". The case matters
// because the shared secrets are compared with the peer's hex as text.
std::string hex(std::span<const std::uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reads two digits at a time, so "0aff" gives 0x0a and 0xff. An unpaired last digit is dropped,
// and a pair such as "zz" makes stoi throw, which fails the test.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Each ask starts a new Node process, sends it one JSON request and parses the JSON it prints.
// Nothing is kept between calls, so a key the peer must use again has to come back in a reply and
// be sent along with the next request.
class NobleInterop : public ::testing::Test {
 protected:
  json ask(const json& request) {
    const fs::path source = std::getenv("TALVORIN_SOURCE_DIR");
    const fs::path dir = fs::temp_directory_path() / ("noble-interop-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path input = dir / "request.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Node opens it.
    std::ofstream(input) << request.dump();
    // popen gives a pipe in one direction only; the request therefore goes in by redirecting a
    // file and the pipe is left for the reply.
    std::string command = "node '" + (source / "tests/core/crypto/noble_peer.mjs").string() + "' '" +
                          (source / "third_party/noble-post-quantum").string() + "' < '" + input.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = pclose(pipe);
    fs::remove_all(dir);
    // A failed peer is recorded along with what it printed. The check is not fatal, because ASSERT
    // cannot be used in a function that returns a value; json::parse then throws if the output is
    // not JSON.
    EXPECT_EQ(status, 0) << output;
    return json::parse(output);
  }
};

TEST_F(NobleInterop, MlDsa65SignaturesVerifyBothWays) {
  const auto message = bytes("Talvorin synthetic combined-binary qualification");
  for (const std::string context : {"", "talvorin-update"}) {
    SCOPED_TRACE(context);
    auto ours = ml_dsa65::generate_key_pair();
    ASSERT_TRUE(ours.has_value());
    auto signature = ml_dsa65::sign(ours->secret_key.span(), message, bytes(context));
    ASSERT_TRUE(signature.has_value());
    auto tampered = *signature;
    // Flips one bit and keeps the length, so the peer has to refuse the signature by verifying it
    // and not by its size.
    tampered[7] ^= 0x40;

    // One request carries both directions: the peer verifies our signature and signs the same
    // message and context with a key of its own.
    json reply = ask({{"verify",
                       {{"publicKey", hex(ours->public_key)},
                        {"message", hex(message)},
                        {"signature", hex(*signature)},
                        {"context", hex(bytes(context))}}},
                      {"sign", {{"message", hex(message)}, {"context", hex(bytes(context))}}}});
    EXPECT_TRUE(reply["verified"].get<bool>());
    json refused = ask({{"verify",
                         {{"publicKey", hex(ours->public_key)},
                          {"message", hex(message)},
                          {"signature", hex(tampered)},
                          {"context", hex(bytes(context))}}}});
    EXPECT_FALSE(refused["verified"].get<bool>());

    auto their_key = unhex(reply["signed"]["publicKey"]);
    auto their_signature = unhex(reply["signed"]["signature"]);
    EXPECT_TRUE(ml_dsa65::verify(their_key, message, their_signature, bytes(context)).has_value());
    // Key, message and signature are the ones just accepted; only the context differs, which shows
    // that the signature is bound to it.
    EXPECT_FALSE(ml_dsa65::verify(their_key, message, their_signature, bytes("other")).has_value());
  }
}

TEST_F(NobleInterop, MlKem768SharedSecretsAgreeBothWays) {
  auto ours = ml_kem768::generate_key_pair();
  ASSERT_TRUE(ours.has_value());
  // Asks for two things at once: a secret encapsulated to our key, and a key pair of the peer's
  // own for the opposite direction below.
  json first = ask({{"encapsulateTo", hex(ours->encapsulation_key)}, {"keygen", true}});

  auto received = ml_kem768::decapsulate(ours->decapsulation_key.span(), unhex(first["encapsulated"]["cipherText"]));
  ASSERT_TRUE(received.has_value());
  // ML-KEM gives a secret even for a wrong ciphertext of the right length, so a successful
  // decapsulation proves little and the comparison is the real check.
  EXPECT_EQ(hex(received->span()), first["encapsulated"]["sharedSecret"].get<std::string>());

  auto sent = ml_kem768::encapsulate(unhex(first["kemKeys"]["publicKey"]));
  ASSERT_TRUE(sent.has_value());
  // The process that made the key pair has ended, so its secret key is passed back as the hex it
  // arrived in.
  json second =
      ask({{"decapsulate", {{"cipherText", hex(sent->ciphertext)}, {"secretKey", first["kemKeys"]["secretKey"]}}}});
  EXPECT_EQ(second["decapsulated"].get<std::string>(), hex(sent->shared_secret.span()));
}

}  // namespace
}  // namespace talvorin::core::crypto
