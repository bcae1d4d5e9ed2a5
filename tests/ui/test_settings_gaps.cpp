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

void wheel(QWidget* target, int delta) {
  const QPointF at(target->width() / 2.0, target->height() / 2.0);
  QWheelEvent e(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                Qt::ScrollUpdate, false);
  QApplication::sendEvent(target, &e);
}

TEST_F(SettingsGapsTest, TouchpadDeltasAddUpToWholeNotchesOnThePageAndInTheList) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - CQZone\n");
  SettingsWindow* w = open();
  QScrollBar* bar = w->page()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 4 * SettingsWindow::SCROLL_UNIT_PX);
  bar->setValue(0);
  const int unit = SettingsWindow::SCROLL_UNIT_PX;
  for (int i = 0; i < 11; ++i) wheel(w->page()->viewport(), -10);
  EXPECT_EQ(bar->value(), 0) << "110 of 120: not yet a notch";
  wheel(w->page()->viewport(), -10);
  EXPECT_EQ(bar->value(), unit);
  for (int i = 0; i < 5; ++i) wheel(w->page()->viewport(), -50);  // 250: two notches, 10 left over
  EXPECT_EQ(bar->value(), 3 * unit);
  // Turning back starts afresh: the 10 left over do not hold back the way up.
  wheel(w->page()->viewport(), 60);
  EXPECT_EQ(bar->value(), 3 * unit);
  wheel(w->page()->viewport(), 60);
  EXPECT_EQ(bar->value(), 2 * unit);
  // A full notch still scrolls at once.
  wheel(w->page()->viewport(), -120);
  EXPECT_EQ(bar->value(), 3 * unit);

  QListWidget* list = w->var_cqzones()->list();
  for (int i = 0; i < 3; ++i) wheel(list->viewport(), -40);
  EXPECT_EQ(list->verticalScrollBar()->value(), 1);
  EXPECT_EQ(bar->value(), 3 * unit) << "the page stays while the list takes the wheel";
}

}  // namespace
}  // namespace corvath::ui::testing
