/*
 * Keeps one secret key in a file and can also read, store and delete it as a libsecret item.
 * openrouter_context prepares both places for a caller: it resolves and creates the folder, builds
 * the two stores and tries to move a key found in the item into the file. kept_key depends on that
 * order, because it reads only the file afterwards. Failures come back as finished sentences,
 * while an absent key is an ordinary empty result.
 */
#include "openrouter_key/key_store.h"

#include <unistd.h>

#include <libsecret/secret.h>

#include <cerrno>

#include "support/files.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace quillmar::openrouter_key {

namespace {

// A generic password item: service and account; items stored under any
// schema name (secret-tool's included) match.
const SecretSchema* generic_password() {
  // Built once, on the first call. The empty initialiser zeroes the other attribute slots, and the
  // null name after "account" is what ends the list for libsecret.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// "<prefix> (<code>)." with the GError's code in signed decimal; frees it.
Error keychain_error(const char* prefix, GError* error) {
  // The code is copied out first because g_error_free releases the struct. Code 2 with the prefix
  // "The Keychain could not be read" gives "The Keychain could not be read (2).".
  std::string code = std::to_string(error->code);
  g_error_free(error);
  return fail(std::string(prefix) + " (" + code + ").");
}

}  // namespace

Result<std::optional<std::string>> KeyFile::read() {
  Result<std::string> bytes = read_whole_file(path_);
  if (!bytes) {
    if (bytes.failure().kind == ErrorKind::NotFound) return std::optional<std::string>();
    return fail("The key file could not be read (" + system_text(bytes.failure()) + ").");
  }
  if (!is_valid_utf8(*bytes)) return fail("The key file could not be read (it is not valid UTF-8 text).");
  std::string_view key = trim_white_space(*bytes);
  if (key.empty()) return std::optional<std::string>();
  // `key` is a view into `bytes`, which dies on return, so the result needs its own copy.
  return std::optional<std::string>(std::string(key));
}

Result<bool> KeyFile::present() {
  // Going through read() makes a file of only white space count as absent, and an unreadable file
  // an error instead of false.
  Result<std::optional<std::string>> key = read();
  if (!key) return key.failure();
  return key->has_value();
}

Status KeyFile::write(std::string_view key) {
  std::filesystem::path staging = path_;
  // Appends to the file name, so the staging file is in the key file's own folder and the rename
  // stays within one file system. A leftover from an interrupted write is unlinked first, because
  // an existing entry is refused below.
  staging += ".tmp";
  ::unlink(staging.c_str());
  // Owner-only whatever the umask, flushed, renamed; the folder is not
  // flushed.
  ReplaceOptions options;
  options.temporary = staging;
  options.mode = 0600;
  options.exact_mode = 0600;
  options.existing_temporary = ExistingEntry::Refuse;
  options.sync_folder = false;
  Status replaced = replace_file(path_, key, options);
  if (!replaced) {
    // Whatever stands at the staging name is removed after any failure.
    if (replaced.failure().step == FileStep::Create) ::unlink(staging.c_str());
    return fail("The key could not be kept (" + system_text(replaced.failure()) + ").");
  }
  return {};
}

Status KeyFile::remove() {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
  return fail("The key file could not be removed (" + system_text(errno) + ").");
}

Result<bool> Keychain::present() {
  GError* error = nullptr;
  // Without SECRET_SEARCH_ALL at most one match is returned, which is enough for a yes or no.
  GList* items = secret_password_search_sync(generic_password(), SECRET_SEARCH_NONE, nullptr, &error, "service",
                                             service_.c_str(), "account", kKeychainAccount, nullptr);
  // An empty list is also null, so only `error` tells a failed search from one without a match.
  if (error != nullptr) return keychain_error("The Keychain could not be read", error);
  bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  return found;
}

Result<std::optional<std::string>> Keychain::read() {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(generic_password(), nullptr, &error, "service",
                                                          service_.c_str(), "account", kKeychainAccount, nullptr);
  if (error != nullptr) return keychain_error("The Keychain did not give the key", error);
  if (value == nullptr) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // `data` belongs to `value`, so it is copied before the unref. The explicit length keeps zero
  // bytes inside the secret.
  std::string key(data, length);
  secret_value_unref(value);
  if (!is_valid_utf8(key)) return fail("The kept key is damaged; replace it.");
  return std::optional<std::string>(std::move(key));
}

Status Keychain::write(std::string_view key) {
  GError* error = nullptr;
  std::string bytes(key);
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  std::string label = service_ + " (" + kKeychainAccount + ")";
  // Storing under attributes that already match an item updates that item. The returned flag is
  // ignored because `error` carries the failure.
  secret_password_store_binary_sync(generic_password(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                    &error, "service", service_.c_str(), "account", kKeychainAccount, nullptr);
  secret_value_unref(value);
  if (error != nullptr) return keychain_error("The Keychain did not keep the key", error);
  return {};
}

Status Keychain::remove() {
  GError* error = nullptr;
  // The call returns false without setting `error` when nothing matched, so only `error` decides
  // about failure.
  secret_password_clear_sync(generic_password(), nullptr, &error, "service", service_.c_str(), "account",
                             kKeychainAccount, nullptr);
  if (error != nullptr) return keychain_error("The Keychain did not remove the key", error);
  return {};
}

Result<KeyContext> openrouter_context(const KeyPlace& place) {
  Result<std::filesystem::path> folder = place.app_data();
  if (!folder) return reworded(folder.failure(), "Could not resolve app data directory: " + folder.error());
  std::error_code ec;
  // A folder that already exists leaves `ec` clear.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail("Could not create app data directory: " + ec.message());

  KeyContext context{KeyFile(*folder / kKeyFileName), Keychain(place.keychain_service), *folder / kKeyStateFileName};

  // The one-time move out of the keychain; every failure leaves the key
  // where it was.
  Result<std::optional<std::string>> kept = context.key_file.read();
  // A key file that could not be read is treated here like an empty one.
  if (!kept || !kept->has_value()) {
    Result<bool> present = context.keychain.present();
    if (present && *present) {
      Result<std::optional<std::string>> old = context.keychain.read();
      // The conditions run left to right, so the item is deleted only once the file holds the key.
      // A failed delete is ignored, and the file's key is used from then on.
      if (old && old->has_value() && context.key_file.write(**old)) (void)context.keychain.remove();
    }
  }
  return context;
}

Result<std::optional<std::string>> kept_key(const KeyPlace& place) {
  Result<KeyContext> context = openrouter_context(place);
  if (!context) return context.failure();
  // Reads again because the move may just have filled the file.
  return context->key_file.read();
}

}  // namespace quillmar::openrouter_key
