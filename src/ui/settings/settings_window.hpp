#pragma once
// The settings window: everything the operator may edit that is not detected automatically
// (FT8Commander's tuning values, the "who to call" rules, the blocked callsigns, the contact
// comment, the QRZ Logbook key and switch, the listening UDP address and port), saved to
// ft8ctrl.yaml and corvath_settings.json in one step.
//
// The window edits its own copy of the main window's FT8Commander configuration; Save hands the
// saved copy to the main window, which takes it over. A Save either writes everything the window
// shows to both files or, when a write fails, puts the settings file back as it was and says so.
//
// Network work (the QRZ key test, the update check) and the engine UI diagnostic run on
// background threads; their answers come back through a relay that drops them once the window is
// gone, so a late answer never shows a box on a closed window.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commander/yaml_doc.hpp"
#include "desktop/desktop_setup.hpp"
#include "desktop/uia_diagnostic.hpp"
#include "platform/event_sink.hpp"
#include "ui/message_boxes.hpp"
#include "ui/ui_relay.hpp"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QCloseEvent;
class QKeyEvent;
class QGridLayout;

namespace corvath::reporting {
class QRZSubmitter;
class WavelogSubmitter;
}

namespace corvath::ui {

class SearchableCheckList;
class WavelogSection;
class WebSection;

// What the window needs of the main window. The main window fills it (see MainWindow);
// tests fill it with their own parts.
struct SettingsHost {
  // The main window's FT8Commander configuration as it is now (read at every opening).
  std::function<commander::YamlValue()> config;
  // The detected engine program's name ("WSJT-X" before any detection).
  std::function<std::string()> engine_name;
  // The main window's feed; empty: nothing is written.
  EventSink log_message;
  // Tests QRZ keys (its test() runs on a thread of its own).
  std::shared_ptr<const reporting::QRZSubmitter> qrz_submitter;
  // Tests Wavelog/Cloudlog keys; null: the web log group cannot test.
  std::shared_ptr<const reporting::WavelogSubmitter> wavelog_submitter;
  // The update check without delay; the callbacks run on the check's thread.
  using UpdateFound = std::function<void(const std::string& version, const std::string& url, const std::string& notes)>;
  using NoUpdate = std::function<void(const std::string& reason)>;
  std::function<void(UpdateFound, NoUpdate)> check_for_updates;
  // The running version, for the update boxes.
  std::string version;
  // UI Automation is loaded (the engine UI diagnostic needs it), and the box that says so when not
  // (on Linux it names the accessibility bus).
  bool has_uia = false;
  std::function<desktop::SetupBox(const std::string& engine)> automation_unavailable_box;
  // Writes the engine UI diagnostic on a thread of its own and hands the result to on_done there.
  std::function<void(std::string engine, std::function<void(const desktop::DiagnosticResult&)> on_done)>
      start_diagnostic;
  // The default web browser (only http and https addresses reach it) and the default program for
  // a text file. Empty: the desktop's own.
  std::function<void(const std::string& url)> open_url;
  std::function<void(const std::filesystem::path& file)> open_file;
  // Modal boxes. Empty: real boxes.
  BoxSeam boxes;
  // DXCC entity names for the country picker. Empty: the process-wide list (the first use may
  // wait for FT8Commander's interpreter).
  std::function<const std::vector<std::string>&()> dxcc_entities;
  // FT8Commander's UDP port on this computer: no forwarding target may take it.
  int ft8commander_port = 2238;
  // Called before each section is built with its name; a test makes one fail by throwing.
  std::function<void(std::string_view section)> before_section;
};

// on_save(cfg, udp_changed): the saved configuration, and whether the listening address or port
// changed from what the window was opened with.
using SettingsSaved = std::function<void(const commander::YamlValue& cfg, bool udp_changed)>;

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* QRZ_KEY_MASK = "••••-••••-••••-••••";
  static constexpr const char* QRZ_API_DOCS_URL = "https://www.qrz.com/docs/logbook/QRZLogbookAPI.html";
  // Pixels one wheel notch scrolls the page.
  static constexpr int SCROLL_UNIT_PX = 24;

  // Builds and shows the window above `parent`, holding the input of the whole program until it
  // closes. Returns once it is built. The window deletes itself when closed.
  SettingsWindow(QWidget* parent, SettingsHost host, SettingsSaved on_save);
  ~SettingsWindow() override;

