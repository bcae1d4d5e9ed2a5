#pragma once
// The settings window's "Web log (Wavelog / Cloudlog)" group: the switch, the server's base
// address (https, or plain http to this computer or a private-network address, checked as it is
// typed), the API key (never shown: a stored key stays behind its mask, a typed one is hidden as
// it is typed), "Test connection" (the key's rights and the account's station locations, said in
// words), the certificate file trusted for a self-hosted server with a certificate of its own
// (verification is never switched off) and the station location picked from the server's list. Nothing is stored until the
// window's Save, which asks validate() first and then apply().

#include <QFrame>
#include <memory>
#include <optional>
#include <string>

#include "platform/event_sink.hpp"
#include "reporting/wavelog_client.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvath::reporting {
class WavelogSubmitter;
}

namespace corvath::ui {

class WavelogSection : public QFrame {
 public:
  static constexpr const char* TITLE = "Web log (Wavelog / Cloudlog)";
  static constexpr const char* KEY_MASK = "••••••••••••••••";

  WavelogSection(QWidget* parent, std::shared_ptr<const reporting::WavelogSubmitter> tester, EventSink log);

  // Why Save must refuse, or nothing.
  std::optional<std::string> validate() const;
  // Stores the switch, the address, a typed key (protected) and the station; true when all went
  // to disk.
  bool apply();

  QCheckBox* enabled_box() const { return enabled_; }
  QLineEdit* url_entry() const { return url_; }
  QLabel* url_hint() const { return url_hint_; }
  QLineEdit* key_entry() const { return key_; }
  QPushButton* test_button() const { return test_; }
  QComboBox* station_box() const { return station_; }
  QLineEdit* ca_file_entry() const { return ca_file_; }
  QPushButton* ca_file_button() const { return ca_choose_; }
  QLabel* status_label() const { return status_; }

  void test_connection();

 private:
  void show_status(const std::string& text, const char* colour);
  void on_test_done(const reporting::WavelogKeyCheck& result);
  void refresh_url_hint();
  bool key_stored() const;
  std::optional<std::string> ca_file_problem() const;

  std::shared_ptr<const reporting::WavelogSubmitter> tester_;
  EventSink log_;
  QCheckBox* enabled_ = nullptr;
  QLineEdit* url_ = nullptr;
  QLabel* url_hint_ = nullptr;
  QLineEdit* key_ = nullptr;
  QPushButton* test_ = nullptr;
  QComboBox* station_ = nullptr;
  QLineEdit* ca_file_ = nullptr;
  QPushButton* ca_choose_ = nullptr;
  QLabel* status_ = nullptr;
  bool key_was_stored_ = false;
};

}  // namespace corvath::ui
