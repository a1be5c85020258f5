/*
 * Hashes a client's revision and its active sessions with SHA-256 into a hex string that can be
 * compared later. The client is checked first, then its revision and one JSON entry per session
 * are fed to a single running digest in a fixed order. Changing that order, the byte layout or the
 * selected columns changes every fingerprint, so stored ones would no longer match.
 */
#include "vault/assistant/fingerprint.hpp"

#include <array>
#include <memory>

#include <openssl/evp.h>

#include "core/base/hex.hpp"
#include "core/base/try.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/identifier.hpp"
#include "domain/json_writer.hpp"
#include "vault/clients/clients.hpp"
#include "vault/row/row_read.hpp"

namespace talvorin::vault::assistant {
namespace {

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The JSON array of one session row: id, revision, note version, finalisation time.
Result<std::string> session_entry(const Statement& row) {
  domain::JsonWriter out;
  out.begin_array();
  out.string(TRY(row::text(row, 0)));
  out.integer(TRY(row::integer(row, 1)));
  domain::put(out, TRY(row::optional_integer(row, 2)));
  domain::put(out, TRY(row::optional_text(row, 3)));
  out.end_array();
  return std::move(out).take();
}

}  // namespace

Result<std::string> prepare_fingerprint(Connection& connection, std::string_view client_id) {
  const std::string id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  const auto client = TRY(clients::query_single_client(connection, id));
  if (client.archived_at) return domain::fail(domain::AssistantError::ClientArchived);
  // Owned by a unique_ptr, so the early returns below, including those inside TRY, free the
  // context.
  Digest digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const auto uncheckable = [] { return domain::fail(domain::AssistantError::BriefInputsUncheckable); };
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return uncheckable();
  std::array<unsigned char, 8> revision{};
  const auto value = static_cast<std::uint64_t>(client.revision);
  // Lowest byte first, whatever the machine's byte order: revision 258 gives 2, 1 and six zeros.
  for (std::size_t i = 0; i < revision.size(); ++i) revision[i] = static_cast<unsigned char>(value >> (8 * i));
  if (EVP_DigestUpdate(digest.get(), revision.data(), revision.size()) != 1) return uncheckable();
  // ORDER BY id keeps the digest independent of the order in which rows are stored. Archiving or
  // deleting a session drops its entry and so changes the result.
  auto rows = TRY(connection.prepare_or_error(
      "SELECT id,revision,note_version,note_finalised_at FROM sessions WHERE client_id=?1 AND deleted_at IS NULL AND "
      "archived_at IS NULL ORDER BY id"));
  rows.bind(1, id);
  while (TRY(rows.next_row())) {
    const std::string entry = TRY(session_entry(rows));
    // The zero byte ends each entry, marking where one session stops and the next begins.
    const unsigned char zero = 0;
    if (EVP_DigestUpdate(digest.get(), entry.data(), entry.size()) != 1 ||
        EVP_DigestUpdate(digest.get(), &zero, 1) != 1) {
      return uncheckable();
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), out.data(), &length) != 1) return uncheckable();
  // Only the `length` bytes written are encoded: 32 for SHA-256, out of a larger buffer.
  return core::base::lower_hex(std::span(out.data(), length));
}

Result<std::string> preparation_fingerprint(Vault& vault, std::string_view client_id) {
  return vault.with_connection([&](Connection& db) { return prepare_fingerprint(db, client_id); });
}

}  // namespace talvorin::vault::assistant