  // --- actions (the buttons) ---
  void save();
  // Save over an ft8ctrl.yaml that cannot be read: keeps the old file aside under a name that says
  // so, then saves as Save does. Offered only while the file cannot be read.
  void start_fresh();
  void reset_udp_defaults();
  void refresh_mode_panel();
  void add_call();
  void remove_call();
  void add_forward();
  void remove_forward();
  void test_qrz_key();
  void revoke_qrz_key();
  void check_updates_manual();
  void save_wsjtx_diagnostic();
  void on_diagnostic_done(bool ok, int count, const std::string& info);
  void on_qrz_test_done(bool success, const std::string& msg, const std::string& callsign,
                        const std::string& logname, const std::string& tested_key);

  // --- for the demo and tests ---
  // Picks a mode by its label as the drop-down does; false when there is no such entry.
  bool set_mode_label(const QString& label);
  // Scrolls the page so that the section with this heading is at the top.
  void scroll_to_section(const QString& heading);
  const commander::YamlValue& working_config() const { return cfg_; }
  std::string initial_udp_address() const { return initial_udp_address_; }
  int initial_udp_port() const { return initial_udp_port_; }
  // The window that replaced this one after a QRZ key test success or a revoke; null otherwise.
  SettingsWindow* successor() const { return successor_; }

  QScrollArea* page() const { return page_; }
  QWidget* body() const { return body_; }
  QPushButton* btn_save() const { return btn_save_; }
  QPushButton* btn_cancel() const { return btn_cancel_; }
  QPushButton* btn_check_updates() const { return btn_check_updates_; }
  QLabel* operator_line() const { return operator_line_; }
  // The notice shown while ft8ctrl.yaml cannot be read, and its "start fresh" button.
  QLabel* config_notice() const { return config_notice_; }
  QPushButton* btn_start_fresh() const { return btn_start_fresh_; }
  QLineEdit* entry_tx_power() const { return entry_tx_power_; }
  QLineEdit* entry_tx_retries() const { return entry_tx_retries_; }
  QLineEdit* entry_retry_time() const { return entry_retry_time_; }
  QLineEdit* entry_cq_threshold() const { return entry_cq_threshold_; }
  QCheckBox* var_follow_freq() const { return var_follow_freq_; }
  QLineEdit* entry_min_snr() const { return entry_min_snr_; }
  QLineEdit* entry_max_snr() const { return entry_max_snr_; }
  QCheckBox* var_lotw_only() const { return var_lotw_only_; }
  QComboBox* var_mode() const { return var_mode_; }
  QWidget* mode_panel() const { return mode_panel_; }
  QListWidget* listbox() const { return listbox_; }
  QLineEdit* entry_call() const { return entry_call_; }
  QPushButton* btn_add() const { return btn_add_; }
  QPushButton* btn_remove() const { return btn_remove_; }
  QLineEdit* entry_comment() const { return entry_comment_; }
  QCheckBox* var_auto_comment() const { return var_auto_comment_; }
  QLabel* lbl_qrz_status() const { return lbl_qrz_status_; }
  WavelogSection* wavelog_section() const { return wavelog_; }
  QCheckBox* var_qrz_enabled() const { return var_qrz_enabled_; }
  QLineEdit* entry_qrz_key() const { return entry_qrz_key_; }
  QPushButton* btn_qrz_test() const { return btn_qrz_test_; }
  QPushButton* btn_qrz_link() const { return btn_qrz_link_; }
  QLineEdit* entry_udp_addr() const { return entry_udp_addr_; }
  QLineEdit* entry_udp_port() const { return entry_udp_port_; }
  // Why the typed address is refused, shown under it while it is; hidden for a good address.
  QLabel* lbl_udp_addr_problem() const { return lbl_udp_addr_problem_; }
  QPushButton* btn_reset_udp() const { return btn_reset_udp_; }
  QListWidget* list_udp_forward() const { return list_udp_forward_; }
  QLineEdit* entry_udp_forward() const { return entry_udp_forward_; }
  QPushButton* btn_add_forward() const { return btn_add_forward_; }
  QPushButton* btn_remove_forward() const { return btn_remove_forward_; }
  QPushButton* btn_diagnostic() const { return btn_diagnostic_; }
  // Mode panel holders (null unless the panel shows that mode).
  SearchableCheckList* var_countries() const { return var_countries_; }
  const std::vector<std::string>& extra_country_entries() const { return extra_country_entries_; }
  const std::vector<QCheckBox*>& var_continents() const { return var_continents_; }
  QLineEdit* entry_dxcc_count() const { return entry_dxcc_count_; }
  QLineEdit* entry_cs_pattern() const { return entry_cs_pattern_; }
  QLineEdit* entry_grid_pattern() const { return entry_grid_pattern_; }
  SearchableCheckList* var_cqzones() const { return var_cqzones_; }
  SearchableCheckList* var_ituzones() const { return var_ituzones_; }
  const std::vector<QCheckBox*>& var_extra() const { return var_extra_; }
  QLineEdit* entry_extra_custom() const { return entry_extra_custom_; }
  // The quick-pick buttons of the pattern picker now shown.
  std::vector<QPushButton*> quick_picks() const;

