#include "platform/secret_store.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/user_paths.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>
#ifdef _MSC_VER
#pragma comment(lib, "crypt32.lib")
#endif
#else
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvath::platform {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32

// Windows needs no libsodium: DPAPI protects, and crypt32 does the base64 (no line breaks).
std::string to_base64(const unsigned char* data, std::size_t len) {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD chars = 0;
  if (len == 0 || !CryptBinaryToStringA(data, static_cast<DWORD>(len), flags, nullptr, &chars)) return {};
  std::string out(chars, '\0');
  if (!CryptBinaryToStringA(data, static_cast<DWORD>(len), flags, out.data(), &chars)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Strict: only the exact text to_base64 writes for some bytes is accepted (crypt32 alone would
// also take line breaks, blanks and missing padding).
std::optional<std::string> from_base64(std::string_view text) {
  if (text.empty()) return std::string();
  DWORD len = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &len,
                            nullptr, nullptr))
    return std::nullopt;
  std::string out(len, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &len, nullptr, nullptr))
    return std::nullopt;
  out.resize(len);
  if (to_base64(reinterpret_cast<const unsigned char*>(out.data()), out.size()) != text) return std::nullopt;
  return out;
}

#else

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string to_base64(const unsigned char* data, std::size_t len) {
  const std::size_t cap = sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

#endif

std::mutex& defaults_mutex() {
  static std::mutex m;
  return m;
}

std::vector<fs::path>& machine_id_override() {
  static std::vector<fs::path> files;
  return files;
}

#ifndef _WIN32

constexpr std::size_t SECRET_LEN = 32;
constexpr char KDF_CONTEXT[] = "CorvathLumora secret store v1";

std::vector<fs::path> machine_id_files(const SecretOptions& options) {
  if (!options.machine_id_files.empty()) return options.machine_id_files;
  std::lock_guard lock(defaults_mutex());
  if (!machine_id_override().empty()) return machine_id_override();
  return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::string machine_id(const SecretOptions& options) {
  for (const auto& f : machine_id_files(options)) {
    auto bytes = read_file_bytes(f);
    if (!bytes) continue;
    std::string_view v = *bytes;
    while (!v.empty() && std::strchr(" \t\r\n", v.back())) v.remove_suffix(1);
    while (!v.empty() && std::strchr(" \t\r\n", v.front())) v.remove_prefix(1);
    if (!v.empty()) return std::string(v);
  }
  return {};  // a machine without an id still gets the per-user secret
}

fs::path secret_file(const SecretOptions& options) {
  if (!options.secret_file.empty()) return options.secret_file;
  return user_data_dir() / SECRET_KEY_FILE_NAME;
}

// Reads the secret; it must be a regular file of ours holding exactly SECRET_LEN bytes.
std::optional<std::string> read_secret(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> result;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size == static_cast<off_t>(SECRET_LEN)) {
    std::string buf(SECRET_LEN, '\0');
    std::size_t got = 0;
    while (got < SECRET_LEN) {
      ssize_t n = ::read(fd, buf.data() + got, SECRET_LEN - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == SECRET_LEN) result = std::move(buf);
    else sodium_memzero(buf.data(), buf.size());
  }
  ::close(fd);
  return result;
}

// Writes a fresh random secret to a private temporary file (0600, O_EXCL) and links it into
// place, so no reader ever finds a half-written secret file. When a valid secret already exists
// it wins; an invalid one is replaced (whatever it protected is unreadable anyway).
std::optional<std::string> create_secret(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::string secret(SECRET_LEN, '\0');
  randombytes_buf(secret.data(), secret.size());
  std::string tmp_name;
  {
    unsigned char r[8];
    randombytes_buf(r, sizeof r);
    static const char digits[] = "0123456789abcdef";
    tmp_name = path.string() + ".new-";
    for (unsigned char c : r) {
      tmp_name.push_back(digits[c >> 4]);
      tmp_name.push_back(digits[c & 0xF]);
    }
  }
  int fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    sodium_memzero(secret.data(), secret.size());
    return std::nullopt;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp_name.c_str());
    sodium_memzero(secret.data(), secret.size());
    return std::nullopt;
  }
  if (::link(tmp_name.c_str(), path.c_str()) == 0) {
    ::unlink(tmp_name.c_str());
    return secret;
  }
  const int link_error = errno;
  if (link_error != EEXIST && !fs::exists(path)) {
    // A file system without hard links: rename instead (creation is serialised in-process).
    if (::rename(tmp_name.c_str(), path.c_str()) == 0) return secret;
  }
  if (link_error == EEXIST) {
    if (auto existing = read_secret(path)) {
      ::unlink(tmp_name.c_str());
      sodium_memzero(secret.data(), secret.size());
      return existing;
    }
    if (::rename(tmp_name.c_str(), path.c_str()) == 0) return secret;
  }
  ::unlink(tmp_name.c_str());
  sodium_memzero(secret.data(), secret.size());
  return std::nullopt;
}

// Serialises creation within the process; across processes the link() above decides.
std::mutex& secret_file_mutex() {
  static std::mutex m;
  return m;
}

bool derive_key(const std::string& secret, const std::string& machine, unsigned char key[crypto_secretbox_KEYBYTES]) {
  crypto_generichash_state st;
  if (crypto_generichash_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                              crypto_secretbox_KEYBYTES) != 0)
    return false;
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(KDF_CONTEXT), sizeof KDF_CONTEXT);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(machine.data()), machine.size());
  crypto_generichash_final(&st, key, crypto_secretbox_KEYBYTES);
  sodium_memzero(&st, sizeof st);
  return true;
}

