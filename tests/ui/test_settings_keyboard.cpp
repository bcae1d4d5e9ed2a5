// The settings and help windows as a keyboard user and a screen reader meet them: the keys of a
// filtered list, the focus and the scrolled page, Escape and the window manager's close with
// changes not saved, a who-to-call list with nothing ticked, and the labels of the combo boxes.

#include "support/qt_environment.hpp"

#include <QAccessible>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "settings_fixture.hpp"
#include "ui/help_window.hpp"
#include "ui/settings/wavelog_section.hpp"

namespace corvath::commander {
void PrintTo(const SelectorMode& m, std::ostream* os) { *os << m.label; }
}  // namespace corvath::commander

namespace corvath::ui::testing {
namespace {

void press(QWidget* target, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
  QKeyEvent down(QEvent::KeyPress, key, mods, text);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, mods, text);
  QApplication::sendEvent(target, &up);
}

std::vector<std::string> strs(const std::vector<QString>& v) {
  std::vector<std::string> out;
  for (const QString& s : v) out.push_back(s.toStdString());
  return out;
}

// ---------------------------------------------------------------- keys in a filtered list

struct ListKeysCase {
  const char* name;
  const char* filter;
  std::vector<int> keys;  // pressed on the list before Space
  const char* ticked;     // the zone Space ticks; nullptr: any one of the rows shown
};

void PrintTo(const ListKeysCase& c, std::ostream* os) { *os << c.name; }

class FilteredListKeys : public SettingsFixture, public ::testing::WithParamInterface<ListKeysCase> {};

// Typing in the search, then Tab into the list and a move key: Space ticks a row the filter shows,
// never one it hides (which the counter would count and Save would store).
TEST_P(FilteredListKeys, SpaceTicksOnlyARowTheFilterShows) {
  const ListKeysCase& c = GetParam();
  write_yaml("ft8ctrl:\n  call_selector:\n  - CQZone\nCQZone:\n  list: []\n");
  SettingsWindow* w = open();
  SearchableCheckList* zones = w->var_cqzones();
  ASSERT_NE(zones, nullptr);
  ASSERT_EQ(zones->selected_count(), 0);
  zones->search()->setText(c.filter);
  const std::vector<QString> shown = zones->shown_values();
  ASSERT_FALSE(shown.empty());
  ASSERT_LT(shown.size(), 40u) << "the filter hides some rows";
  zones->list()->setFocus(Qt::TabFocusReason);
  for (int key : c.keys) press(zones->list(), key);
  press(zones->list(), Qt::Key_Space);
  const std::vector<QString> ticked = zones->ticked_values();
  ASSERT_EQ(ticked.size(), 1u) << ::testing::PrintToString(strs(ticked));
  EXPECT_NE(std::find(shown.begin(), shown.end(), ticked[0]), shown.end())
      << "ticked zone " << ticked[0].toStdString() << " is hidden by the filter";
  if (c.ticked) {
    EXPECT_EQ(ticked[0].toStdString(), c.ticked);
  }
  EXPECT_EQ(text(zones->counter()), "1 selected");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, FilteredListKeys,
    ::testing::Values(ListKeysCase{"OneRowHome", "14", {Qt::Key_Home}, "14"},
                      ListKeysCase{"OneRowEnd", "14", {Qt::Key_End}, "14"},
                      ListKeysCase{"OneRowPageUp", "14", {Qt::Key_PageUp}, "14"},
                      ListKeysCase{"OneRowPageDown", "14", {Qt::Key_PageDown}, "14"},
                      ListKeysCase{"OneRowNoMove", "14", {}, "14"},
                      ListKeysCase{"OneRowUpDown", "14", {Qt::Key_Up, Qt::Key_Down, Qt::Key_Down}, "14"},
                      ListKeysCase{"SeveralRowsHome", "3", {Qt::Key_End, Qt::Key_Home}, "3"},
                      ListKeysCase{"SeveralRowsEnd", "3", {Qt::Key_End}, "39"},
                      ListKeysCase{"SeveralRowsDownFromHome", "3", {Qt::Key_Home, Qt::Key_Down}, "13"},
                      ListKeysCase{"SeveralRowsPageDown", "3", {Qt::Key_Home, Qt::Key_PageDown}, nullptr},
                      ListKeysCase{"SeveralRowsPageUp", "3", {Qt::Key_End, Qt::Key_PageUp}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A filter that shows nothing leaves Space nothing to tick.
TEST_F(SettingsFixture, SpaceInAListWhoseFilterShowsNothingTicksNothing) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - CQZone\nCQZone:\n  list: []\n");
  SettingsWindow* w = open();
  SearchableCheckList* zones = w->var_cqzones();
  ASSERT_NE(zones, nullptr);
  zones->search()->setText("no such zone");
  ASSERT_TRUE(zones->shown_values().empty());
  for (int key : {Qt::Key_Home, Qt::Key_End, Qt::Key_PageDown, Qt::Key_Space}) press(zones->list(), key);
  EXPECT_EQ(zones->selected_count(), 0);
}

// ---------------------------------------------------------------- focus and the page

// Tab from the button bar wraps round to the first field of the page: the page scrolls to it, so
// what is typed goes into a field the operator sees. The same for each following Tab.
TEST_F(SettingsFixture, TabScrollsTheFocusedFieldIntoView) {
  SettingsWindow* w = open();
  w->activateWindow();
  QApplication::setActiveWindow(w);
  pump();
  QScrollBar* bar = w->page()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the page is taller than the window";
  // The page scrolls up and down: a field is in view when its whole height is. (Its width may pass
  // the window's where the system's fonts are wider, as under wine without Consolas.)
  auto in_view = [&](QWidget* f) {
    QWidget* port = w->page()->viewport();
    const int top = f->mapTo(port, QPoint(0, 0)).y();
    return top >= 0 && top + f->height() <= port->height();
  };
  bar->setValue(bar->maximum());
  w->btn_check_updates()->setFocus(Qt::TabFocusReason);
  pump();
  ASSERT_EQ(QApplication::focusWidget(), w->btn_check_updates());
  int checked = 0;
  for (int i = 0; i < 60; ++i) {
    press(QApplication::focusWidget(), Qt::Key_Tab);
    pump();
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    if (!w->body()->isAncestorOf(f)) continue;  // the button bar, always on screen
    EXPECT_TRUE(in_view(f)) << "focus on " << f->metaObject()->className() << " '"
                            << f->accessibleName().toStdString() << "' outside the visible page (scrolled to "
                            << bar->value() << " of " << bar->maximum() << "; its top at "
                            << f->mapTo(w->page()->viewport(), QPoint(0, 0)).y() << ", height " << f->height()
                            << ", the page shows " << w->page()->viewport()->height() << ")";
    if (f == w->entry_tx_power()) {
      EXPECT_LT(bar->value(), bar->maximum());
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
  // A field given the focus any other way comes into view too.
  bar->setValue(bar->maximum());
  w->entry_tx_power()->setFocus(Qt::OtherFocusReason);
  pump();
  EXPECT_TRUE(in_view(w->entry_tx_power()));
}

// ---------------------------------------------------------------- a list with nothing ticked

class NothingTicked : public SettingsFixture, public ::testing::WithParamInterface<commander::SelectorMode> {};

// A mode that calls only the stations of a list, saved with nothing ticked, would call nobody:
// Save says so and lets the operator go back (nothing written) or save it anyway.
TEST_P(NothingTicked, SaveAsksAndNoLeavesBothFilesAsTheyWere) {
  const commander::SelectorMode& m = GetParam();
  const QString label = QString::fromUtf8(m.label.data(), static_cast<int>(m.label.size()));
  SettingsWindow* w = open();
  QPointer<SettingsWindow> alive = w;
  ASSERT_TRUE(w->set_mode_label(label));
  if (w->var_countries())
    for (const QString& v : w->var_countries()->ticked_values()) w->var_countries()->set_ticked(v, false);
  for (QCheckBox* b : w->var_continents()) b->setChecked(false);
  const std::string yaml_before = corvath::testing::read_file(yaml_path);
  boxes.answer_next(false);
  w->btn_save()->click();
  pump();
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::question);
  EXPECT_EQ(boxes.boxes()[0].title, "Nothing ticked");
  EXPECT_NE(boxes.boxes()[0].text.find("\"" + std::string(m.label) + "\", so the station would call nobody"),
            std::string::npos)
      << boxes.boxes()[0].text;
  ASSERT_TRUE(alive) << "No goes back to the window";
  EXPECT_EQ(corvath::testing::read_file(yaml_path), yaml_before);
  EXPECT_TRUE(saves.empty());
  // Yes saves it as it is.
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(alive);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(commander::get_active_selector(reload_yaml()).label, m.label);
}

std::vector<commander::SelectorMode> list_modes() {
  std::vector<commander::SelectorMode> out;
  for (const auto& m : commander::SELECTOR_MODES)
    if (!m.reverse && (m.selector == "Country" || m.selector == "Continent" || m.selector == "CQZone" ||
                       m.selector == "ITUZone"))
      out.push_back(m);
  return out;
}

INSTANTIATE_TEST_SUITE_P(ListModes, NothingTicked, ::testing::ValuesIn(list_modes()), [](const auto& info) {
  return std::string(info.param.selector);
});

// A mode that skips the stations of a list skips nobody with nothing ticked: nothing to ask.
TEST_F(SettingsFixture, AnEmptySkipListSavesWithoutAQuestion) {
  SettingsWindow* w = open();
  QPointer<SettingsWindow> alive = w;
  for (const auto& m : commander::SELECTOR_MODES) {
    if (m.reverse && m.selector == "CQZone") {
      ASSERT_TRUE(w->set_mode_label(QString::fromUtf8(m.label.data(), static_cast<int>(m.label.size()))));
    }
  }
  ASSERT_NE(w->var_cqzones(), nullptr);
  ASSERT_TRUE(w->var_cqzones()->ticked_values().empty());
  w->btn_save()->click();
  pump();
  EXPECT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].title;
  EXPECT_FALSE(alive);
}

// ---------------------------------------------------------------- names of the combo boxes

std::vector<std::string> label_names(QWidget* w) {
  std::vector<std::string> out;
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  if (!a) return out;
  for (const auto& [other, relation] : a->relations(QAccessible::Label))
    if (other) out.push_back(other->text(QAccessible::Name).toStdString());
  return out;
}

// On Linux a screen reader reads a combo box's value as its name and names it from the label the
// accessibility tree links to it, as it does for every entry.
TEST_F(SettingsFixture, EachComboBoxIsLinkedToItsLabel) {
  SettingsWindow* w = open();
  EXPECT_EQ(label_names(w->var_mode()), std::vector<std::string>{"Who to Call"});
  ASSERT_NE(w->wavelog_section(), nullptr);
  EXPECT_EQ(label_names(w->wavelog_section()->station_box()), std::vector<std::string>{"Station:"});
  EXPECT_EQ(label_names(w->entry_tx_power()), std::vector<std::string>{"TX Power:"}) << "as the entries are";
}

// ---------------------------------------------------------------- Escape and the window manager

enum class CloseBy { escape, window_manager };
void PrintTo(CloseBy by, std::ostream* os) { *os << (by == CloseBy::escape ? "Escape" : "the window manager"); }

class ClosingWithChanges : public SettingsFixture, public ::testing::WithParamInterface<CloseBy> {
 protected:
  void close_window(SettingsWindow* w) {
    if (GetParam() == CloseBy::escape)
      press(w->entry_comment(), Qt::Key_Escape);  // from a field: the key reaches the window
    else
      w->windowHandle()->close();
    pump();
  }
};

// Escape and the window manager's close: with nothing changed the window closes at once; with a
// change not saved they ask, and No keeps the window and what was typed, Yes closes and stores
// nothing.
TEST_P(ClosingWithChanges, AsksBeforeDroppingWhatWasTyped) {
  ASSERT_TRUE(settings::set_user_comment("73 de K1ABC"));
  {
    QPointer<SettingsWindow> w = open();
    ASSERT_NE(w->windowHandle(), nullptr);
    close_window(w);
    EXPECT_FALSE(w) << "nothing changed: closed without a question";
    EXPECT_TRUE(boxes.boxes().empty());
  }
  QPointer<SettingsWindow> w = open();
  w->entry_comment()->setText("changed, not saved");
  boxes.answer_next(false);
  close_window(w);
  ASSERT_TRUE(w) << "No keeps the window";
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::question);
  EXPECT_EQ(boxes.boxes()[0].title, "Unsaved changes");
  EXPECT_EQ(text(w->entry_comment()), "changed, not saved");
  // Put back as it was: nothing to save, nothing to ask.
  w->entry_comment()->setText("73 de K1ABC");
  close_window(w);
  EXPECT_FALSE(w);
  EXPECT_EQ(boxes.boxes().size(), 1u);

  w = open();
  w->set_mode_label("Only specific CQ zones");  // a picker changed counts as well
  close_window(w);  // answered Yes
  EXPECT_FALSE(w);
  EXPECT_EQ(boxes.boxes().size(), 2u);
  EXPECT_EQ(settings::get_user_comment(), "73 de K1ABC");
  EXPECT_TRUE(saves.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ClosingWithChanges, ::testing::Values(CloseBy::escape, CloseBy::window_manager),
                         [](const auto& info) { return info.param == CloseBy::escape ? "Escape" : "WindowManager"; });

// Cancel is the operator's own choice to drop the changes: no question.
TEST_F(SettingsFixture, CancelClosesWithoutAsking) {
  QPointer<SettingsWindow> w = open();
  w->entry_comment()->setText("typed, then Cancel");
  w->btn_cancel()->click();
  pump();
  EXPECT_FALSE(w);
  EXPECT_TRUE(boxes.boxes().empty());
  EXPECT_EQ(settings::get_user_comment(), "");
}

TEST_F(SettingsFixture, EscapeClosesTheHelpWindow) {
  QPointer<HelpWindow> help = show_help_window(owner.get());
  pump();
  press(help->text_area(), Qt::Key_Escape);
  pump();
  EXPECT_FALSE(help);
}

}  // namespace
}  // namespace corvath::ui::testing
