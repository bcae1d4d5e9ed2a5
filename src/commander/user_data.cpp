#include "commander/user_data.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/keep_aside.hpp"
#include "platform/text.hpp"
#include "platform/user_paths.hpp"
#include "commander/yaml_doc.hpp"
#include "commander/yaml_emitter.hpp"

namespace corvath::commander {

namespace fs = std::filesystem;

namespace {

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

fs::path& install_override() {
  static fs::path p;
  return p;
}

std::string utf8(const fs::path& p) { return platform::path_to_utf8(p); }

bool ends_with_py(const fs::path& p) {
  const std::string name = platform::to_lower_ascii(utf8(p.filename()));
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".py") == 0;
}

// Component-by-component, case-insensitive order; exact bytes break ties so the order is total.
bool path_less(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const std::string ca = platform::to_lower_ascii(utf8(*ia)), cb = platform::to_lower_ascii(utf8(*ib));
    if (ca != cb) return ca < cb;
  }
  if (ia != a.end() || ib != b.end()) return ib != b.end();
  return utf8(a) < utf8(b);
}

std::string random_tag() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  unsigned char r[6];
  randombytes_buf(r, sizeof r);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : r) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 0xF]);
  }
  return s;
}

// Deletes a tree, carrying on past entries that cannot be removed.
void remove_tree_best_effort(const fs::path& root) {
  std::error_code ec;
  if (fs::remove_all(root, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& e : entries) fs::remove(e, ec);
  fs::remove(root, ec);
}

// Copies every folder, file and link of `from` into the new folder `to`. Any entry that cannot be
// copied fails the whole copy with a text naming it.
bool copy_tree(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  if (!fs::create_directory(to, ec)) {
    error = "cannot create " + utf8(to) + ": " + (ec ? ec.message() : "already exists");
    return false;
  }
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) {
    error = "cannot read " + utf8(from) + ": " + ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path src = it->path();
    const fs::path dst = to / fs::relative(src, from, ec);
    if (ec) break;
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      fs::copy_symlink(src, dst, ec);
    } else if (fs::is_directory(st)) {
      fs::create_directory(dst, ec);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    } else {
      error = "cannot copy " + utf8(src) + ": not a regular file";
      return false;
    }
    if (ec) {
      error = "cannot copy " + utf8(src) + ": " + ec.message();
      return false;
    }
  }
  if (ec) {
    error = "cannot read " + utf8(from) + ": " + ec.message();
    return false;
  }
  return true;
}

bool write_file(const fs::path& p, std::string_view bytes, std::string& error) {
  return platform::write_file_atomically(p, bytes, &error);
}

// Leftovers of a refresh that was cut short (power loss, killed process). A working copy that
// was moved aside but never replaced is put back first, so the operator's configuration in it
// is not lost; other leftovers are deleted.
void recover_interrupted_refresh(const AppPaths& paths) {
  std::error_code ec;
  const std::string old_prefix = std::string(FT8COMMANDER_FOLDER_NAME) + ".old-";
  const std::string new_prefix = std::string(FT8COMMANDER_FOLDER_NAME) + ".new-";
  std::vector<fs::path> olds, news;
  for (fs::directory_iterator it(paths.USER_DATA_DIR, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8(it->path().filename());
    if (name.starts_with(old_prefix)) olds.push_back(it->path());
    else if (name.starts_with(new_prefix)) news.push_back(it->path());
  }
  if (!olds.empty() && !fs::exists(paths.FT8_COMMANDER_DIR, ec)) {
    if (platform::rename_without_replacing(olds.front(), paths.FT8_COMMANDER_DIR)) olds.erase(olds.begin());
  }
  for (const auto& p : olds) remove_tree_best_effort(p);
  for (const auto& p : news) remove_tree_best_effort(p);
}

}  // namespace

