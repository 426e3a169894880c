/*
 * Keeps keys as binary items in the Secret Service through libsecret's blocking calls, and turns
 * their errors into a few status codes. A lookup or a store sets up a Deadline first and hands its
 * cancellable to the blocking calls, so connecting, searching and loading share one time limit.
 * Both can check the lock state of the default collection, so that a locked one is reported as
 * such. Key creation is serialised between processes by a separate lock file, held for as long as
 * the object from lock_creation lives.
 */
#include "secret_service_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <libsecret/secret.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "clipboard_core/random.hpp"

namespace platform_services::linux_os {
namespace {

constexpr const char* kContentType = "application/octet-stream";

// Built on first use and kept from then on, so the returned pointer stays valid. The zeroed rest
// of the attribute array ends the list; the two names must match the keys in attributes_for.
const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kKeychainService;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &value;
}

// Cancels the calls of one keychain operation once its time is up.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    // Started in the body, once the mutex, the condition variable and done_ exist. wait_for
    // returns false only if the time ran out with done_ still unset, so an operation that ends
    // early is not cancelled.
    watchdog_ = std::thread([this, timeout] {
      try {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_changed_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
      } catch (...) {
        g_cancellable_cancel(cancellable_);  // without a watchdog, give up at once
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    // The watchdog wakes at once instead of sleeping out the timeout, and it must have ended
    // before the cancellable it uses is released.
    done_changed_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread watchdog_;
};

struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() { g_clear_error(&error); }
  // GLib expects the slot to be null when a call starts, so an earlier error is freed first; find
  // passes one slot to two calls in turn.
  GError** out() {
    g_clear_error(&error);
    return &error;
  }
};

std::int32_t status_of(const GError* error) {
  if (error == nullptr) return kStatusFailed;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return kStatusLocked;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string remote = name != nullptr ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.Secret.Error.IsLocked") return kStatusLocked;
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        remote == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return kStatusNoService;
    }
    // Returning here matters: GLib files unregistered remote errors under G_IO_ERROR, and the last
    // test below would take them for a missing session bus.
    return kStatusFailed;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED: return kStatusNoService;
      default: return kStatusFailed;
    }
  }
  // No session bus to reach at all.
  if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_TIMED_OUT) {
    return kStatusNoService;
  }
  // A call cancelled by Deadline ends here, so running out of time reads as a failure and not as a
  // missing service.
  return kStatusFailed;
}

// The table borrows its keys and values and has no free functions, so `account` must outlive it;
// the caller unrefs the table.
GHashTable* attributes_for(const std::string& account) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kKeychainService));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return attributes;
}

// The shared service connection with an open session, or the status of its failure.
SecretService* connect(GCancellable* cancellable, std::int32_t& status) {
  ErrorSlot error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, error.out());
  if (service == nullptr) status = status_of(error.error);
  return service;
}

// Whether the default collection, where keys are stored, is locked; 0 or the status of a failure
// in `status`.
bool default_collection_locked(SecretService* service, GCancellable* cancellable, std::int32_t& status) {
  ErrorSlot error;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, cancellable, error.out());
  // A null collection without an error gives false with success, so having no default collection
  // leaves the "not found" of find in place.
  status = error.error != nullptr ? status_of(error.error) : kStatusSuccess;
  const bool locked = collection != nullptr && secret_collection_get_locked(collection);
  if (collection != nullptr) g_object_unref(collection);
  return locked;
}

// Owns `fd` from construction on and releases the lock when destroyed; the file itself stays on
// disk for the next holder.
class FileLock : public KeyStore::CreationLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

SecretServiceStore::SecretServiceStore() : SecretServiceStore(Options{}) {}

SecretServiceStore::SecretServiceStore(Options options) : options_(std::move(options)) {
  if (options_.lock_path.empty()) options_.lock_path = default_lock_path();
}

std::string SecretServiceStore::default_lock_path() {
  std::string dir = g_get_user_runtime_dir();
  return dir + "/com.quillnest.desktop.keychain.lock";
}