  // The status line's text and colour as the table of the QRZ row gives them.
  struct QrzStatus {
    std::string text;
    std::string color;
  };
  static QrzStatus qrz_status_for(bool key_stored, const std::optional<std::string>& cached_callsign, bool enabled);

  // Whether a field differs from what the window was opened with (what Save would store).
  bool has_unsaved_changes() const;
  // Escape's work: closes the window, asking first when a field was changed and not saved.
  void close_asking();
  // Cancel's, Save's and the reopening's close: what the window holds is dealt with already.
  void close_without_asking();

 protected:
  // Closing by the window manager (or any close but the window's own) asks first when a field was
  // changed and not saved.
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct SaveAbort {};  // a validation box was shown: stop without changing anything

  void build_page();
  void build_button_bar(QVBoxLayout* root);
  void build_ui();
  void build_ui_impl();
  void build_title();
  void build_config_notice();
  // Shows why ft8ctrl.yaml cannot be read (and that Save leaves it alone); empty: hides the notice.
  void show_config_problem(const std::string& why);
  void build_operator_panel();
  void build_engine_section();
  void build_filter_section();
  void build_mode_section();
  void build_blocked_section();
  void build_comment_section();
  void build_qrz_section();
  void build_udp_section();
  void build_forward_list();
  // The list as the operator edited it, in order.
  std::vector<std::string> forward_targets() const;
  // Blocked callsigns and forwarding targets: a list with an entry, "+ Add" and "− Remove" under it.
  struct EditableList {
    QListWidget* list;
    QLineEdit* entry;
    QPushButton* add;
    QPushButton* remove;
  };
  EditableList editable_list(const QString& list_name, int rows, const QString& entry_name, int entry_chars);
  void save_impl();
  // What every field holds, in an order that does not depend on when it was built.
  QStringList form_state() const;
  // The question before changes are dropped; true: drop them and close.
  bool confirm_drop_changes();
  void refresh_qrz_status();
  void reopen();
  void log(std::string_view tag, const std::string& msg) const;
  bool box(BoxKind kind, const std::string& title, const std::string& text);
  void open_url(const std::string& url) const;
  std::string engine() const;

  // Builders shared by the sections.
  QLabel* section_header(const QString& text);
  QLabel* section_subtitle(const QString& text);
  QLineEdit* entry(QWidget* parent, int width_chars, const QString& initial, int grow_px);
  QCheckBox* checkbox(QWidget* parent, const QString& text, bool checked);
  QGridLayout* field_grid();
  QLineEdit* field_row(QGridLayout* grid, int label_chars, const QString& label, int entry_chars,
                       const QString& initial, const QString& hint);
  QPushButton* button(QWidget* parent, const QString& text, const char* role, int points, bool bold = false);
  void add(QWidget* w, int top = 0, int bottom = 0, bool stretch = false);
  // Mode panel pickers.
  void mode_prompt(const QString& text, bool gap = true);
  void build_country_picker(bool reverse);
  void build_continent_picker(bool reverse);
  void build_dxcc100_picker();
  void build_regex_picker(const QString& kind, bool reverse);
  void build_zone_picker(const QString& kind, bool reverse);
  void build_extra_picker();
  void clear_mode_holders();

