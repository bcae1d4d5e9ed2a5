#include "ui/settings/wavelog_section.hpp"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>

#include "reporting/wavelog_submitter.hpp"
#include "settings/app_settings.hpp"
#include "ui/ui_style.hpp"

namespace corvath::ui {

namespace {
QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string str(const QString& s) { return s.toUtf8().toStdString(); }

QLabel* label(QWidget* parent, const QString& text, int points, bool bold = false) {
  auto* l = new QLabel(text, parent);
  l->setFont(consolas(points, bold));
  l->setTextFormat(Qt::PlainText);
  return l;
}

const char* URL_RULE = "https:// — or plain http:// to this computer or a private-network address (10.x, "
                       "172.16-31.x, 192.168.x), where a server at home usually lives";
}  // namespace

WavelogSection::WavelogSection(QWidget* parent, std::shared_ptr<const reporting::WavelogSubmitter> tester,
                               EventSink log)
    : QFrame(parent), tester_(std::move(tester)), log_(std::move(log)) {
  setObjectName("wavelog_section");
  auto* g = new QGridLayout(this);
  g->setContentsMargins(0, 0, 0, 0);
  g->setHorizontalSpacing(8);
  g->setVerticalSpacing(4);

  status_ = label(this, {}, 9, true);
  status_->setObjectName("wavelog_status");
  status_->setWordWrap(true);
  status_->setMaximumWidth(520);
  g->addWidget(status_, 0, 0, 1, 3);

  enabled_ = new QCheckBox("Upload every QSO to my Wavelog / Cloudlog", this);
  enabled_->setObjectName("wavelog_enabled");
  enabled_->setFont(consolas(10));
  enabled_->setAccessibleName(enabled_->text());
  enabled_->setChecked(settings::get_wavelog_enabled());
  g->addWidget(enabled_, 1, 0, 1, 3, Qt::AlignLeft);

  g->addWidget(label(this, "Base URL:", 10), 2, 0);
  url_ = new QLineEdit(qs(settings::get_wavelog_url()), this);
  url_->setObjectName("wavelog_url");
  url_->setAccessibleName("Wavelog or Cloudlog base URL");
  url_->setFont(consolas(10));
  url_->setFrame(false);
  url_->setMinimumWidth(300);
  url_->setPlaceholderText("https://log.example.com");
  g->addWidget(url_, 2, 1, 1, 2);
  url_hint_ = label(this, URL_RULE, 8);
  url_hint_->setObjectName("wavelog_url_hint");
  url_hint_->setProperty("role", "hint");
  url_hint_->setWordWrap(true);
  url_hint_->setMaximumWidth(520);
  g->addWidget(url_hint_, 3, 1, 1, 2);
  connect(url_, &QLineEdit::textChanged, this, [this] { refresh_url_hint(); });

  g->addWidget(label(this, "API key:", 10), 4, 0);
  key_was_stored_ = settings::get_wavelog_key_state() != settings::QrzKeyState::none;
  key_ = new QLineEdit(this);
  key_->setObjectName("wavelog_key");
  key_->setAccessibleName("Wavelog or Cloudlog API key");
  key_->setFont(consolas(10));
  key_->setFrame(false);
  key_->setEchoMode(QLineEdit::Password);  // a key is never shown, not even while it is typed
  key_->setMinimumWidth(280);
  key_->setPlaceholderText(key_was_stored_ ? qs(std::string(KEY_MASK).substr(0, 8 * 3) + " (stored; type to replace)")
                                           : QString("API key from the web log's API keys page"));
  g->addWidget(key_, 4, 1);
  test_ = new QPushButton("Test connection", this);
  test_->setObjectName("wavelog_test");
  test_->setProperty("role", "test");
  test_->setFont(consolas(9, true));
  test_->setFlat(true);
  test_->setCursor(Qt::PointingHandCursor);
  test_->setAccessibleName("Test the Wavelog or Cloudlog connection");
  g->addWidget(test_, 4, 2, Qt::AlignLeft);
  connect(test_, &QPushButton::clicked, this, [this] { test_connection(); });

  auto* ca_label = label(this, "Certificate:", 10);
  g->addWidget(ca_label, 5, 0);
  ca_file_ = new QLineEdit(qs(settings::get_wavelog_ca_file()), this);
  ca_file_->setObjectName("wavelog_ca_file");
  ca_file_->setAccessibleName("Certificate file trusted for this server");
  ca_file_->setFont(consolas(10));
  ca_file_->setFrame(false);
  ca_file_->setMinimumWidth(280);
  ca_file_->setPlaceholderText("only for a server with a certificate of its own (PEM file)");
  ca_label->setBuddy(ca_file_);
  g->addWidget(ca_file_, 5, 1);
  ca_choose_ = new QPushButton("Choose…", this);
  ca_choose_->setObjectName("wavelog_ca_choose");
  ca_choose_->setFont(consolas(9, true));
  ca_choose_->setFlat(true);
  ca_choose_->setAccessibleName("Choose the certificate file trusted for this server");
  g->addWidget(ca_choose_, 5, 2, Qt::AlignLeft);
  connect(ca_choose_, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, "Certificate of your Wavelog / Cloudlog server",
                                                      ca_file_->text(), "Certificates (*.pem *.crt *.cer);;All files (*)");
    if (!file.isEmpty()) ca_file_->setText(file);
  });

  QLabel* station_label = label(this, "Station:", 10);
  g->addWidget(station_label, 6, 0);
  station_ = new QComboBox(this);
  station_label->setBuddy(station_);  // the name a screen reader gives the combo box
  station_->setObjectName("wavelog_station");
  station_->setAccessibleName("Wavelog or Cloudlog station location");
  station_->view()->setAccessibleName("Wavelog or Cloudlog station locations");
  station_->setFont(consolas(10));
  station_->setMinimumWidth(300);
  const std::string id = settings::get_wavelog_station_id();
  if (!id.empty()) {
    const std::string name = settings::get_wavelog_station_name();
    station_->addItem(qs((name.empty() ? std::string("station") : name) + " — id " + id), qs(id));
  } else {
    station_->addItem("(Test connection to choose a station location)", QString());
  }
  g->addWidget(station_, 6, 1, 1, 2);

  refresh_url_hint();
  if (settings::get_wavelog_key_state() == settings::QrzKeyState::unreadable)
    show_status("⚠ The key stored here cannot be read on this account or machine — enter it again", palette::AMBER);
  else if (!key_was_stored_ || id.empty())
    show_status("⚠ Not set up — enter the address and an API key, then Test connection", palette::MUTED);
  else
    show_status(enabled_->isChecked() ? "✓ Set up — uploading every QSO" : "✓ Set up — uploads paused (tick to enable)",
                enabled_->isChecked() ? palette::GREEN : palette::AMBER);
}

