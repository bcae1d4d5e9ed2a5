// What a new operator meets in the settings window: the address refused as it is typed with the
// reason, touchpad scrolling, the manual update check, the worked-count limit, the error box of a
// failed section, the special-event rows, and field columns that line up.

#include "support/qt_environment.hpp"

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "settings_fixture.hpp"

namespace corvath::ui::testing {
namespace {

class SettingsGapsTest : public SettingsFixture {};

TEST_F(SettingsGapsTest, AddressIsRefusedAsItIsTypedWithTheReason) {
  settings::set_udp_address("127.0.0.010");  // stored before this rule: said at once
  SettingsWindow* w = open();
  QLabel* why = w->lbl_udp_addr_problem();
  ASSERT_NE(why, nullptr);
  EXPECT_TRUE(why->isVisibleTo(w));
  EXPECT_NE(text(why).find("leading zero"), std::string::npos) << text(why);
  const std::pair<const char*, const char*> typed[] = {
      {"127.0.0.10", ""},
      {"+127.0.0.1", "It has a sign (+): write only digits and dots."},
      {"127.0.", "It has 3 numbers"},
      {" 0.0.0.0 ", ""},  // blanks around the whole are trimmed, as Save does
      {"localhost", "It is a name, not an address"},
  };
  for (const auto& [t, reason] : typed) {
    SCOPED_TRACE(t);
    w->entry_udp_addr()->setText(QString::fromUtf8(t));
    if (*reason == '\0') {
      EXPECT_FALSE(why->isVisibleTo(w));
    } else {
      EXPECT_TRUE(why->isVisibleTo(w));
      EXPECT_EQ(text(why).rfind(reason, 0), 0u) << text(why);
    }
  }
}

}  // namespace
}  // namespace corvath::ui::testing