#endif  // !_WIN32

}  // namespace

bool is_protected_secret(std::string_view stored) {
  return stored.starts_with(SECRET_PREFIX_SECRETBOX) || stored.starts_with(SECRET_PREFIX_DPAPI);
}

void set_default_machine_id_files(std::vector<fs::path> files) {
  std::lock_guard lock(defaults_mutex());
  machine_id_override() = std::move(files);
}

#ifdef _WIN32

std::optional<std::string> protect_secret(std::string_view plain, const SecretOptions&) {
  if (plain.empty()) return std::string();
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Corvath Lumora", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string text = std::string(SECRET_PREFIX_DPAPI) + to_base64(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return text;
}

std::optional<std::string> unprotect_secret(std::string_view stored, const SecretOptions&) {
  if (!is_protected_secret(stored)) return std::string(stored);
  if (!stored.starts_with(SECRET_PREFIX_DPAPI)) return std::nullopt;
  auto blob = from_base64(stored.substr(SECRET_PREFIX_DPAPI.size()));
  if (!blob || blob->empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

#else

std::optional<std::string> protect_secret(std::string_view plain, const SecretOptions& options) {
  if (plain.empty()) return std::string();
  if (!sodium_ready()) return std::nullopt;
  std::optional<std::string> secret;
  {
    std::lock_guard lock(secret_file_mutex());
    const fs::path path = secret_file(options);
    secret = read_secret(path);
    if (!secret) secret = create_secret(path);
  }
  if (!secret) return std::nullopt;
  unsigned char key[crypto_secretbox_KEYBYTES];
  const bool derived = derive_key(*secret, machine_id(options), key);
  sodium_memzero(secret->data(), secret->size());
  if (!derived) return std::nullopt;

  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key);
  sodium_memzero(key, sizeof key);
  return std::string(SECRET_PREFIX_SECRETBOX) +
         to_base64(reinterpret_cast<const unsigned char*>(box.data()), box.size());
}

std::optional<std::string> unprotect_secret(std::string_view stored, const SecretOptions& options) {
  if (!is_protected_secret(stored)) return std::string(stored);
  if (!stored.starts_with(SECRET_PREFIX_SECRETBOX) || !sodium_ready()) return std::nullopt;
  auto box = from_base64(stored.substr(SECRET_PREFIX_SECRETBOX.size()));
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  auto secret = read_secret(secret_file(options));
  if (!secret) return std::nullopt;
  unsigned char key[crypto_secretbox_KEYBYTES];
  const bool derived = derive_key(*secret, machine_id(options), key);
  sodium_memzero(secret->data(), secret->size());
  if (!derived) return std::nullopt;

  const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
  const std::size_t clen = box->size() - crypto_secretbox_NONCEBYTES;
  std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                            nonce + crypto_secretbox_NONCEBYTES, clen, nonce, key);
  sodium_memzero(key, sizeof key);
  if (rc != 0) return std::nullopt;
  return plain;
}

#endif

}  // namespace corvath::platform
