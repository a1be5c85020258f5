/*
 * Forwards the command-line self-test to the qualification run and returns its status unchanged,
 * success or failure.
 */
#include "security/pqc_self_test/pqc_self_test.hpp"

#include "security/crypto_qualification/qualification.hpp"

namespace talvorin::security::pqc_self_test {

Status pqc_self_test(const std::string& certificate_path, const std::string& key_path, std::ostream& out) {
  return crypto_qualification::run(certificate_path, key_path, out);
}

}  // namespace talvorin::security::pqc_self_test
