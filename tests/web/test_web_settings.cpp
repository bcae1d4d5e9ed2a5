// The web page's settings: off by default, and the token never stored in clear.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/secret_store.hpp"
#include "settings/app_settings.hpp"
#include "support/temp_env.hpp"
#include "web/access_token.hpp"

namespace {

namespace settings = corvath::settings;

TEST(WebSettings, DefaultsAreOffAndLocalOnly) {
  corvath::testing::TempLocalAppData lad;
  EXPECT_FALSE(settings::get_web_enabled());
  EXPECT_EQ(settings::get_web_address(), "127.0.0.1");
  EXPECT_EQ(settings::get_web_port(), 8073);
  EXPECT_EQ(settings::get_web_token(), "");
}

TEST(WebSettings, ValuesReadBackAndBadOnesFallBack) {
  corvath::testing::TempLocalAppData lad;
  ASSERT_TRUE(settings::set_web_enabled(true));
  ASSERT_TRUE(settings::set_web_address(" 192.168.1.20 "));
  ASSERT_TRUE(settings::set_web_port(9000));
  EXPECT_TRUE(settings::get_web_enabled());
  EXPECT_EQ(settings::get_web_address(), "192.168.1.20");
  EXPECT_EQ(settings::get_web_port(), 9000);
  EXPECT_FALSE(settings::set_web_port(80));
  EXPECT_FALSE(settings::set_web_port(70000));
  EXPECT_EQ(settings::get_web_port(), 9000);
  for (const auto& [value, port] : std::vector<std::pair<settings::Settings, int>>{
           {"9001", 9001}, {9002.7, 9002}, {"nine", 8073}, {1023, 8073}, {nullptr, 8073}}) {
    ASSERT_TRUE(settings::update_setting(settings::WEB_PORT_KEY, value));
    EXPECT_EQ(settings::get_web_port(), port) << value.dump();
  }
  ASSERT_TRUE(settings::update_setting(settings::WEB_ADDRESS_KEY, "not an address"));
  EXPECT_EQ(settings::get_web_address(), "127.0.0.1");
  ASSERT_TRUE(settings::update_setting(settings::WEB_ENABLED_KEY, ""));
  EXPECT_FALSE(settings::get_web_enabled());
}

TEST(WebSettings, TheTokenIsStoredProtectedLikeTheQrzKey) {
  corvath::testing::TempLocalAppData lad;
  const std::string token = corvath::web::new_access_token();
  ASSERT_TRUE(settings::set_web_token(token));
  EXPECT_EQ(settings::get_web_token(), token);
  const std::string file = corvath::testing::read_file(settings::settings_path());
  EXPECT_EQ(file.find(token), std::string::npos) << file;
  const auto stored = settings::load_corvath_settings().at(settings::WEB_TOKEN_KEY).get<std::string>();
#ifdef _WIN32
  EXPECT_EQ(stored.rfind("dpapi1:", 0), 0u) << stored;
#else
  EXPECT_EQ(stored.rfind("sbx1:", 0), 0u) << stored;
  // (DPAPI ties the token to the Windows user; the other computer is simulated on Linux only.)
  // Another computer (a copied settings file) cannot open it: the token reads empty, so the page
  // makes a new one instead of letting anyone in.
  corvath::testing::TempDir other;
  corvath::testing::write_file(other.path() / "machine-id", "another-machine-0000000000000000\n");
  corvath::platform::set_default_machine_id_files({other.path() / "machine-id"});
  EXPECT_EQ(settings::get_web_token(), "");
  corvath::platform::set_default_machine_id_files({});
#endif
  EXPECT_EQ(settings::get_web_token(), token);
}

}  // namespace
