// The keychain over the freedesktop secret service (libsecret).
//
// libsecret's convenience lookup answers "nothing" without an error when the
// keyring is locked, when unlocking is refused and when the store hides a
// locked database: an absent item and an unreadable one look the same. This
// layer therefore searches without the convenience calls, looks at the lock
// state of what it finds and of the default collection, and reports "no such
// item" only when the service answered, the default collection exists and is
// unlocked, and the search still found nothing.

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/keychain.hpp"
#include "platform/secret_schema.hpp"

namespace korvexa::platform {

// Attributes as for a generic password: the item is named by service and
// account alone.
const SecretSchema& keychain_schema() {
  static const SecretSchema schema = {"com.orbimsoft.korvexa.GenericPassword",
                                      SECRET_SCHEMA_NONE,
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
  return schema;
}

namespace {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashUnref {
  void operator()(GHashTable* h) const {
    if (h != nullptr) g_hash_table_unref(h);
  }
};
using Attributes = std::unique_ptr<GHashTable, HashUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const {
    if (v != nullptr) secret_value_unref(v);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A list of object references, released with the list.
struct ObjectList {
  GList* list = nullptr;
  ObjectList() = default;
  explicit ObjectList(GList* l) : list(l) {}
  ObjectList(ObjectList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ObjectList& operator=(ObjectList&& other) noexcept {
    std::swap(list, other.list);
    return *this;
  }
  ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

std::string why(const char* step, GError* error) {
  std::string text = "keychain ";
  text += step;
  if (error != nullptr && error->message != nullptr) {
    text += ": ";
    text += error->message;
  }
  return text;
}

Attributes attributes_of(std::string_view service, std::string_view account) {
  const std::string s(service);
  const std::string a(account);
  return Attributes(secret_attributes_build(&keychain_schema(), "service", s.c_str(), "account",
                                            a.c_str(), nullptr));
}

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::optional<SecretBytes>> read(std::string_view service,
                                          std::string_view account) override {
    SecretService* svc = KX_TRY(connect());
    const Attributes attrs = attributes_of(service, account);

    auto found = search(svc, attrs.get());
    if (!found) return fail(found.error());
    if (found->list == nullptr) {
      // Nothing visible. That means "no such item" only if the collection an
      // item would live in is there and open; some stores hide the items of a
      // locked keyring entirely.
      KX_TRY(open_default_collection(svc));
      found = search(svc, attrs.get());
      if (!found) return fail(found.error());
      if (found->list == nullptr) return std::optional<SecretBytes>{};
    }
    return load(svc, *found);
  }

  Result<void> store(std::string_view service, std::string_view account,
                     std::span<const std::uint8_t> secret) override {
    SecretService* svc = KX_TRY(connect());
    KX_TRY(open_default_collection(svc));
    const Attributes attrs = attributes_of(service, account);
    const std::string label = std::string(service) + " " + std::string(account);
    const ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()),
                                          "application/octet-stream"));
    GError* raw = nullptr;
    const gboolean ok =
        secret_service_store_sync(svc, &keychain_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value.get(), nullptr, &raw);
    const ErrorPtr error(raw);
    if (!ok) return fail(why("store failed", error.get()));
    return {};
  }

 private:
  Result<SecretService*> connect() {
    if (service_) return service_.get();
    GError* raw = nullptr;
    SecretService* svc =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                 static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                 SECRET_SERVICE_LOAD_COLLECTIONS),
                                 nullptr, &raw);
    const ErrorPtr error(raw);
    if (svc == nullptr) return fail(why("unavailable", error.get()));
    service_.reset(svc);
    return svc;
  }

  // Every matching item, locked ones included (no unlocking while searching).
  static Result<ObjectList> search(SecretService* svc, GHashTable* attrs) {
    GError* raw = nullptr;
    GList* items = secret_service_search_sync(svc, &keychain_schema(), attrs, SECRET_SEARCH_ALL,
                                              nullptr, &raw);
    const ErrorPtr error(raw);
    if (error) {
      g_list_free_full(items, g_object_unref);
      return fail(why("search failed", error.get()));
    }
    return Result<ObjectList>(std::in_place, items);
  }

  // Unlocks the objects (the service may ask the user); true when all are open.
  static Result<void> unlock(SecretService* svc, gpointer object) {
    GList one = {object, nullptr, nullptr};
    GError* raw = nullptr;
    const gint opened = secret_service_unlock_sync(svc, &one, nullptr, nullptr, &raw);
    const ErrorPtr error(raw);
    if (error) return fail(why("locked", error.get()));
    if (opened < 1) return fail("keychain locked");
    return {};
  }

  static Result<void> open_default_collection(SecretService* svc) {
    GError* raw = nullptr;
    const GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    const ErrorPtr error(raw);
    if (error) return fail(why("unavailable", error.get()));
    if (!collection) return fail("keychain has no default keyring");
    if (secret_collection_get_locked(collection.get())) {
      KX_TRY(unlock(svc, collection.get()));
    }
    return {};
  }

  static Result<std::optional<SecretBytes>> load(SecretService* svc, const ObjectList& found) {
    // Prefer an item that is open already; else open the first one.
    SecretItem* item = nullptr;
    for (GList* l = found.list; l != nullptr; l = l->next) {
      auto* candidate = static_cast<SecretItem*>(l->data);
      if (!secret_item_get_locked(candidate)) {
        item = candidate;
        break;
      }
    }
    if (item == nullptr) {
      item = static_cast<SecretItem*>(found.list->data);
      KX_TRY(unlock(svc, item));
    }
    GError* raw = nullptr;
    const gboolean ok = secret_item_load_secret_sync(item, nullptr, &raw);
    const ErrorPtr error(raw);
    if (!ok) return fail(why("read failed", error.get()));
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) return fail("keychain read failed: no secret");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes);
    return std::optional<SecretBytes>(SecretBytes(first, first + length));
  }

  GRef<SecretService> service_;
};

}  // namespace

std::unique_ptr<Keychain> secret_service_keychain() {
  return std::make_unique<SecretServiceKeychain>();
}

}  // namespace korvexa::platform
