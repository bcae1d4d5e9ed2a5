// Save never replaces what the operator gave: an ft8ctrl.yaml that cannot be read stays byte for
// byte until the operator asks to start fresh (and then it is kept aside first), and a QRZ key
// that cannot be stored is said to have failed.

#include "support/qt_environment.hpp"

#include "settings_fixture.hpp"

namespace corvath::ui::testing {
namespace {

class SaveGuardTest : public SettingsFixture {};

TEST_F(SaveGuardTest, UnreadableYamlIsLeftByteForByteAndTheWindowSaysWhy) {
  // What an operator's hand edit can leave: a broken flow list, a tab where YAML forbids it,
  // a top level that is a list, bytes that are not UTF-8.
  const std::vector<std::string> broken = {
      std::string(BASE_YAML) + "Extra:\n  list: [POTA, SOTA\n",
      "ft8ctrl:\n\tmy_call: K1ABC\n",
      "- K1ABC\n- FN42\n",
      "ft8ctrl:\n  my_call: K1\xff\n  wsjt_port: 2238\n",
  };
  for (const std::string& bytes : broken) {
    SCOPED_TRACE(bytes);
    write_yaml(bytes);
    feed.clear();
    boxes.clear();
    const auto settings_before = corvath::testing::read_file(settings::settings_path());
    QPointer<SettingsWindow> w = open();
    // The window says so as it opens, and offers to start fresh.
    ASSERT_NE(w->config_notice(), nullptr);
    EXPECT_TRUE(w->config_notice()->isVisibleTo(w));
    EXPECT_NE(text(w->config_notice()).find("ft8ctrl.yaml cannot be read"), std::string::npos);
    EXPECT_NE(text(w->config_notice()).find(yaml_path.filename().string()), std::string::npos);
    EXPECT_TRUE(w->btn_start_fresh()->isVisibleTo(w));

    w->entry_tx_power()->setText("50");
    w->btn_save()->click();
    pump();
    ASSERT_TRUE(w);  // the window stays open
    EXPECT_TRUE(saves.empty());
    EXPECT_EQ(corvath::testing::read_file(yaml_path), bytes);
    // Nothing else of the Save went through either.
    EXPECT_EQ(corvath::testing::read_file(settings::settings_path()), settings_before);
    ASSERT_EQ(boxes.titles(), std::vector<std::string>{"Settings not saved"});
    EXPECT_NE(boxes.boxes()[0].text.find("Save did not replace it"), std::string::npos) << boxes.boxes()[0].text;
    EXPECT_FALSE(feed_has("⚙ Settings saved"));
    bool said = false;
    for (const auto& [tag, m] : feed) said |= tag == "error" && m.find("Settings not saved") != std::string::npos;
    EXPECT_TRUE(said);
    w->close();
    pump();
  }
}

TEST_F(SaveGuardTest, StartFreshKeepsTheOldFileAsideThenSaves) {
  const std::string bytes = "ft8ctrl: [broken\n# the operator's notes\n";
  write_yaml(bytes);
  QPointer<SettingsWindow> w = open();
  w->entry_tx_power()->setText("50");
  w->btn_start_fresh()->click();
  pump();
  EXPECT_FALSE(w);  // saved and closed
  ASSERT_EQ(saves.size(), 1u);
  fs::path aside = yaml_path;
  aside += ".broken";
  EXPECT_EQ(corvath::testing::read_file(aside), bytes);
  EXPECT_EQ(commander::get_tx_power(reload_yaml()), 50);
  bool said = false;
  for (const auto& [tag, m] : feed) said |= m.find("kept aside as " + aside.string()) != std::string::npos;
  EXPECT_TRUE(said);

  // The new file reads fine: the next window has no notice, and Save goes through.
  QPointer<SettingsWindow> again = open();
  EXPECT_FALSE(again->config_notice()->isVisibleTo(again));
  again->btn_save()->click();
  pump();
  EXPECT_FALSE(again);
  EXPECT_EQ(saves.size(), 2u);
}

TEST_F(SaveGuardTest, AFileThatBreaksWhileTheWindowIsOpenIsNotReplacedEither) {
  QPointer<SettingsWindow> w = open();
  EXPECT_FALSE(w->config_notice()->isVisibleTo(w));
  const std::string bytes = "ft8ctrl:\n  my_call: [K1ABC\n";
  corvath::testing::write_file(yaml_path, bytes);
  w->btn_save()->click();
  pump();
  ASSERT_TRUE(w);
  EXPECT_EQ(corvath::testing::read_file(yaml_path), bytes);
  EXPECT_EQ(boxes.titles(), std::vector<std::string>{"Settings not saved"});
  EXPECT_TRUE(w->config_notice()->isVisibleTo(w));  // the window now says why, too
  w->close();
}

}  // namespace
}  // namespace corvath::ui::testing
