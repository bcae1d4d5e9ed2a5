#pragma once
// The program's file layout and the provisioning of the user data folder: at every start, make
// sure the user data folder holds a working copy of FT8Commander that matches the installed
// template, without ever losing the operator's ft8ctrl.yaml or touching FT8Commander's database
// and the application's settings file (both lie outside the working copy).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvath::commander {

inline constexpr const char* BUNDLE_FOLDER_NAME = "bundle";
inline constexpr const char* PYTHON_FOLDER_NAME = "python";
inline constexpr const char* FT8COMMANDER_FOLDER_NAME = "FT8Commander";
inline constexpr const char* FT8_CONFIG_NAME = "ft8ctrl.yaml";
inline constexpr const char* FT8_SCRIPT_NAME = "ft8ctrl.py";
inline constexpr const char* FT8_DB_NAME = "ft8ctl.sql";
inline constexpr const char* CORVATH_SETTINGS_NAME = "corvath_settings.json";
inline constexpr const char* ENGINE_SIG_NAME = ".engine_sig";
inline constexpr const char* UIA_TREE_NAME = "wsjtx_uia_tree.txt";
// Written by the build into the template tree: one line naming the FT8Commander it carries (the
// project's stand-in, or the packager's checkout with its version).
inline constexpr const char* ENGINE_ORIGIN_NAME = "engine_origin.txt";

// Every path of the file layout.
struct AppPaths {
  std::filesystem::path INSTALL_DIR;        // folder of the application's executable
  std::filesystem::path BUNDLE_DIR;         // INSTALL_DIR / bundle
  std::filesystem::path BUNDLED_PYTHON;     // BUNDLE_DIR / python / python.exe (Linux: bin/python3)
  std::filesystem::path BUNDLED_FT8CMD;     // BUNDLE_DIR / FT8Commander (template tree)
  std::filesystem::path USER_DATA_DIR;      // local app data / CorvathLumora
  std::filesystem::path FT8_COMMANDER_DIR;  // USER_DATA_DIR / FT8Commander (working copy)
  std::filesystem::path FT8_CONFIG;         // FT8_COMMANDER_DIR / ft8ctrl.yaml
  std::filesystem::path FT8_SCRIPT;         // FT8_COMMANDER_DIR / ft8ctrl.py
  std::filesystem::path FT8_DB;             // USER_DATA_DIR / ft8ctl.sql
  std::filesystem::path CORVATH_SETTINGS;   // USER_DATA_DIR / corvath_settings.json
  std::filesystem::path ENGINE_SIG_FILE;    // USER_DATA_DIR / .engine_sig
  std::filesystem::path UIA_TREE_FILE;      // USER_DATA_DIR / wsjtx_uia_tree.txt
};

// The layout for an installation folder and a user data folder.
AppPaths make_app_paths(const std::filesystem::path& install_dir, const std::filesystem::path& user_data_dir);

// The layout of this process: the installation folder set by set_install_dir (default: the
// executable's folder) and the user data folder from LOCALAPPDATA at the time of the call.
AppPaths app_paths();

// Process-wide installation folder (tests and the demo point it at a folder of their own); an
// empty path restores the default, the executable's folder.
void set_install_dir(std::filesystem::path install_dir);
std::filesystem::path install_dir();

// The 19 lines of the default ft8ctrl.yaml, each followed by `line_break`; {db_path} is `db_path`
// with every backslash turned into a forward slash.
std::string default_ft8_config(const std::filesystem::path& db_path, std::string_view line_break);
// The platform's text line break: "\r\n" on Windows, "\n" elsewhere.
std::string_view platform_line_break();

// First 16 lowercase hex characters of the SHA-256 over the template's ".py" files (any depth,
// case ignored, sorted case-insensitively component by component; per file: its name, then its
// content), or empty text on any failure. A missing folder gives the signature of empty input.
std::string engine_signature(const std::filesystem::path& template_dir);
std::string _bundled_engine_signature(const AppPaths& paths);
std::string _bundled_engine_signature();

// Which FT8Commander the installation carries: the first line of the template's
// engine_origin.txt, trimmed; empty when the file is missing, unreadable or empty.
std::string installed_engine_origin(const AppPaths& paths);

// The stored signature (trimmed), empty when missing or unreadable.
std::string read_stored_engine_signature(const AppPaths& paths);

// Provisions the user data folder; returns the error texts ("Bundled FT8Commander not found at
// {path}", "Setup error: {error}"); an empty list means success.
std::vector<std::string> ensure_user_data_ready(const AppPaths& paths);
std::vector<std::string> ensure_user_data_ready();

}  // namespace corvath::commander
