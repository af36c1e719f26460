#include "platform/Keyring.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
// The item paths let a locked item be told from a missing one; that part of libsecret is
// marked unstable, though unchanged for years.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace plat {

namespace {

const SecretSchema& Schema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = "org.vantrel.ProtectionKey";
        made.flags = SECRET_SCHEMA_NONE;
        made.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        made.attributes[1] = {"machine", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return made;
    }();
    return schema;
}

const char* const Label = "Vantrel profile key";

// Without an address GLib would try to start a bus of its own (autolaunch); a login without a
// session bus has no keyring to ask.
bool SessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

// Cancels the calls that use it once the deadline passes; libsecret's calls wait on the bus
// (and on prompts) for as long as the service likes.
class Deadline {
public:
    explicit Deadline(std::chrono::steady_clock::time_point at)
        : FCancellable(g_cancellable_new()), FWatch([this, at] {
              std::unique_lock<std::mutex> lock(FMutex);
              if (!FDone.wait_until(lock, at, [this] { return FFinished; })) {
                  g_cancellable_cancel(FCancellable);
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FFinished = true;
        }
        FDone.notify_all();
        FWatch.join();
        g_object_unref(FCancellable);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* Cancellable() const { return FCancellable; }

private:
    GCancellable* FCancellable;
    std::mutex FMutex;
    std::condition_variable FDone;
    bool FFinished = false;
    std::thread FWatch; // last: it runs as soon as it is made
};

struct Attributes {
    Attributes(const std::string& userId, const std::string& machineId)
        : table(secret_attributes_build(&Schema(), "user", userId.c_str(), "machine",
                                        machineId.c_str(), nullptr)) {}
    ~Attributes() { g_hash_table_unref(table); }
    GHashTable* table;
};

void FreePaths(gchar** paths) {
    g_strfreev(paths);
}
using Paths = std::unique_ptr<gchar*, decltype(&FreePaths)>;

// Whether a collection of the service is locked after it was asked to open those that are (it
// may ask the user); an error counts as locked.
bool AnyCollectionLocked(SecretService* service, GCancellable* cancellable) {
    GError* error = nullptr;
    if (!secret_service_load_collections_sync(service, cancellable, &error)) {
        if (error) {
            g_error_free(error);
        }
        return true;
    }
    GList* collections = secret_service_get_collections(service);
    GList* locked = nullptr;
    for (GList* entry = collections; entry; entry = entry->next) {
        if (secret_collection_get_locked(static_cast<SecretCollection*>(entry->data))) {
            locked = g_list_append(locked, entry->data);
        }
    }
    bool stillLocked = false;
    if (locked) {
        GList* opened = nullptr;
        int count = secret_service_unlock_sync(service, locked, cancellable, &opened, &error);
        stillLocked = error || count < int(g_list_length(locked));
        if (error) {
            g_error_free(error);
        }
        g_list_free_full(opened, g_object_unref);
        g_list_free(locked);
    }
    g_list_free_full(collections, g_object_unref);
    return stillLocked;
}

// A locked item counts as out of reach: the key is there but cannot be had now. Where the
// service can unlock it (it may ask the user), it is unlocked first.
Keyring::Result LookUpIn(SecretService* service, const std::string& userId,
                         const std::string& machineId, GCancellable* cancellable,
                         std::string& secret) {
    Attributes attributes(userId, machineId);
    GError* error = nullptr;
    gchar** unlockedPaths = nullptr;
    gchar** lockedPaths = nullptr;
    bool searched =
        secret_service_search_for_dbus_paths_sync(service, &Schema(), attributes.table, cancellable,
                                                  &unlockedPaths, &lockedPaths, &error) != FALSE;
    Paths unlocked(unlockedPaths, &FreePaths), locked(lockedPaths, &FreePaths);
    if (error) {
        g_error_free(error);
        return Keyring::Result::Unavailable;
    }
    if (!searched) {
        return Keyring::Result::Unavailable;
    }
    if ((!unlocked || !unlocked.get()[0]) && (!locked || !locked.get()[0])) {
        // A locked collection may hide its items from a search: gnome-keyring shows them only
        // under hashed names then.
        return AnyCollectionLocked(service, cancellable) ? Keyring::Result::Unavailable
                                                         : Keyring::Result::Missing;
    }
    if (!unlocked || !unlocked.get()[0]) {
        gchar** madePaths = nullptr;
        int count = secret_service_unlock_dbus_paths_sync(
            service, const_cast<const gchar**>(locked.get()), cancellable, &madePaths, &error);
        Paths made(madePaths, &FreePaths);
        if (error) {
            g_error_free(error);
            return Keyring::Result::Unavailable;
        }
        if (count <= 0) {
            return Keyring::Result::Unavailable;
        }
    }
    SecretValue* value =
        secret_service_lookup_sync(service, &Schema(), attributes.table, cancellable, &error);
    if (error) {
        g_error_free(error);
    }
    if (!value) {
        return Keyring::Result::Unavailable;
    }
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    secret.assign(text, length);
    secret_value_unref(value);
    return Keyring::Result::Found;
}

} // namespace

Keyring::Keyring(std::chrono::milliseconds timeout)
    : FDeadline(std::chrono::steady_clock::now() + timeout), FUnavailable(!SessionBusKnown()) {}

Keyring::Result Keyring::Lookup(const std::string& userId, const std::string& machineId,
                                std::string& secret) {
    secret.clear();
    if (FUnavailable) {
        return Result::Unavailable;
    }
    Deadline deadline(FDeadline);
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.Cancellable(), &error);
    Result result = Result::Unavailable;
    if (service) {
        result = LookUpIn(service, userId, machineId, deadline.Cancellable(), secret);
        g_object_unref(service);
    }
    if (error) {
        g_error_free(error);
    }
    FUnavailable = result == Result::Unavailable;
    return result;
}

bool Keyring::Store(const std::string& userId, const std::string& machineId,
                    const std::string& secret) {
    if (FUnavailable) {
        return false;
    }
    Deadline deadline(FDeadline);
    Attributes attributes(userId, machineId);
    GError* error = nullptr;
    bool stored =
        secret_password_storev_sync(&Schema(), attributes.table, SECRET_COLLECTION_DEFAULT, Label,
                                    secret.c_str(), deadline.Cancellable(), &error) != FALSE;
    if (error) {
        g_error_free(error);
        stored = false;
    }
    FUnavailable = !stored;
    return stored;
}

} // namespace plat
