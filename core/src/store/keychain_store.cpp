/*
 * Keeps secrets in the desktop's Secret Service through blocking libsecret calls. Each operation
 * checks the entry name, connects, builds the attributes that identify the item and then makes its
 * one call. GLib errors are reduced to a KeychainFailure, whose fixed text becomes the reason of
 * the StoreError; the library's own message is dropped. Reading or removing an entry that does not
 * exist is a success, not an error.
 */
#include "store/keychain_store.hpp"

#include "store/keychain_gerror.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

namespace corvelle::store {

std::string_view keychain_error_text(KeychainFailure kind) {
  switch (kind) {
    case KeychainFailure::platform: return "the keychain reported a failure";
    case KeychainFailure::no_access: return "the keychain could not be opened";
    case KeychainFailure::no_entry: return "there is no such entry";
    case KeychainFailure::bad_encoding: return "the stored value is not text";
    case KeychainFailure::bad_data_format: return "the keychain failed";
    case KeychainFailure::bad_store_format: return "the keychain failed";
    case KeychainFailure::too_long: return "the value is too long for this keychain";
    case KeychainFailure::invalid_attribute: return "the keychain refused the entry's name";
    case KeychainFailure::ambiguous: return "more than one entry matches";
    case KeychainFailure::no_storage: return "this system has no keychain this app can use";
    case KeychainFailure::other: return "the keychain failed";
  }
  // The switch has no default, so a compiler can warn about an enumerator left out; this line
  // serves only values outside the enumeration.
  return "the keychain failed";
}

// Error codes are unique only within their domain, so the domain is compared before the code is
// read. The error is only inspected; freeing it stays with the caller. get and remove also use the
// result to recognise no_entry, so changing that mapping changes what they report as success.
KeychainFailure keychain_failure_of(GError const* error) {
  if (error == nullptr) return KeychainFailure::other;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return KeychainFailure::no_access;
      case SECRET_ERROR_NO_SUCH_OBJECT: return KeychainFailure::no_entry;
      case SECRET_ERROR_PROTOCOL: return KeychainFailure::bad_store_format;
      case SECRET_ERROR_INVALID_FILE_FORMAT: return KeychainFailure::bad_store_format;
      case SECRET_ERROR_ALREADY_EXISTS: return KeychainFailure::platform;
      default: return KeychainFailure::platform;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      // Nothing owns the Secret Service name, or there is no usable session bus at all.
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_NOT_SUPPORTED:
        return KeychainFailure::no_storage;
      // The bus or service is there but refuses this caller, so the kind differs from no_storage
      // above.
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return KeychainFailure::no_access;
      case G_DBUS_ERROR_INVALID_ARGS:
        return KeychainFailure::invalid_attribute;
      case G_DBUS_ERROR_LIMITS_EXCEEDED:
        return KeychainFailure::too_long;
      case G_DBUS_ERROR_FAILED:
        return KeychainFailure::platform;
      default:
        return KeychainFailure::other;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      // A prompt to unlock the collection was dismissed, or the caller may not use it.
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_PERMISSION_DENIED:
        return KeychainFailure::no_access;
      // An error the service sent under a name GDBus does not know: the store's own failure.
      case G_IO_ERROR_DBUS_ERROR:
        return KeychainFailure::platform;
      default:
        return KeychainFailure::other;
    }
  }
  // Errors from any other GLib domain end up here.
  return KeychainFailure::other;
}

namespace {

// Our own schema, so that our items never match another application's.
SecretSchema const* schema() {
  // Static because callers receive a pointer to it. With SECRET_SCHEMA_NONE the schema name takes
  // part in matching, so changing the name would leave items already stored unfound. The entry
  // with a null name ends the attribute list.
  static SecretSchema const s = {
      "app.corvelle.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

StoreError failure(KeychainFailure kind) { return StoreError::failed(std::string(keychain_error_text(kind))); }

// Takes ownership of the error and frees it on return, after its kind has been read. Callers must
// not use or free it afterwards.
StoreError failure(GError* error) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  return failure(keychain_failure_of(error));
}

// The attributes of an entry's item. The strings are copied into the table, which owns them.
std::unique_ptr<GHashTable, HashTableUnref> attributes(std::string const& service, std::string_view entry) {
  // The table frees keys and values with g_free, so even the constant keys have to be duplicated.
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(t, g_strdup("service"), g_strndup(service.data(), service.size()));
  // Copied by length because a string_view need not end in a zero byte.
  g_hash_table_insert(t, g_strdup("account"), g_strndup(entry.data(), entry.size()));
  return std::unique_ptr<GHashTable, HashTableUnref>(t);
}

// The process's connection to the Secret Service. Connecting to the session bus first tells "no bus at all"
// apart from the later failures of a service that exists.
Result<std::unique_ptr<SecretService, ObjectUnref>> connect() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::unique_ptr<GError, GErrorFree> owned(error);
    // Whatever the bus error was, it is reported as no_storage; keychain_failure_of is not
    // consulted.
    return failure(KeychainFailure::no_storage);
  }
  // The connection served only as a probe, and secret_service_get_sync obtains what it needs
  // itself. `error` is still null here, as GLib requires before it is passed on again.
  g_object_unref(bus);
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return failure(error);
  return std::unique_ptr<SecretService, ObjectUnref>(service);
}

}  // namespace