KeychainRead SecretServiceStore::find(const std::string& account) {
  Deadline deadline(options_.timeout);
  std::int32_t status = kStatusFailed;
  SecretService* service = connect(deadline.cancellable(), status);
  if (service == nullptr) return KeychainRead{status, {}};

  ErrorSlot error;
  GHashTable* attributes = attributes_for(account);
  // Locked items are listed too (and never unlocked here), so that a locked item is reported
  // as locked rather than as absent.
  GList* items =
      secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, deadline.cancellable(), error.out());
  g_hash_table_unref(attributes);
  KeychainRead read{kStatusItemNotFound, {}};
  if (error.error != nullptr) {
    read.status = status_of(error.error);
  } else {
    SecretItem* chosen = nullptr;
    // One locked match outweighs the readable ones in whatever order they come: a readable item
    // followed by a locked one is chosen and then dropped again. With no locked match the first
    // item wins.
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        read.status = kStatusLocked;
        chosen = nullptr;
        break;
      }
      if (chosen == nullptr) chosen = item;
    }
    if (chosen != nullptr) {
      // The search did not ask for the secrets, so the chosen item's is fetched here, in another
      // call under the same deadline.
      if (!secret_item_load_secret_sync(chosen, deadline.cancellable(), error.out())) {
        read.status = status_of(error.error);
      } else if (SecretValue* value = secret_item_get_secret(chosen); value == nullptr) {
        read.status = kStatusFailed;
      } else {
        gsize length = 0;
        // `bytes` points into `value`, so it is read before the unref. The length goes with it
        // because a binary key may contain zero bytes.
        const gchar* bytes = secret_value_get(value, &length);
        read.value = SecretBytes({reinterpret_cast<const std::uint8_t*>(bytes), length});
        read.status = kStatusSuccess;
        secret_value_unref(value);
      }
    }
  }
  // A locked collection may hold the item without listing it: that is no absence.
  if (read.status == kStatusItemNotFound) {
    // Kept apart from read.status, so "not found" is replaced only when the collection is locked
    // or the check itself fails.
    std::int32_t status = kStatusSuccess;
    if (default_collection_locked(service, deadline.cancellable(), status)) {
      read.status = kStatusLocked;
    } else if (status != kStatusSuccess) {
      read.status = status;
    }
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return read;
}

std::int32_t SecretServiceStore::add(const std::string& account, std::span<const std::uint8_t> value) {
  Deadline deadline(options_.timeout);
  std::int32_t status = kStatusFailed;
  SecretService* service = connect(deadline.cancellable(), status);
  if (service == nullptr) return status;

  // Storing into a locked collection would ask the user to unlock it; refuse instead.
  const bool locked = default_collection_locked(service, deadline.cancellable(), status);
  if (locked || status != kStatusSuccess) {
    g_object_unref(service);
    return locked ? kStatusLocked : status;
  }

  ErrorSlot error;
  SecretValue* secret =
      secret_value_new(reinterpret_cast<const gchar*>(value.data()), static_cast<gssize>(value.size()), kContentType);
  GHashTable* attributes = attributes_for(account);
  const std::string label = "Quill Nest key (" + account + ")";
  // libsecret updates an item that already has these attributes instead of reporting a duplicate.
  const gboolean stored = secret_service_store_sync(service, schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), secret, deadline.cancellable(), error.out());
  g_hash_table_unref(attributes);
  secret_value_unref(secret);
  g_object_unref(service);
  return stored ? kStatusSuccess : status_of(error.error);
}

std::int32_t SecretServiceStore::random(std::span<std::uint8_t> out) {
  return clipboard_core::fill_random(out) ? kStatusSuccess : kStatusFailed;
}

std::unique_ptr<KeyStore::CreationLock> SecretServiceStore::lock_creation(std::int32_t& status) {
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
  // lock; O_NOFOLLOW makes the open fail when the path ends in a symbolic link.
  int fd = ::open(options_.lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    status = kStatusFailed;
    return nullptr;
  }
  // Polled rather than blocking, so the wait has the same bound as every keychain call.
  const auto give_up = std::chrono::steady_clock::now() + options_.timeout;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another holder and EINTR a signal, so both are tried again; other errors
    // end the wait. The time is checked only after a failed try, so a free lock is taken even with
    // a zero timeout.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      status = kStatusFailed;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status = kStatusSuccess;
  return std::make_unique<FileLock>(fd);
}

}  // namespace platform_services::linux_os