std::optional<std::string> WavelogSection::ca_file_problem() const {
  const QString file = ca_file_->text().trimmed();
  if (file.isEmpty()) return std::nullopt;
  const QFileInfo info(file);
  if (!info.isFile() || !info.isReadable())
    return "the trusted certificate file " + str(file) + " cannot be read — choose the server's certificate file again";
  return std::nullopt;
}

bool WavelogSection::key_stored() const { return settings::get_wavelog_key_state() == settings::QrzKeyState::readable; }

void WavelogSection::show_status(const std::string& text, const char* colour) {
  status_->setText(qs(text));
  status_->setStyleSheet(QString("color: %1;").arg(colour));
}

void WavelogSection::refresh_url_hint() {
  const std::string url = str(url_->text());
  const auto problem = url.empty() ? std::nullopt : reporting::wavelog_url_problem(url);
  url_hint_->setText(problem ? qs("✗ " + *problem) : QString(URL_RULE));
  url_hint_->setStyleSheet(problem ? QString("color: %1;").arg(palette::RED) : QString());
}

void WavelogSection::test_connection() {
  const std::string url = str(url_->text().trimmed());
  if (const auto problem = reporting::wavelog_url_problem(url)) {
    show_status("✗ " + *problem, palette::RED);
    return;
  }
  std::string key = str(key_->text().trimmed());
  if (key.empty()) key = settings::get_wavelog_api_key();
  if (key.empty()) {
    show_status("✗ Enter the API key first (Wavelog/Cloudlog → API keys)", palette::RED);
    return;
  }
  test_->setEnabled(false);
  test_->setText("Testing…");
  show_status("Contacting the web log…", palette::MUTED);
  QPointer<WavelogSection> self(this);
  if (const auto problem = ca_file_problem()) {
    show_status("✗ " + *problem, palette::RED);
    return;
  }
  if (!tester_) return;
  tester_->test(url, key, str(ca_file_->text().trimmed()), [self](const reporting::WavelogKeyCheck& r) {
    // Back to the user-interface thread; a window closed meanwhile is not touched.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [self, r] {
          if (self) self->on_test_done(r);
        },
        Qt::QueuedConnection);
  });
}

