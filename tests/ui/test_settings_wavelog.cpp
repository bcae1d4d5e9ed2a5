// The "Web log (Wavelog / Cloudlog)" group against the services stand-in over loopback HTTP: the
// address rule said beside the field, Test connection offering the account's station locations,
// what Save stores (the key protected, never in clear), and what Save refuses.

#include "support/qt_environment.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "platform/clock.hpp"
#include "reporting/wavelog_submitter.hpp"
#include "services_standin.hpp"
#include "settings/app_settings.hpp"
#include "settings_fixture.hpp"
#include "ui/settings/wavelog_section.hpp"

namespace corvath::ui::testing {
namespace {

using standins::Fault;
using standins::Service;

constexpr const char* KEY = "wl-demo-key-0001";

class WavelogGroupTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    ASSERT_GT(services.start(0), 0);
    tester = std::make_shared<reporting::WavelogSubmitter>(
        [](std::string_view, std::string_view) {}, reporting::WavelogApi{},
        reporting::WavelogSubmitter::SettingsSource::app_settings(), platform::system_clock(),
        lad.path() / "wavelog_pending.json");
  }
  SettingsWindow* open_group() {
    SettingsHost h = host();
    h.wavelog_submitter = tester;
    SettingsWindow* w = open(h);
    section = w->wavelog_section();
    return w;
  }
  std::string status() const { return section->status_label()->text().toStdString(); }
  void test_connection() {
    section->test_button()->click();
    ASSERT_TRUE(pump_until([&] { return section->test_button()->isEnabled(); }));
  }

  standins::ServicesStandin services;
  std::shared_ptr<reporting::WavelogSubmitter> tester;
  WavelogSection* section = nullptr;
};

TEST_F(WavelogGroupTest, TestConnectionOffersTheStationsAndSaveStoresTheKeyProtected) {
  SettingsWindow* w = open_group();
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->key_entry()->echoMode(), QLineEdit::Password);
  section->url_entry()->setText("http://log.example.com");
  EXPECT_EQ(section->url_hint()->text().toStdString().rfind("✗ plain http:// is only allowed", 0), 0u);
  section->url_entry()->setText(QString::fromStdString(services.wavelog_base_url()));
  EXPECT_EQ(section->url_hint()->text().toStdString().rfind("https:// — or plain http:// to this computer", 0), 0u);
  section->key_entry()->setText(KEY);
  test_connection();
  EXPECT_EQ(status(), "✓ Key valid (read/write) — 2 station location(s) — pick the station location and Save");
  ASSERT_EQ(section->station_box()->count(), 2);
  EXPECT_EQ(section->station_box()->currentData().toString().toStdString(), "1");
  EXPECT_EQ(section->station_box()->currentText().toStdString(), "Home QTH (K1ABC) — id 1, active");
  section->station_box()->setCurrentIndex(1);
  section->enabled_box()->setChecked(true);
  w->save();
  pump();
  EXPECT_TRUE(settings::get_wavelog_enabled());
  EXPECT_EQ(settings::get_wavelog_url(), services.wavelog_base_url());
  EXPECT_EQ(settings::get_wavelog_api_key(), KEY);
  EXPECT_EQ(settings::get_wavelog_station_id(), "2");
  EXPECT_EQ(settings::get_wavelog_station_name(), "Portable (K1ABC/P)");
  const std::string file = corvath::testing::read_file(settings::settings_path());
  EXPECT_EQ(file.find(KEY), std::string::npos) << file;
  for (const auto& [tag, msg] : feed) EXPECT_EQ(msg.find(KEY), std::string::npos) << msg;

  // Opened again: the key is not shown, the station is the one picked, and it reads as set up.
  w = open_group();
  EXPECT_TRUE(section->key_entry()->text().isEmpty());
  EXPECT_EQ(section->station_box()->currentData().toString().toStdString(), "2");
  EXPECT_EQ(status(), "✓ Set up — uploading every QSO");
  // A test with the field left empty uses the stored key.
  test_connection();
  EXPECT_EQ(status().rfind("✓ Key valid", 0), 0u) << status();
  EXPECT_EQ(section->station_box()->currentData().toString().toStdString(), "2");
}

// Each answer of the server is said in words, and Save refuses an upload that could not work.
TEST_F(WavelogGroupTest, ReadOnlyKeyWrongKeyAndMissingStationAreSaid) {
  SettingsWindow* w = open_group();
  section->url_entry()->setText(QString::fromStdString(services.wavelog_base_url() + "/index.php"));
  section->key_entry()->setText(KEY);
  services.set_fault(Service::wavelog, Fault::read_only_key);
  test_connection();
  // Both Wavelog and Cloudlog take uploads with a read-only key.
  EXPECT_EQ(status(), "✓ Key valid (read-only) — 2 station location(s) — pick the station location and Save");
  services.set_fault(Service::wavelog, Fault::disabled_key);
  test_connection();
  EXPECT_EQ(status(), "✗ the server does not know this API key, or it is disabled — copy an active key from the web "
                      "log's API keys page");
  services.set_fault(Service::wavelog, Fault::none);
  section->key_entry()->setText("wl-wrong");
  test_connection();
  EXPECT_EQ(status(), "✗ the server does not know this API key, or it is disabled — copy an active key from the web "
                      "log's API keys page");

  // Switched on with no station location picked: Save says why and stores nothing.
  w->close();
  pump();
  w = open_group();
  section->url_entry()->setText(QString::fromStdString(services.wavelog_base_url()));
  section->key_entry()->setText(KEY);
  section->enabled_box()->setChecked(true);
  w->save();
  pump();
  ASSERT_FALSE(boxes.boxes().empty());
  EXPECT_EQ(boxes.boxes().back().title, "Web log (Wavelog / Cloudlog)");
  EXPECT_EQ(boxes.boxes().back().text,
            "Web log: click Test connection and pick a station location, or untick the upload.");
  EXPECT_FALSE(settings::get_wavelog_enabled());
  EXPECT_TRUE(settings::get_wavelog_api_key().empty());
}

// The certificate file trusted for a self-hosted server: a file that cannot be read is refused at
// Save and by Test connection; a readable one is stored and shown again.
TEST_F(WavelogGroupTest, TheTrustedCertificateFileIsCheckedAndStored) {
  SettingsWindow* w = open_group();
  ASSERT_NE(section->ca_file_entry(), nullptr);
  section->url_entry()->setText(QString::fromStdString(services.wavelog_base_url()));
  section->key_entry()->setText(KEY);
  const std::string missing = (lad.path() / "no-such-cert.pem").string();
  section->ca_file_entry()->setText(QString::fromStdString(missing));
  section->test_button()->click();
  EXPECT_EQ(status(), "✗ the trusted certificate file " + missing +
                          " cannot be read — choose the server's certificate file again");
  w->save();
  pump();
  ASSERT_FALSE(boxes.boxes().empty());
  EXPECT_EQ(boxes.boxes().back().text, "Web log: the trusted certificate file " + missing +
                                           " cannot be read — choose the server's certificate file again");
  EXPECT_TRUE(settings::get_wavelog_ca_file().empty());

  const std::string cert = (lad.path() / "server.pem").string();
  corvath::testing::write_file(cert, "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  section->ca_file_entry()->setText(QString::fromStdString(cert));
  w->save();
  pump();
  EXPECT_EQ(settings::get_wavelog_ca_file(), cert);
  w = open_group();
  EXPECT_EQ(section->ca_file_entry()->text().toStdString(), cert);
}

}  // namespace
}  // namespace corvath::ui::testing
