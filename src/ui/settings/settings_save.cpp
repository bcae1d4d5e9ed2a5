// Save: every section's values checked, then ft8ctrl.yaml and the settings file written.
#include "ui/settings/settings_window.hpp"


#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "commander/engine_config.hpp"
#include "commander/reference_lists.hpp"
#include "commander/targeting.hpp"
#include "commander/user_data.hpp"
#include "platform/udp_socket.hpp"
#include "platform/user_paths.hpp"
#include "reporting/qrz_submitter.hpp"
#include "settings/app_settings.hpp"
#include "ui/searchable_check_list.hpp"
#include "ui/ui_style.hpp"
#include "ui/wheel_notches.hpp"
#include "commander/yaml_parser.hpp"
#include "ui/settings/settings_util.hpp"
#include "ui/settings/wavelog_section.hpp"
#include "ui/settings/web_section.hpp"

namespace corvath::ui {

using namespace palette;
using namespace settings_util;

// ====================================================================== save

void SettingsWindow::save() {
  try {
    log("status", "⚙ Save clicked, persisting…");
  } catch (...) {
  }
  std::string summary;
  try {
    save_impl();
    return;
  } catch (const SaveAbort&) {
    return;
  } catch (const std::exception& e) {
    summary = kind_name(e) + ": " + e.what();
  } catch (...) {
    summary = "unknown exception";
  }
  // Nobody is left in a window that will not close: say what happened and close it.
  try {
    log("error", "❌ Settings save raised " + summary);
  } catch (...) {
  }
  try {
    box(BoxKind::error, "Save error",
        "Saving settings raised an unexpected error:\n\n" + summary + "\n\nDetails:\n" + tail(summary, 500));
  } catch (...) {
  }
  close_without_asking();
}

void SettingsWindow::save_impl() {
  using settings::to_whole_number;
  auto number = [](const QLineEdit* e) { return to_whole_number(std::string_view(trimmed(e))); };
  auto fail = [this](const std::string& title, const std::string& text) {
    box(BoxKind::error, title, text);
    throw SaveAbort{};
  };

  // These four are read without asking whether their section was built; when one was not, the
  // guard reports it and closes the window.
  if (!listbox_ || !entry_comment_ || !entry_udp_addr_ || !entry_udp_port_)
    throw std::logic_error("a section of the window is missing (its build failed)");

  // --- validation: the first failure only; nothing has been changed ---
  // The same rule as the proxy's: dotted decimal exactly, so what is stored is what gets bound.
  const std::string address = trimmed(entry_udp_addr_);
  if (const std::string why = platform::ipv4_address_problem(address); !why.empty())
    fail("Invalid address", "'" + address + "' is not a valid IPv4 address.\n" + why + "\n\nUse " +
                                std::string(settings::DEFAULT_UDP_ADDRESS) + " for local-only, or 0.0.0.0 for any.");
  const auto port = number(entry_udp_port_);
  if (!port || *port < settings::MIN_UDP_PORT || *port > settings::MAX_UDP_PORT)
    fail("Invalid port", "Port must be a number between 1024 and 65535.\nDefault is " +
                             std::to_string(settings::DEFAULT_WSJTX_UDP_PORT) + ".");
  // A target that was fine when added may clash with a listening port changed since.
  const std::vector<std::string> forward = forward_targets();
  for (const auto& target : forward) {
    const auto c = settings::check_udp_forward_entry(target, address, static_cast<int>(*port), host_.ft8commander_port);
    if (!c.ok()) fail("Invalid forwarding target", c.error);
  }
  if (web_section_)
    if (auto bad = web_section_->validate()) fail(bad->first, bad->second);
  const bool engine_fields = entry_tx_power_ && entry_tx_retries_ && entry_retry_time_ && entry_cq_threshold_;
  std::optional<std::int64_t> power, retries, retry_time, threshold;
  if (engine_fields) {
    power = number(entry_tx_power_);
    if (!power || *power < 1 || *power > 1500)
      fail("Invalid TX Power", "TX Power must be a number between 1 and 1500 watts.");
    retries = number(entry_tx_retries_);
    if (!retries || *retries < 1 || *retries > 50)
      fail("Invalid Retries", "Max retries must be a number between 1 and 50.");
    retry_time = number(entry_retry_time_);
    if (!retry_time || *retry_time < 1 || *retry_time > 1440)
      fail("Invalid Retry Time", "Retry time must be a number between 1 and 1440 minutes.");
    threshold = number(entry_cq_threshold_);
    if (!threshold || *threshold < 0 || *threshold > 60)
      fail("Invalid CQ idle threshold",
           "CQ idle threshold must be a number between 0 and 60 minutes.\n"
           "Use 0 for activator mode (immediate), or 5+ for filler mode.");
  }
  const bool filter_fields = entry_min_snr_ && entry_max_snr_ && var_lotw_only_;
  std::optional<std::int64_t> min_snr, max_snr;
  if (filter_fields) {
    min_snr = number(entry_min_snr_);
    max_snr = number(entry_max_snr_);
    const std::string snr_text = "SNR values must be numbers between -40 and +40 dB.";
    if (!min_snr || !max_snr) fail("Invalid SNR", snr_text);
    if (*min_snr >= *max_snr) fail("Invalid SNR range", "Minimum SNR must be less than Maximum SNR.");
    if (*min_snr < -40 || *min_snr > 40 || *max_snr < -40 || *max_snr > 40) fail("Invalid SNR", snr_text);
  }
  if (wavelog_)
    if (const auto problem = wavelog_->validate()) fail("Web log (Wavelog / Cloudlog)", *problem);
  const commander::SelectorMode* chosen = var_mode_ ? mode_for(var_mode_->currentText()) : nullptr;
  // The worked count is checked here too, before anything is written, so that a refused count
  // leaves both files as they were. A count outside 1..100 is refused rather than quietly left
  // out: the operator would believe it was in force. 0 ("stop after working it 0 times") would
  // call no country at all, so it is not offered.
  std::optional<std::int64_t> dxcc_count;
  if (chosen && chosen->selector == "DXCC100" && entry_dxcc_count_) {
    dxcc_count = number(entry_dxcc_count_);
    if (!dxcc_count || *dxcc_count < 1 || *dxcc_count > 100)
      fail("Invalid DXCC count",
           std::string("Worked count must be a number between 1 and 100.") +
               (dxcc_count && *dxcc_count == 0
                    ? "\nWith 0 no country would ever be called; to call everyone, pick \"Call anyone in range\"."
                    : ""));
  }

  // Nothing is ticked in a list that says whom to call: the station would call nobody. The
  // operator may mean it (a pause), so ask instead of refusing.
  if (chosen && !chosen->reverse) {
    std::optional<std::size_t> ticked;
    const std::string_view sel = chosen->selector;
    if (sel == "Country" && var_countries_)
      ticked = var_countries_->ticked_values().size() + extra_country_entries_.size();
    else if (sel == "Continent" && !var_continents_.empty())
      ticked = static_cast<std::size_t>(
          std::count_if(var_continents_.begin(), var_continents_.end(), [](QCheckBox* b) { return b->isChecked(); }));
    else if (sel == "CQZone" && var_cqzones_)
      ticked = var_cqzones_->ticked_values().size();
    else if (sel == "ITUZone" && var_ituzones_)
      ticked = var_ituzones_->ticked_values().size();
    if (ticked && *ticked == 0) {
      QPointer<SettingsWindow> self(this);
      const bool anyway = box(BoxKind::question, "Nothing ticked",
                              "Nothing is ticked for \"" + std::string(chosen->label) +
                                  "\", so the station would call nobody.\n\nSave it anyway? Choose No to go back "
                                  "and tick whom to call.");
      if (!anyway || !self) throw SaveAbort{};
    }
  }

  // The settings file cannot be read just now: key after key would fail part-way, and putting
  // the copy back would overwrite a file that was not read. Nothing is changed.
  if (const auto unreadable = settings::settings_file_unreadable()) {
    const std::string shown = platform::path_to_utf8(settings::settings_path());
    log("error", "❌ Settings not saved: the settings file " + shown + " " + *unreadable + "; it was left as it is");
    fail("Settings not saved", "The settings file " + shown + " " + *unreadable +
                                   ", so Save changed nothing.\n\nWhat this window shows is still here: try Save "
                                   "again in a moment.");
  }

  // ft8ctrl.yaml that is there but cannot be read was never read into this window: saving would
  // replace the operator's file with only what the window shows. Refuse, unless the operator chose
  // to start fresh, and then keep the old file aside first.
  if (const auto unreadable = commander::ft8_config_unreadable()) {
    show_config_problem(*unreadable);
    if (!start_fresh_) {
      log("error", "❌ Settings not saved: ft8ctrl.yaml cannot be read (" + *unreadable + "); it was left as it is");
      fail("Settings not saved",
           "FT8Commander's settings file ft8ctrl.yaml cannot be read, so Save did not replace it:\n" + *unreadable +
               "\n\nNothing was changed. Correct the file (or put back a copy) and open Settings again, or use "
               "\"Start fresh\" in this window to keep the old file aside and save these settings as a new file.");
    }
    std::string why;
    const auto aside = commander::keep_ft8_config_aside(&why);
    if (!aside)
      fail("Settings not saved", "ft8ctrl.yaml could not be kept aside (" + why +
                                     "), so it was not replaced and nothing was changed.");
    log("warning", "⚠ ft8ctrl.yaml could not be read; the old file was kept aside as " +
                       platform::path_to_utf8(*aside) + " and a new one is made from the defaults and this window");
    // Nothing was read from the old file, so the new one starts from the file a new installation
    // gets (FT8Commander's port, database and the rest), with the window's values on top.
    const auto paths = commander::app_paths();
    if (auto fresh = commander::parse_yaml(commander::default_ft8_config(paths.FT8_DB, "\n")); fresh && fresh->is_map())
      cfg_ = std::move(*fresh);
    if (config_notice_) {
      config_notice_->setText(qs("The old ft8ctrl.yaml was kept aside as " + platform::path_to_utf8(*aside) + "."));
      if (btn_start_fresh_) btn_start_fresh_->hide();
    }
  }

  // --- apply: into the working copy, then both files; on a failed write both are put back ---
  const commander::YamlValue cfg_before = cfg_;
  const settings::Settings settings_before = settings::load_corvath_settings();
  bool writes_ok = true;

  if (engine_fields) {
    commander::set_tx_power(cfg_, static_cast<int>(*power));
    commander::set_tx_retries(cfg_, static_cast<int>(*retries));
    commander::set_retry_time(cfg_, static_cast<int>(*retry_time));
    commander::set_follow_frequency(cfg_, var_follow_freq_ && var_follow_freq_->isChecked());
    writes_ok &= settings::set_cq_idle_threshold(static_cast<int>(*threshold));
  }
  if (var_mode_) commander::set_active_selector(cfg_, str(var_mode_->currentText()));
  if (filter_fields) {
    commander::set_min_snr(cfg_, static_cast<int>(*min_snr));
    commander::set_max_snr(cfg_, static_cast<int>(*max_snr));
    commander::set_lotw_only(cfg_, var_lotw_only_->isChecked());
  }
  if (var_mode_) {
    const std::string sel = commander::get_active_selector(cfg_).selector;
    if (sel == "Country" && var_countries_) {
      std::vector<std::string> names;
      for (const auto& v : var_countries_->ticked_values()) names.push_back(str(v));
      std::sort(names.begin(), names.end());
      names.insert(names.end(), extra_country_entries_.begin(), extra_country_entries_.end());
      commander::set_country_list(cfg_, names);
    } else if (sel == "Continent" && !var_continents_.empty()) {
      std::vector<std::string> codes;
      for (QCheckBox* b : var_continents_)
        if (b->isChecked()) codes.push_back(str(b->property("value").toString()));
      commander::set_continent_list(cfg_, codes);
    } else if (sel == "DXCC100" && entry_dxcc_count_) {
      commander::set_dxcc_worked_count(cfg_, static_cast<int>(*dxcc_count));  // 1..100, checked above
    } else if (sel == "CallSign" && entry_cs_pattern_) {
      commander::set_callsign_pattern(cfg_, trimmed(entry_cs_pattern_));
    } else if (sel == "Grid" && entry_grid_pattern_) {
      commander::set_grid_pattern(cfg_, trimmed(entry_grid_pattern_));
    } else if ((sel == "CQZone" && var_cqzones_) || (sel == "ITUZone" && var_ituzones_)) {
      std::vector<int> zones;
      for (const auto& v : (sel == "CQZone" ? var_cqzones_ : var_ituzones_)->ticked_values()) zones.push_back(v.toInt());
      std::sort(zones.begin(), zones.end());
      if (sel == "CQZone") commander::set_cqzone_list(cfg_, zones);
      else commander::set_ituzone_list(cfg_, zones);
    } else if (sel == "Extra" && !var_extra_.empty()) {
      std::string pattern;
      auto append = [&pattern](const std::string& part) {
        if (!pattern.empty()) pattern += '|';
        pattern += part;
      };
      for (QCheckBox* b : var_extra_)
        if (b->isChecked()) append(str(b->property("value").toString()));
      if (entry_extra_custom_)
        for (const auto& part : split_parts(trimmed(entry_extra_custom_))) append(part);
      commander::set_extra_pattern(cfg_, pattern.empty() ? std::string(commander::DEFAULT_EXTRA_PATTERN) : pattern);
    }
  }
  std::vector<std::string> blocked;
  for (int i = 0; i < listbox_->count(); ++i) blocked.push_back(str(listbox_->item(i)->text()));
  commander::set_blacklist(cfg_, blocked);
  writes_ok &= settings::set_user_comment(trimmed(entry_comment_));
  if (var_auto_comment_) writes_ok &= settings::set_auto_comment_enabled(var_auto_comment_->isChecked());
  if (var_qrz_enabled_) writes_ok &= settings::set_qrz_submit_enabled(var_qrz_enabled_->isChecked());
  // A key typed but never tested is what the operator gave: it is stored as it is, shown as not
  // tested, and any record of an earlier test goes with the key it was for.
  std::string untested_key, key_error;
  if (qrz_key_editable_ && entry_qrz_key_) untested_key = str(entry_qrz_key_->text().trimmed().toUpper());
  if (!untested_key.empty()) {
    writes_ok &= settings::set_qrz_api_key(untested_key, &key_error);
    writes_ok &= settings::clear_qrz_status_cache();
  }
  if (wavelog_) writes_ok &= wavelog_->apply();
  const bool udp_changed = address != initial_udp_address_ || static_cast<int>(*port) != initial_udp_port_ ||
                           (list_udp_forward_ && forward != initial_udp_forward_);
  writes_ok &= settings::set_udp_address(address);
  writes_ok &= settings::set_udp_port(static_cast<int>(*port));
  // Written only when the list was shown: a window whose UDP section failed leaves it alone.
  if (list_udp_forward_ && forward != initial_udp_forward_) writes_ok &= settings::set_udp_forward(forward);
  if (web_section_) writes_ok &= web_section_->store();
  // The YAML file is written only when every settings write went through, so a failure leaves
  // it as it was.
  std::string yaml_error;
  if (writes_ok) writes_ok = commander::save_ft8_config(cfg_, &yaml_error);

  if (!writes_ok) {
    if (!settings::settings_file_unreadable()) settings::save_corvath_settings(settings_before);
    cfg_ = cfg_before;
    box(BoxKind::error, "Error",
        "Failed to save settings.\nCheck that you have write access to the Corvath config files." +
            (key_error.empty() ? std::string() : "\n\nThe QRZ API key: " + key_error) +
            (yaml_error.empty() ? std::string() : "\n\n" + yaml_error));
    return;
  }
  if (!untested_key.empty())
    log("status", "⚙ QRZ API key saved, not tested yet — 'Test connection' in Settings checks it with QRZ");
  if (on_save_) on_save_(cfg_, udp_changed);
  close_without_asking();
}

}  // namespace corvath::ui
