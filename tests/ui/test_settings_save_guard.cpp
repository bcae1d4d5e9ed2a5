// Save never replaces what the operator gave: an ft8ctrl.yaml that cannot be read stays byte for
// byte until the operator asks to start fresh (and then it is kept aside first), and a QRZ key
// that cannot be stored is said to have failed.

#include "support/qt_environment.hpp"

#include <sys/resource.h>

#include <csignal>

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
  // The new file is the one a new installation gets, with the window's values on top, so
  // FT8Commander finds its port and database again.
  const YamlValue fresh = reload_yaml();
  EXPECT_EQ(commander::get_tx_power(fresh), 50);
  ASSERT_NE(fresh.find("ft8ctrl"), nullptr);
  EXPECT_TRUE(fresh.find("ft8ctrl")->contains("db_name"));
  EXPECT_TRUE(commander::ensure_ft8_port(yaml_path, 2238));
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

TEST_F(SaveGuardTest, ARevokeThatCannotBeWrittenIsSaidToHaveFailed) {
  ASSERT_TRUE(settings::set_qrz_api_key("AB12-CD34-EF56-7890"));
  QPointer<SettingsWindow> w = open();
  ASSERT_EQ(text(w->btn_qrz_test()), "Revoke");
  boxes.answer_next(true);
  // The disk takes no more than a few bytes: the settings file cannot be rewritten.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  w->btn_qrz_test()->click();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  pump();
  ASSERT_EQ(boxes.titles(), (std::vector<std::string>{"Revoke QRZ API key?", "QRZ key not removed"}));
  ASSERT_TRUE(w) << "not rebuilt as if the key were gone";
  EXPECT_EQ(w->successor(), nullptr);
  EXPECT_EQ(settings::get_qrz_api_key(), "AB12-CD34-EF56-7890");
}

// A settings file that cannot be read at the moment (a folder stands in its place here, as a
// backup program or a flood of connections can keep it from being opened) is not overwritten by
// Save, key by key or by the copy put back after a failure: Save changes nothing, says why, and
// the window keeps what was typed for the next try.
TEST_F(SaveGuardTest, ASettingsFileThatCannotBeReadNowIsLeftAndSaveChangesNothing) {
  ASSERT_TRUE(settings::set_user_comment("73 de K1ABC"));
  const fs::path file = settings::settings_path();
  const std::string settings_before = corvath::testing::read_file(file);
  const std::string yaml_before = corvath::testing::read_file(yaml_path);
  QPointer<SettingsWindow> w = open();
  EXPECT_EQ(text(w->entry_comment()), "73 de K1ABC");
  w->entry_comment()->setText("typed while the file was away");
  w->entry_tx_power()->setText("50");
  fs::rename(file, file.string() + ".away");
  fs::create_directory(file);
  w->btn_save()->click();
  pump();
  ASSERT_TRUE(w) << "the window stays open";
  ASSERT_EQ(boxes.titles(), std::vector<std::string>{"Settings not saved"});
  EXPECT_NE(boxes.boxes()[0].text.find("cannot be read just now"), std::string::npos) << boxes.boxes()[0].text;
  EXPECT_TRUE(saves.empty());
  EXPECT_TRUE(fs::is_directory(file)) << "left where it is";
  EXPECT_FALSE(fs::exists(file.string() + ".broken"));
  EXPECT_EQ(corvath::testing::read_file(yaml_path), yaml_before);
  EXPECT_EQ(text(w->entry_comment()), "typed while the file was away");
  // Back again: the same Save goes through.
  fs::remove(file);
  fs::rename(file.string() + ".away", file);
  EXPECT_EQ(corvath::testing::read_file(file), settings_before);
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(w);
  EXPECT_EQ(settings::get_user_comment(), "typed while the file was away");
  EXPECT_EQ(commander::get_tx_power(reload_yaml()), 50);
}

}  // namespace
}  // namespace corvath::ui::testing