void WavelogSection::on_test_done(const reporting::WavelogKeyCheck& r) {
  test_->setEnabled(true);
  test_->setText("Test connection");
  if (!r.stations.empty()) {
    const QString before = station_->currentData().toString();
    station_->clear();
    int pick = -1;
    for (const auto& s : r.stations) {
      std::string text = s.name.empty() ? "station" : s.name;
      if (!s.callsign.empty()) text += " (" + s.callsign + ")";
      text += " — id " + s.id + (s.active ? ", active" : "");
      station_->addItem(qs(text), qs(s.id));
      if (qs(s.id) == before || (pick < 0 && before.isEmpty() && s.active)) pick = station_->count() - 1;
    }
    station_->setCurrentIndex(pick < 0 ? 0 : pick);
  }
  if (r.ok())
    show_status("✓ " + r.message + " — pick the station location and Save", palette::GREEN);
  else
    show_status("✗ " + r.message, palette::RED);
}

std::optional<std::string> WavelogSection::validate() const {
  const std::string url = str(url_->text().trimmed());
  if (!url.empty())
    if (const auto problem = reporting::wavelog_url_problem(url)) return "Web log address: " + *problem;
  if (const auto problem = ca_file_problem()) return "Web log: " + *problem;
  if (!enabled_->isChecked()) return std::nullopt;
  if (url.empty()) return "Web log: enter the base address of your Wavelog or Cloudlog, or untick the upload.";
  if (key_->text().trimmed().isEmpty() && !key_stored())
    return "Web log: enter an API key, or untick the upload.";
  if (station_->currentData().toString().isEmpty())
    return "Web log: click Test connection and pick a station location, or untick the upload.";
  return std::nullopt;
}

bool WavelogSection::apply() {
  bool ok = settings::set_wavelog_url(str(url_->text().trimmed()));
  const std::string typed = str(key_->text().trimmed());
  if (!typed.empty()) {
    const bool stored = settings::set_wavelog_api_key(typed);
    if (!stored && log_) log_("error", "❌ The web log API key could not be stored protected; it was not saved");
    ok = stored && ok;
  }
  const QString id = station_->currentData().toString();
  if (!id.isEmpty()) {
    std::string name = str(station_->currentText());
    const auto cut = name.rfind(" — id ");
    if (cut != std::string::npos) name.resize(cut);
    ok = settings::set_wavelog_station(str(id), name) && ok;
  }
  ok = settings::set_wavelog_ca_file(str(ca_file_->text().trimmed())) && ok;
  ok = settings::set_wavelog_enabled(enabled_->isChecked()) && ok;
  return ok;
}

}  // namespace corvath::ui
