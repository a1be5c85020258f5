// libFuzzer target: the signed-in account as the keyring hands it back ("session-v1"), with
// the receipt of a sign-in whose activity record is outstanding, read by the real parser.
// Any text must load as a valid session or be refused as invalid, never crash, hang or leak;
// a session that loads is written again and reads back the same, receipt included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "security/account/stored_session.hpp"

namespace {

using talvorin::security::account::StoredSession;

bool same(const StoredSession& a, const StoredSession& b) {
  return a.issuer == b.issuer && a.sub == b.sub && a.email == b.email && a.name == b.name &&
         a.refresh_token.equals(b.refresh_token.view()) && a.rejected == b.rejected &&
         a.sign_in_receipt == b.sign_in_receipt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = StoredSession::from_json_text(text);
  if (!loaded) {
    if (loaded.error().kind != talvorin::security::account::AccountErrorKind::InvalidSession) __builtin_trap();
    return 0;
  }
  if (!loaded->validate()) __builtin_trap();
  if (loaded->sign_in_receipt && !talvorin::security::account::receipt_is_valid(*loaded->sign_in_receipt))
    __builtin_trap();
  const auto written = loaded->to_json_text();
  auto again = StoredSession::from_json_text(written.view());
  if (!again || !same(*loaded, *again)) __builtin_trap();
  return 0;
}