AppPaths make_app_paths(const fs::path& install_dir, const fs::path& user_data_dir) {
  AppPaths p;
  p.INSTALL_DIR = install_dir;
  p.BUNDLE_DIR = install_dir / BUNDLE_FOLDER_NAME;
#ifdef _WIN32
  p.BUNDLED_PYTHON = p.BUNDLE_DIR / PYTHON_FOLDER_NAME / "python.exe";
#else
  p.BUNDLED_PYTHON = p.BUNDLE_DIR / PYTHON_FOLDER_NAME / "bin" / "python3";
#endif
  p.BUNDLED_FT8CMD = p.BUNDLE_DIR / FT8COMMANDER_FOLDER_NAME;
  p.USER_DATA_DIR = user_data_dir;
  p.FT8_COMMANDER_DIR = user_data_dir / FT8COMMANDER_FOLDER_NAME;
  p.FT8_CONFIG = p.FT8_COMMANDER_DIR / FT8_CONFIG_NAME;
  p.FT8_SCRIPT = p.FT8_COMMANDER_DIR / FT8_SCRIPT_NAME;
  p.FT8_DB = user_data_dir / FT8_DB_NAME;
  p.CORVATH_SETTINGS = user_data_dir / CORVATH_SETTINGS_NAME;
  p.ENGINE_SIG_FILE = user_data_dir / ENGINE_SIG_NAME;
  p.UIA_TREE_FILE = user_data_dir / UIA_TREE_NAME;
  return p;
}

void set_install_dir(fs::path dir) {
  std::lock_guard lock(install_mutex());
  install_override() = std::move(dir);
}

fs::path install_dir() {
  {
    std::lock_guard lock(install_mutex());
    if (!install_override().empty()) return install_override();
  }
  return platform::executable_dir();
}

AppPaths app_paths() { return make_app_paths(install_dir(), platform::user_data_dir()); }

std::string_view platform_line_break() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

std::string default_ft8_config(const fs::path& db_path, std::string_view line_break) {
  std::string db = utf8(db_path);
  std::replace(db.begin(), db.end(), '\\', '/');
  const std::string lines[] = {
      "ft8ctrl:",
      "  my_call: ''",
      "  my_grid: ''",
      // Written as the identity values are: plain where PyYAML writes it plain (ordinary paths keep
      // their bytes), quoted where a bare "Bob #2" or "a: b" would read back as something else.
      "  db_name: " + yaml_inline_text(db).value_or(*yaml_inline_text(platform::utf8_with_replacement(db))),
      "  wsjt_ip: 127.0.0.1",
      "  wsjt_port: 2238",
      "  follow_frequency: false",
      "  retry_time: 6",
      "  tx_power: 30",
      "  tx_retries: 5",
      "  call_selector:",
      "    - Any",
      "BlackList:",
      "  - XX0XXX",
      "  - YY0YYY",
      "Any:",
      "  min_snr: -21",
      "  max_snr: 3",
      "  lotw_users_only: false",
  };
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += line_break;
  }
  return out;
}

std::string engine_signature(const fs::path& template_dir) {
  try {
    if (sodium_init() < 0) return {};
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::exists(template_dir, ec)) {
      fs::recursive_directory_iterator it(template_dir, ec), end;
      if (ec) return {};
      for (; it != end; it.increment(ec)) {
        if (ec) return {};
        if (it->is_regular_file(ec) && ends_with_py(it->path())) files.push_back(it->path());
        if (ec) return {};
      }
      if (ec) return {};
    } else if (ec) {
      return {};
    }
    std::sort(files.begin(), files.end(), path_less);

    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    for (const auto& f : files) {
      const std::string name = utf8(f.filename());
      auto content = platform::read_file_bytes(f);
      if (!content) return {};
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(name.data()), name.size());
      crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(content->data()), content->size());
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&st, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, 16);
  } catch (...) {
    return {};
  }
}

std::string _bundled_engine_signature(const AppPaths& paths) { return engine_signature(paths.BUNDLED_FT8CMD); }
std::string _bundled_engine_signature() { return _bundled_engine_signature(app_paths()); }

std::string installed_engine_origin(const AppPaths& paths) {
  auto bytes = platform::read_file_bytes(paths.BUNDLED_FT8CMD / ENGINE_ORIGIN_NAME);
  if (!bytes) return {};
  std::string_view text = *bytes;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a BOM from a Windows editor
  return std::string(platform::trim(text.substr(0, text.find_first_of("\r\n"))));
}

std::string read_stored_engine_signature(const AppPaths& paths) {
  auto bytes = platform::read_file_bytes(paths.ENGINE_SIG_FILE);
  return bytes ? std::string(platform::trim(*bytes)) : std::string();
}

