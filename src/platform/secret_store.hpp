#pragma once
// Protection of a stored secret (the QRZ Logbook API key) so that only the same user account on
// the same computer can turn the stored text back into the secret.
//
// Windows: DPAPI (CryptProtectData, current user); stored text "dpapi1:" + base64.
// Elsewhere: libsodium crypto_secretbox with a key derived from a random 32-byte secret kept in
// its own file (mode 0600, in the user data folder) together with the machine's id, so that a
// copied settings file, or even a copied user data folder, cannot be read on another computer;
// stored text "sbx1:" + base64(nonce || ciphertext).
//
// A stored text without a known prefix is taken as clear text (written by an older version).
// Nothing here ever logs or reports the secret itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvath::platform {

inline constexpr std::string_view SECRET_PREFIX_SECRETBOX = "sbx1:";
inline constexpr std::string_view SECRET_PREFIX_DPAPI = "dpapi1:";

// File name of the random secret inside the user data folder (non-Windows only).
inline constexpr const char* SECRET_KEY_FILE_NAME = ".secret_key";

struct SecretOptions {
  // The random secret's file; empty: user_data_dir() / ".secret_key" at the time of the call.
  std::filesystem::path secret_file;
  // Files holding the machine's id, first readable non-empty one wins; empty: the process-wide
  // list (by default /etc/machine-id, then /var/lib/dbus/machine-id).
  std::vector<std::filesystem::path> machine_id_files;
};

// Turns a secret into its stored form. Empty input gives empty output (nothing to protect).
// Nothing when protection fails (secret file cannot be created, DPAPI refuses).
std::optional<std::string> protect_secret(std::string_view plain, const SecretOptions& options = {});

// Turns a stored text back into the secret. A text without a known prefix is returned as it is
// (clear text accepted on read). Nothing when a protected text cannot be opened here (another
// user or computer, a lost secret file, a damaged text).
std::optional<std::string> unprotect_secret(std::string_view stored, const SecretOptions& options = {});

// True when `stored` carries one of the protected-form prefixes.
bool is_protected_secret(std::string_view stored);

// Replaces the process-wide default list of machine-id files (used where SecretOptions leaves
// machine_id_files empty). Tests use it to stand for another computer; an empty list restores
// the defaults.
void set_default_machine_id_files(std::vector<std::filesystem::path> files);

}  // namespace corvath::platform
