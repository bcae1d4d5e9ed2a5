// The settings window's web page section, offscreen, on real settings files.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "settings/app_settings.hpp"
#include "support/qt_environment.hpp"
#include "support/temp_env.hpp"
#include "ui/settings/web_section.hpp"
#include "web/access_token.hpp"

namespace {

namespace settings = corvath::settings;
using corvath::ui::WebSection;

TEST(WebSection, OffByDefaultAndANewTokenIsStoredOnlyOnSave) {
  corvath::testing::TempLocalAppData lad;
  QString copied;
  WebSection s(nullptr, [&](const QString& t) { copied = t; });
  EXPECT_FALSE(s.chk_enabled()->isChecked());
  EXPECT_EQ(s.entry_address()->text(), "127.0.0.1");
  EXPECT_EQ(s.entry_port()->text(), "8073");
  EXPECT_TRUE(s.lbl_warning()->isHidden());
  EXPECT_EQ(settings::get_web_token(), "");  // nothing stored yet

  s.btn_copy()->click();
  const QString prefix = "http://127.0.0.1:8073/#token=";
  ASSERT_TRUE(copied.startsWith(prefix)) << copied.toStdString();
  const std::string token = copied.mid(prefix.size()).toStdString();
  EXPECT_TRUE(corvath::web::is_well_formed_token(token));
  // The label shows the address, never the token.
  EXPECT_FALSE(s.lbl_link()->text().contains(QString::fromStdString(token)));

  s.chk_enabled()->setChecked(true);
  EXPECT_FALSE(s.validate().has_value());
  ASSERT_TRUE(s.store());
  EXPECT_TRUE(settings::get_web_enabled());
  EXPECT_EQ(settings::get_web_token(), token);

  // "New token" replaces it, from the next Save on.
  s.btn_new_token()->click();
  EXPECT_NE(s.link().toStdString(), prefix.toStdString() + token);
  EXPECT_EQ(settings::get_web_token(), token);
  ASSERT_TRUE(s.store());
  EXPECT_NE(settings::get_web_token(), token);
}

TEST(WebSection, WarnsBesideANetworkAddressAndRefusesBadFields) {
  corvath::testing::TempLocalAppData lad;
  WebSection s(nullptr);
  s.chk_enabled()->setChecked(true);
  s.entry_address()->setText("192.168.1.20");
  EXPECT_FALSE(s.lbl_warning()->isHidden());
  EXPECT_TRUE(s.lbl_warning()->text().contains("Other devices on this network"));
  EXPECT_FALSE(s.validate().has_value());
  s.entry_address()->setText("127.0.0.1");
  EXPECT_TRUE(s.lbl_warning()->isHidden());
  for (const char* bad : {"0.0.0.0", "localhost", "300.1.1.1"}) {
    s.entry_address()->setText(bad);
    auto err = s.validate();
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_EQ(err->first, "Invalid web page address");
  }
  s.entry_address()->setText("127.0.0.1");
  for (const char* bad : {"80", "70000", "web"}) {
    s.entry_port()->setText(bad);
    auto err = s.validate();
    ASSERT_TRUE(err.has_value()) << bad;
    EXPECT_EQ(err->first, "Invalid web page port");
  }
  // Switched off, the fields are not in the way of saving the rest.
  s.chk_enabled()->setChecked(false);
  EXPECT_FALSE(s.validate().has_value());
}

TEST(WebSection, TheQrCodeCarriesTheLink) {
  corvath::testing::TempLocalAppData lad;
  WebSection s(nullptr);
  s.chk_enabled()->setChecked(true);
  ASSERT_FALSE(s.lbl_qr()->isHidden());
  ASSERT_FALSE(s.lbl_qr()->pixmap().isNull());
  const QImage img = corvath::ui::qr_code_image(s.link().toStdString(), 1);
  ASSERT_FALSE(img.isNull());
  // Square, black modules on white with the quiet zone of 4 on each side, 17 + 4 x version modules
  // across. The encoder packs runs of the hex token's digits tighter than bytes, so how big the
  // version is depends on the token; even a token of digits only leaves the link (29 characters
  // before the token) too long for version 2.
  EXPECT_EQ(img.width(), img.height());
  const int modules = img.width() - 8;
  EXPECT_EQ((modules - 17) % 4, 0) << modules;
  EXPECT_GE((modules - 17) / 4, 3) << modules;
  EXPECT_EQ(img.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(img.pixelColor(4, 4), QColor(Qt::black));  // the finder pattern's corner
  s.chk_enabled()->setChecked(false);
  EXPECT_TRUE(s.lbl_qr()->isHidden());
}

}  // namespace