std::vector<std::string> ensure_user_data_ready(const AppPaths& paths) {
  std::vector<std::string> errors;
  try {
    std::error_code ec;
    fs::create_directories(paths.USER_DATA_DIR, ec);
    if (ec || !fs::is_directory(paths.USER_DATA_DIR)) {
      errors.push_back("Setup error: cannot create " + utf8(paths.USER_DATA_DIR) + ": " +
                       (ec ? ec.message() : "not a folder"));
      return errors;
    }
    recover_interrupted_refresh(paths);

    const std::string bundled_sig = _bundled_engine_signature(paths);
    const std::string stored_sig = read_stored_engine_signature(paths);
    const bool missing = !fs::is_directory(paths.FT8_COMMANDER_DIR, ec) || !fs::exists(paths.FT8_SCRIPT, ec);
    const bool stale = !bundled_sig.empty() && bundled_sig != stored_sig;

    if (missing || stale) {
      if (!fs::is_directory(paths.BUNDLED_FT8CMD, ec)) {
        errors.push_back("Bundled FT8Commander not found at " + utf8(paths.BUNDLED_FT8CMD));
        return errors;
      }
      // An existing configuration that cannot be read is not "nothing to preserve": replacing the
      // working copy would delete it. Leave everything as it is and say why.
      std::optional<std::string> preserved;
      if (fs::exists(paths.FT8_CONFIG, ec)) {
        preserved = platform::read_file_bytes(paths.FT8_CONFIG);
        if (!preserved) {
          errors.push_back("Setup error: cannot read " + utf8(paths.FT8_CONFIG) +
                           "; FT8Commander was not updated so that the file is not lost");
          return errors;
        }
      }

      // The new copy is assembled beside the old one and swapped in only when complete, so a
      // copy that fails half-way leaves the old working copy, and the operator's
      // configuration in it, exactly as they were.
      const fs::path staging = paths.USER_DATA_DIR / (std::string(FT8COMMANDER_FOLDER_NAME) + ".new-" + random_tag());
      std::string error;
      if (!copy_tree(paths.BUNDLED_FT8CMD, staging, error) ||
          (preserved && !write_file(staging / FT8_CONFIG_NAME, *preserved, error))) {
        remove_tree_best_effort(staging);
        errors.push_back("Setup error: " + error);
        return errors;
      }

      const fs::path aside = paths.USER_DATA_DIR / (std::string(FT8COMMANDER_FOLDER_NAME) + ".old-" + random_tag());
      bool had_old = fs::exists(paths.FT8_COMMANDER_DIR, ec) || fs::is_symlink(paths.FT8_COMMANDER_DIR, ec);
      // Neither move ever replaces what stands at its target: a folder that appeared there in
      // between is never merged into or deleted.
      std::string why;
      if (!had_old || platform::rename_without_replacing(paths.FT8_COMMANDER_DIR, aside, &why)) {
        if (!platform::rename_without_replacing(staging, paths.FT8_COMMANDER_DIR, &why)) {
          if (had_old) platform::rename_without_replacing(aside, paths.FT8_COMMANDER_DIR);
          remove_tree_best_effort(staging);
          errors.push_back("Setup error: cannot replace " + utf8(paths.FT8_COMMANDER_DIR) + ": " + why);
          return errors;
        }
        if (had_old) remove_tree_best_effort(aside);
      } else {
        // The old copy cannot be moved (a file in it held open): empty it in place and copy the
        // new tree over it; the operator's configuration is written back whatever happens.
        remove_tree_best_effort(paths.FT8_COMMANDER_DIR);
        std::error_code cec;
        fs::create_directories(paths.FT8_COMMANDER_DIR, cec);
        fs::copy(staging, paths.FT8_COMMANDER_DIR,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks,
                 cec);
        remove_tree_best_effort(staging);
        if (preserved) {
          std::string werr;
          std::error_code dec;
          fs::create_directories(paths.FT8_COMMANDER_DIR, dec);
          write_file(paths.FT8_CONFIG, *preserved, werr);
        }
        if (cec) {
          errors.push_back("Setup error: cannot copy into " + utf8(paths.FT8_COMMANDER_DIR) + ": " + cec.message());
          return errors;
        }
      }
      if (!bundled_sig.empty()) {
        std::string ignored;
        write_file(paths.ENGINE_SIG_FILE, bundled_sig, ignored);
      }
    }

    if (!fs::exists(paths.FT8_CONFIG, ec)) {
      std::string error;
      if (!write_file(paths.FT8_CONFIG, default_ft8_config(paths.FT8_DB, platform_line_break()), error))
        errors.push_back("Setup error: " + error);
    }
  } catch (const std::exception& e) {
    errors.push_back(std::string("Setup error: ") + e.what());
  }
  return errors;
}

std::vector<std::string> ensure_user_data_ready() { return ensure_user_data_ready(app_paths()); }

}  // namespace corvath::commander
