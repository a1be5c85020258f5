/*
 * Reads, writes and removes secrets through libsecret's blocking calls. Each operation takes the
 * same path: connect, make sure the default collection is unlocked, build the attribute table,
 * search, and act on what was found. The unlock check must come before the search, or a locked
 * collection could look like a missing item. Results are held in owning pointers, so the early
 * returns release them.
 */
#include "platform/keychain/keychain_secret.hpp"

#include <libsecret/secret.h>

#include "core/base/try.hpp"

#include <memory>
#include <string>

namespace talvorin::platform::keychain {
namespace {

// Items match on the two attributes alone, since the DONT_MATCH_NAME flag leaves the schema's name
// out of the lookup. The static keeps the address valid between calls, and the null entry ends the
// attribute list.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {"app.talvorin.Secret",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Copies the message, so the GError may be freed once this returns. The error may be null: an
// absent default collection can come back without one, and the detail is then just "default
// collection".
KeychainError failure(KeychainFailure kind, const char* what, GError* error) {
  std::string detail = what;
  if (error != nullptr && error->message != nullptr) detail += std::string(": ") + error->message;
  return KeychainError{kind, std::move(detail)};
}

std::expected<ObjectPtr<SecretService>, KeychainError> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (service == nullptr) return std::unexpected(failure(KeychainFailure::Unavailable, "secret service", raw));
  return ObjectPtr<SecretService>(service);
}

TablePtr attributes(std::string_view service, std::string_view account) {
  // The copies give the C call zero-terminated text, which a string_view does not promise. The
  // attribute names passed below must be those in the schema.
  const std::string s(service), a(account);
  return TablePtr(secret_attributes_build(item_schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

std::expected<ItemList, KeychainError> search(SecretService* service, GHashTable* attrs, bool load_secrets) {
  GError* raw = nullptr;
  // ALL asks for every match instead of the first, so any_locked can see a locked duplicate.
  // Secrets are loaded for read; write and remove need only presence and lock state.
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* items = secret_service_search_sync(service, item_schema(), attrs, flags, nullptr, &raw);
  ErrorPtr error(raw);
  // The error decides, not the list: no match is a null list without an error, which callers read
  // as a missing item.
  if (raw != nullptr) return std::unexpected(failure(KeychainFailure::AccessFailed, "search", raw));
  return ItemList(items);
}

// Items go to the default collection; while it is locked a search cannot tell a missing item
// from a hidden one. Asked to, a locked one is asked to unlock, which shows the desktop keyring's own
// prompt for its password; when it stays locked every operation refuses.
std::expected<void, KeychainError> require_unlocked_default(SecretService* service, LockedKeyring locked) {
  GError* raw = nullptr;
  ObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  ErrorPtr error(raw);
  if (!collection) return std::unexpected(failure(KeychainFailure::AccessFailed, "default collection", raw));
  if (!secret_collection_get_locked(collection.get())) return {};
  if (locked == LockedKeyring::Refuse)
    return std::unexpected(KeychainError{KeychainFailure::Locked, "collection is locked"});
  // This list borrows the collection: g_list_free releases the node alone, and the ObjectPtr still
  // holds the reference. The unlocked list comes back with references of its own, hence the
  // ItemList.
  GList* objects = g_list_append(nullptr, collection.get());
  GList* unlocked = nullptr;
  GError* unlock_raw = nullptr;
  const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &unlock_raw);
  g_list_free(objects);
  ItemList unlocked_objects(unlocked);
  ErrorPtr unlock_error(unlock_raw);
  // One object was asked for, so a count of 1 means unlocked; a dismissed prompt gives 0, possibly
  // with no error to quote.
  if (count > 0) return {};
  return std::unexpected(failure(KeychainFailure::Locked, "collection is locked", unlock_raw));
}

bool any_locked(GList* items) {
  for (GList* l = items; l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return true;
  }
  return false;
}

}  // namespace

std::expected<std::optional<WipingString>, KeychainError> SecretServiceKeychain::read(std::string_view service,
                                                                                      std::string_view account) {
  auto connection = TRY(connect());
  TRY_VOID(require_unlocked_default(connection.get(), locked_));
  auto attrs = attributes(service, account);
  auto items = TRY(search(connection.get(), attrs.get(), true));
  if (!items) return std::optional<WipingString>{};
  auto* item = SECRET_ITEM(items->data);
  if (secret_item_get_locked(item)) {
    return std::unexpected(KeychainError{KeychainFailure::Locked, "item is locked"});
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return std::unexpected(KeychainError{KeychainFailure::AccessFailed, "secret not loaded"});
  gsize length = 0;
  // The bytes belong to value, so they are copied into the WipingString before it goes out of
  // scope. The explicit length keeps a zero byte from cutting the secret short.
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<WipingString>{WipingString(std::string_view(bytes, length))};
}

std::expected<void, KeychainError> SecretServiceKeychain::write(std::string_view service, std::string_view account,
                                                                std::string_view secret) {
  auto connection = TRY(connect());
  TRY_VOID(require_unlocked_default(connection.get(), locked_));
  auto attrs = attributes(service, account);
  // A locked item at this address would make the store prompt; refuse instead.
  auto existing = TRY(search(connection.get(), attrs.get(), false));
  if (any_locked(existing.get())) {
    return std::unexpected(KeychainError{KeychainFailure::Locked, "item is locked"});
  }
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  // The label is for people browsing the keyring, such as "sync token" for service "sync" and
  // account "token"; lookups go by the attributes.
  const std::string label = std::string(service) + " " + std::string(account);
  GError* store_raw = nullptr;
  const gboolean stored =
      secret_service_store_sync(connection.get(), item_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                value.get(), nullptr, &store_raw);
  ErrorPtr store_error(store_raw);
  if (!stored) return std::unexpected(failure(KeychainFailure::AccessFailed, "store", store_raw));
  return {};
}

std::expected<bool, KeychainError> SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  auto connection = TRY(connect());
  TRY_VOID(require_unlocked_default(connection.get(), locked_));
  auto attrs = attributes(service, account);
  auto existing = TRY(search(connection.get(), attrs.get(), false));
  if (!existing) return false;
  if (any_locked(existing.get())) {
    return std::unexpected(KeychainError{KeychainFailure::Locked, "item is locked"});
  }
  GError* raw = nullptr;
  const gboolean removed = secret_service_clear_sync(connection.get(), item_schema(), attrs.get(), nullptr, &raw);
  ErrorPtr error(raw);
  // FALSE without an error means nothing was removed, as when the item vanished after the search,
  // so only raw marks a failure.
  if (raw != nullptr) return std::unexpected(failure(KeychainFailure::AccessFailed, "clear", raw));
  return removed != FALSE;
}

}  // namespace talvorin::platform::keychain
