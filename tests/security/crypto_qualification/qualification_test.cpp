/*
 * Checks the cryptography self-test in two ways: as a child process, by its exit status and
 * output, and by calling its TLS and database round trips directly. The process tests write a
 * certificate and a key into a folder of their own, run the executable named by
 * TALVORIN_EXECUTABLE, and require its temporary folder to be empty afterwards. The direct tests
 * vary what those command lines leave alone: the key-exchange groups and the SQLite version
 * number.
 */
#include "security/crypto_qualification/qualification.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "security/crypto_qualification/hybrid_tls.hpp"
#include "core/net/client.hpp"
#include "support/loopback_tls.hpp"

namespace talvorin::security::crypto_qualification {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with standard output, so the closing newline counts and an extra line
// fails the test.
constexpr std::string_view kSummary =
    "PQC qualification passed: SQLCipher v4 open/read/export/restore (SQLite 3.51.3), X25519MLKEM768 TLS 1.3, "
    "ML-DSA-65 verification in this executable.\n";

struct Outcomes {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the executable starts.
void write(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }
void write(const fs::path& path, const std::vector<std::uint8_t>& data) {
  write(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. Ids can come round again, so leftovers
    // under the same name are removed before the folder is made.
    dir_ = fs::temp_directory_path() / ("talvorin-self-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The real executable, with its own empty temporary folder.
  Outcomes run_executable(const std::string& cert, const std::string& key) {
    const char* exe = std::getenv("TALVORIN_EXECUTABLE");
    EXPECT_NE(exe, nullptr);
    // Single quotes carry spaces in the paths through the shell, and TMPDIR is set for this one
    // command, not for the test process.
    std::string command = "TMPDIR='" + (dir_ / "tmp").string() + "' '" + exe + "' --pqc-self-test '" + cert + "' '" +
                          key + "' > '" + (dir_ / "out").string() + "' 2> '" + (dir_ / "err").string() + "'";
    Outcomes run;
    int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. An exit with 1 is unpacked to 1; a
    // shell ended by a signal gives -1, which no test here expects.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(dir_ / "out");
    run.err = slurp(dir_ / "err");
    return run;
  }

  bool temporary_folder_empty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
};

TEST_F(SelfTest, PassesWithALocalhostCertificateAndPrintsOneLine) {
  auto cert = testing::make_self_signed({"localhost"});
  write(dir_ / "cert.der", cert.der);
  write(dir_ / "key.pk8", cert.key_pkcs8_der);
  Outcomes run = run_executable((dir_ / "cert.der").string(), (dir_ / "key.pk8").string());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kSummary);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(temporary_folder_empty());
}

TEST_F(SelfTest, FailuresExitOneWithTheirSentenceAndPrintNothing) {
  auto good = testing::make_self_signed({"localhost"});
  auto elsewhere = testing::make_self_signed({"updates.example.org"});
  // Same host name as the good certificate but a different key, so the mismatch of the pair is the
  // one thing wrong in that case.
  auto other = testing::make_self_signed({"localhost"});
  write(dir_ / "cert.der", good.der);
  write(dir_ / "cert.pem", good.pem);
  write(dir_ / "key.pk8", good.key_pkcs8_der);
  write(dir_ / "elsewhere.der", elsewhere.der);
  write(dir_ / "elsewhere.pk8", elsewhere.key_pkcs8_der);
  write(dir_ / "other.pk8", other.key_pkcs8_der);
  // No file is written under this name; the full path is needed because the expected message
  // quotes it.
  const std::string missing = (dir_ / "missing.pk8").string();

  struct Case {
    const char* name;
    std::string cert, key;
    std::string error_prefix;
    std::string error_contains;
  };
  const Case cases[] = {
      {"PEM certificate", "cert.pem", "key.pk8", "Error: Invalid certificate", ""},
      {"missing key file", "cert.der", "missing.pk8", "Error: " + missing + ": No such file or directory", ""},
      {"key of another certificate", "cert.der", "other.pk8", "Error: TLS server configuration", ""},
      {"certificate not for localhost", "elsewhere.der", "elsewhere.pk8", "Error: TLS client: ", "; TLS server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcomes run = run_executable((dir_ / c.cert).string(), (dir_ / c.key).string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.error_prefix)) << run.err;
    // One newline in the whole text means that the error is a single line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Filled in for the wrong host name alone, where the client's and the server's errors share
    // one line.
    if (!c.error_contains.empty()) {
      EXPECT_NE(run.err.find(c.error_contains), std::string::npos) << run.err;
    }
    EXPECT_TRUE(temporary_folder_empty());
  }
}

TEST(HybridTlsRoundTrip, AnotherNegotiatedGroupFailsEvenThoughTheExchangeWorked) {
  // The round trip runs inside the test process here, so the default TLS provider is installed
  // before the first handshake.
  ASSERT_TRUE(core::net::client::install_default_tls_provider().has_value());
  auto cert = testing::make_self_signed({"localhost"});
  EXPECT_TRUE(hybrid_tls_round_trip(cert.der, cert.key_pkcs8_der).has_value());
  // One list holds both groups and the other just X25519, which is therefore the one group in
  // common. The handshake can complete, and the refusal comes from the check of the negotiated
  // group.
  auto classic = hybrid_tls_round_trip(cert.der, cert.key_pkcs8_der, TlsGroups{"X25519:X25519MLKEM768", "X25519"});
  ASSERT_FALSE(classic.has_value());
  EXPECT_EQ(classic.error().message(), "Hybrid TLS key exchange was not negotiated");
}

TEST(SqlCipherRoundTrip, PassesOnTheShippedEngineAndRefusesAnOlderOne) {
  // SQLite packs its version as major * 1000000 + minor * 1000 + patch, so 3.51.3 is 3051003.
  EXPECT_EQ(kMinimumSqliteVersionNumber, 3051003);
  auto passed = sqlcipher_round_trip();
  EXPECT_TRUE(passed.has_value()) << passed.error();
  // 3051002 reads as 3.51.2. The argument plays the engine's version, not the required minimum: a
  // lower number is refused.
  auto older = sqlcipher_round_trip(kMinimumSqliteVersionNumber - 1);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().message(), "The embedded SQLCipher SQLite engine requires the 3.51.3 security fix");
}

}  // namespace
}  // namespace talvorin::security::crypto_qualification