  SettingsHost host_;
  SettingsSaved on_save_;
  QStringList opened_state_;     // form_state() once the window was built
  bool close_confirmed_ = false;  // the operator chose to drop the changes
  commander::YamlValue cfg_;
  std::string engine_name_;
  std::string initial_udp_address_;
  int initial_udp_port_ = 0;
  UiRelayPtr relay_;
  QPointer<SettingsWindow> successor_;

  QScrollArea* page_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* body_layout_ = nullptr;
  QPushButton* btn_save_ = nullptr;
  QPushButton* btn_cancel_ = nullptr;
  QPushButton* btn_check_updates_ = nullptr;
  QLabel* operator_line_ = nullptr;
  QFrame* config_notice_frame_ = nullptr;
  QLabel* config_notice_ = nullptr;
  QPushButton* btn_start_fresh_ = nullptr;
  bool start_fresh_ = false;  // the running Save may keep an unreadable ft8ctrl.yaml aside
  QLineEdit* entry_tx_power_ = nullptr;
  QLineEdit* entry_tx_retries_ = nullptr;
  QLineEdit* entry_retry_time_ = nullptr;
  QLineEdit* entry_cq_threshold_ = nullptr;
  QCheckBox* var_follow_freq_ = nullptr;
  QLineEdit* entry_min_snr_ = nullptr;
  QLineEdit* entry_max_snr_ = nullptr;
  QCheckBox* var_lotw_only_ = nullptr;
  QComboBox* var_mode_ = nullptr;
  QWidget* mode_panel_ = nullptr;
  QVBoxLayout* mode_layout_ = nullptr;
  int panel_mode_index_ = -1;  // the drop-down entry the panel was last built for
  QListWidget* listbox_ = nullptr;
  QLineEdit* entry_call_ = nullptr;
  QPushButton* btn_add_ = nullptr;
  QPushButton* btn_remove_ = nullptr;
  QLineEdit* entry_comment_ = nullptr;
  QCheckBox* var_auto_comment_ = nullptr;
  QLabel* lbl_qrz_status_ = nullptr;
  WavelogSection* wavelog_ = nullptr;  // the web log group (wavelog_section)
  QCheckBox* var_qrz_enabled_ = nullptr;
  QLineEdit* entry_qrz_key_ = nullptr;  // the typed key lives in it when no key is stored
  bool qrz_key_editable_ = false;
  WebSection* web_section_ = nullptr;  // the station's web page
  QPushButton* btn_qrz_test_ = nullptr;
  QPushButton* btn_qrz_link_ = nullptr;
  QLineEdit* entry_udp_addr_ = nullptr;
  QLineEdit* entry_udp_port_ = nullptr;
  QLabel* lbl_udp_addr_problem_ = nullptr;
  QPushButton* btn_reset_udp_ = nullptr;
  QListWidget* list_udp_forward_ = nullptr;
  QLineEdit* entry_udp_forward_ = nullptr;
  QPushButton* btn_add_forward_ = nullptr;
  QPushButton* btn_remove_forward_ = nullptr;
  std::vector<std::string> initial_udp_forward_;
  QPushButton* btn_diagnostic_ = nullptr;
  // Mode panel holders.
  SearchableCheckList* var_countries_ = nullptr;
  std::vector<std::string> extra_country_entries_;
  std::vector<QCheckBox*> var_continents_;
  QLineEdit* entry_dxcc_count_ = nullptr;
  QLineEdit* entry_cs_pattern_ = nullptr;
  QLineEdit* entry_grid_pattern_ = nullptr;
  SearchableCheckList* var_cqzones_ = nullptr;
  SearchableCheckList* var_ituzones_ = nullptr;
  std::vector<QCheckBox*> var_extra_;
  QLineEdit* entry_extra_custom_ = nullptr;
  std::vector<QPushButton*> quick_picks_;
  // Field grids by the label width they asked for, and the width their label column now has.
  std::map<int, std::vector<QGridLayout*>> label_column_grids_;
  std::map<int, int> label_column_px_;
};

// The settings button's work: opens a settings window above `parent` and returns it.
SettingsWindow* open_settings_window(QWidget* parent, SettingsHost host, SettingsSaved on_save);

}  // namespace corvath::ui
