#pragma once
// The settings window's "Web page" section: the switch, the address and port to listen on (with
// a warning beside an address other machines can reach), the access token with its "new token"
// button, and the page's address with the token as a link to copy and as a QR code to scan.
// Nothing is stored until the window's Save.

#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvath::ui {

// The QR code of `text` (libqrencode, error correction level M), `scale` pixels per module, with
// the four-module quiet zone; a null image when the text does not fit.
QImage qr_code_image(const std::string& text, int scale = 4);

class WebSection : public QWidget {
 public:
  // copy_text: puts text on the clipboard (empty: the system clipboard).
  explicit WebSection(QWidget* parent, std::function<void(const QString&)> copy_text = {});

  // Save, first step: nothing when every field is fine, else the error box (title, text).
  std::optional<std::pair<std::string, std::string>> validate() const;
  // Save, second step: writes the switch, address, port and token; true when all went through.
  bool store() const;

  // The link with the token, as the fields stand now ("http://127.0.0.1:8073/#token=...").
  QString link() const;
  void new_token();

  QCheckBox* chk_enabled() const { return chk_enabled_; }
  QLineEdit* entry_address() const { return entry_address_; }
  QLineEdit* entry_port() const { return entry_port_; }
  QLabel* lbl_warning() const { return lbl_warning_; }
  QLabel* lbl_link() const { return lbl_link_; }
  QLabel* lbl_qr() const { return lbl_qr_; }
  QPushButton* btn_copy() const { return btn_copy_; }
  QPushButton* btn_new_token() const { return btn_new_token_; }

 private:
  void refresh();

  std::function<void(const QString&)> copy_text_;
  std::string token_;
  bool token_changed_ = false;
  QCheckBox* chk_enabled_ = nullptr;
  QLineEdit* entry_address_ = nullptr;
  QLineEdit* entry_port_ = nullptr;
  QLabel* lbl_warning_ = nullptr;
  QLabel* lbl_link_ = nullptr;
  QLabel* lbl_token_note_ = nullptr;
  QLabel* lbl_qr_ = nullptr;
  QPushButton* btn_copy_ = nullptr;
  QPushButton* btn_new_token_ = nullptr;
};

}  // namespace corvath::ui