KeychainStore::KeychainStore(std::string service) : service_(std::move(service)) {}

// Gives the stored text, or no value when the entry is missing or empty. An error is returned only
// for a bad name, a failed connection or lookup, or bytes that are not text.
Result<std::optional<std::string>> KeychainStore::get(std::string_view entry) {
  // Checked before connecting, so a bad name never reaches the bus.
  if (auto ok = keychain_entry(entry); !ok) return ok.error();
  auto service = connect();
  if (!service) return service.error();
  auto attrs = attributes(service_, entry);
  GError* error = nullptr;
  SecretValue* raw = secret_service_lookup_sync(service->get(), schema(), attrs.get(), nullptr, &error);
  if (error != nullptr) {
    if (raw != nullptr) secret_value_unref(raw);
    // The item went away between the search and the read of its secret (a delete racing this read).
    if (keychain_failure_of(error) == KeychainFailure::no_entry) {
      // Freed by hand because this path does not go through failure(), which would take ownership.
      g_error_free(error);
      return std::optional<std::string>{};
    }
    return failure(error);
  }
  // Null without an error means that no item matched.
  if (raw == nullptr) return std::optional<std::string>{};
  std::unique_ptr<SecretValue, ValueUnref> value(raw);
  gsize length = 0;
  // The bytes belong to `value`, so they are copied into the returned string before it is
  // released.
  gchar const* data = secret_value_get(value.get(), &length);
  // An empty secret reads as absent: after set(entry, "") a get returns no value.
  if (length == 0) return std::optional<std::string>{};
  // With an explicit length, a zero byte inside the value also fails the check.
  if (!g_utf8_validate(data, static_cast<gssize>(length), nullptr)) return failure(KeychainFailure::bad_encoding);
  return std::optional<std::string>(std::string(data, length));
}

Result<void> KeychainStore::set(std::string_view entry, std::string_view text) {
  if (auto ok = keychain_entry(entry); !ok) return ok.error();
  auto service = connect();
  if (!service) return service.error();
  auto attrs = attributes(service_, entry);
  // For entry "token" and service "app" the label is "token.app". It is only for display; lookups
  // go by the attributes.
  std::string label(entry);
  label += '.';
  label += service_;
  // An empty string_view may hold a null pointer, so a real empty string stands in for it. The
  // length is passed explicitly because the text need not end in a zero byte.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GError* error = nullptr;
  // The service replaces an item with the same attributes, so a second write updates the entry in place.
  gboolean ok = secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value.get(), nullptr, &error);
  if (!ok || error != nullptr) {
    // A refusal without a GError still has to be reported as a failure.
    if (error == nullptr) return failure(KeychainFailure::other);
    return failure(error);
  }
  return {};
}

// Removing can be repeated: an entry that is already gone gives success.
Result<void> KeychainStore::remove(std::string_view entry) {
  if (auto ok = keychain_entry(entry); !ok) return ok.error();
  auto service = connect();
  if (!service) return service.error();
  auto attrs = attributes(service_, entry);
  GError* error = nullptr;
  // FALSE without an error means nothing matched: the entry is already gone.
  secret_service_clear_sync(service->get(), schema(), attrs.get(), nullptr, &error);
  if (error != nullptr) {
    // The item vanished between the search and the deletion, which is the outcome the caller
    // wanted.
    if (keychain_failure_of(error) == KeychainFailure::no_entry) {
      g_error_free(error);
      return {};
    }
    return failure(error);
  }
  return {};
}

}  // namespace corvelle::store
