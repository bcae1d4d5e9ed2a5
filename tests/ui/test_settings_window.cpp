// The settings window's frame and sections, the who-to-call editor and Save: what each field
// shows when opened, what Save writes to both files (read back from disk), and the validation
// boxes that stop a Save without changing anything.

#include "support/qt_environment.hpp"

#include <sys/resource.h>

#include <csignal>
#include <set>

#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "settings_fixture.hpp"

namespace corvath::ui::testing {
namespace {

using commander::get_active_selector;

class SettingsWindowTest : public SettingsFixture {};

TEST_F(SettingsWindowTest, FrameIsModalAboveItsOwnerWithButtonsOutsideThePage) {
  QPointer<SettingsWindow> w = open();
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Settings — Corvath Lumora"));
  EXPECT_EQ(w->size(), QSize(560, 720));
  EXPECT_EQ(w->minimumSize(), QSize(560, 480));
  EXPECT_EQ(w->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(QApplication::activeModalWidget(), w.data());
  EXPECT_EQ(w->parentWidget(), owner.get());
  EXPECT_TRUE(w->isWindow());
  ASSERT_NE(w->windowHandle(), nullptr);
  EXPECT_EQ(w->windowHandle()->transientParent(), owner->windowHandle());
  // The bar is not inside the scrolling page.
  EXPECT_FALSE(w->page()->isAncestorOf(w->btn_save()));
  EXPECT_EQ(text(w->btn_save()), "Save");
  EXPECT_EQ(text(w->btn_cancel()), "Cancel");
  EXPECT_EQ(text(w->btn_check_updates()), "🔄 Check for updates");
  EXPECT_TRUE(w->btn_save()->font().bold());
  EXPECT_EQ(w->btn_save()->font().pointSize(), 11);
  w->resize(300, 200);
  EXPECT_GE(w->width(), 560);
  EXPECT_GE(w->height(), 480);
  w->btn_cancel()->click();
  pump();
  EXPECT_FALSE(w);
  EXPECT_TRUE(saves.empty());
}

TEST_F(SettingsWindowTest, EveryFieldOpensWithItsStoredValue) {
  write_yaml(
      "ft8ctrl:\n  my_call: K1ABC\n  my_grid: FN42\n  tx_power: 50\n  tx_retries: 7\n  retry_time: 12\n"
      "  follow_frequency: true\n  call_selector:\n  - CQZone\nCQZone:\n  reverse: true\n  min_snr: -15\n"
      "  max_snr: 5\n  lotw_users_only: true\n  list:\n  - 14\nBlackList:\n- XX0XXX\n- YY0YYY\n- W1BAD\n- K9ZZZ\n");
  settings::set_cq_idle_threshold(7);
  settings::set_user_comment("Hi from Maine");
  settings::set_auto_comment_enabled(true);
  settings::set_qrz_submit_enabled(true);
  settings::set_udp_address("0.0.0.0");
  settings::set_udp_port(2240);
  SettingsWindow* w = open();
  EXPECT_EQ(text(w->operator_line()), "  Callsign: K1ABC    Grid: FN42");
  EXPECT_EQ(text(w->entry_tx_power()), "50");
  EXPECT_EQ(text(w->entry_tx_retries()), "7");
  EXPECT_EQ(text(w->entry_retry_time()), "12");
  EXPECT_EQ(text(w->entry_cq_threshold()), "7");
  EXPECT_TRUE(w->var_follow_freq()->isChecked());
  EXPECT_EQ(text(w->entry_min_snr()), "-15");
  EXPECT_EQ(text(w->entry_max_snr()), "5");
  EXPECT_TRUE(w->var_lotw_only()->isChecked());
  EXPECT_EQ(w->var_mode()->currentText().toStdString(), "Skip specific CQ zones");
  ASSERT_EQ(w->var_mode()->count(), 15);
  for (int i = 0; i < 15; ++i)
    EXPECT_EQ(w->var_mode()->itemText(i).toStdString(), commander::SELECTOR_MODES[static_cast<std::size_t>(i)].label);
  ASSERT_NE(w->var_cqzones(), nullptr);
  EXPECT_EQ(w->var_cqzones()->ticked_values(), std::vector<QString>{"14"});
  ASSERT_EQ(w->listbox()->count(), 2);  // the placeholders are not shown
  EXPECT_EQ(w->listbox()->item(0)->text(), "W1BAD");
  EXPECT_EQ(w->listbox()->item(1)->text(), "K9ZZZ");
  EXPECT_EQ(text(w->entry_comment()), "Hi from Maine");
  EXPECT_TRUE(w->var_auto_comment()->isChecked());
  EXPECT_TRUE(w->var_qrz_enabled()->isChecked());
  EXPECT_EQ(text(w->entry_udp_addr()), "0.0.0.0");
  EXPECT_EQ(text(w->entry_udp_port()), "2240");
  EXPECT_EQ(w->initial_udp_address(), "0.0.0.0");
  EXPECT_EQ(w->initial_udp_port(), 2240);
}

TEST_F(SettingsWindowTest, BeforeAnyDetectionTheEngineIsWsjtxAndTheOperatorIsUnknown) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - Any\n");
  SettingsWindow* w = open();
  EXPECT_EQ(text(w->operator_line()), "  Callsign: — (auto-detected from WSJT-X)    Grid: —");
  EXPECT_EQ(text(w->var_follow_freq()), "Follow band changes in WSJT-X");
  EXPECT_EQ(text(w->btn_diagnostic()), "📋 Save WSJT-X diagnostic");
  w->close();
  pump();
  engine = "JTDX";
  w = open();
  EXPECT_EQ(text(w->var_follow_freq()), "Follow band changes in JTDX");
  EXPECT_EQ(text(w->operator_line()), "  Callsign: — (auto-detected from JTDX)    Grid: —");
}

TEST_F(SettingsWindowTest, SectionsInOrderWithTheirHintsAndColours) {
  SettingsWindow* w = open();
  std::vector<std::string> headers;
  for (QLabel* l : w->body()->findChildren<QLabel*>("header")) headers.push_back(text(l));
  const std::vector<std::string> expected = {"Engine Settings", "Signal Filters",     "Who to Call",
                                             "Blocked Callsigns", "QSO Comment", "QRZ Logbook",
                                             "Web log (Wavelog / Cloudlog)", "Advanced — UDP Connection",
                                             "Web page (watch and steer from a phone)"};
  EXPECT_EQ(headers, expected);
  auto* title = w->body()->findChild<QLabel*>("title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(text(title), "⚙  Settings");
  title->ensurePolished();
  EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(palette::ACCENT));
  EXPECT_EQ(title->font().pointSize(), 16);
  // Every hint the operator reads, in the page.
  std::vector<std::string> all;
  for (QLabel* l : w->body()->findChildren<QLabel*>()) all.push_back(text(l));
  for (const std::string hint :
       {"watts (logged with each QSO)", "give up after this many attempts", "minutes (avoid spamming same station)",
        "minutes (0 = immediate)", "dB (typical -21 for weakest)",
        "dB (typical +3 — anything stronger is your neighbor)",
        "Applies to whichever \"Who to call\" mode you pick below.",
        "(127.0.0.1 = local only, 0.0.0.0 = all interfaces)", "(default 2237, range 1024–65535)",
        "Sent to Farnsby with every contact. Leave blank for none.",
        "Only change if you have a port conflict (JTAlert/GridTracker)\nor are running WSJT-X on a different machine.",
        "Format: XXXX-XXXX-XXXX-XXXX  (get yours at QRZ → Logbook Settings → API Access Key)"})
    EXPECT_NE(std::find(all.begin(), all.end(), hint), all.end()) << hint;
  w->btn_save()->ensurePolished();
  EXPECT_EQ(w->btn_save()->palette().color(QPalette::Button), QColor(palette::GREEN));
}

TEST_F(SettingsWindowTest, WheelScrollsThePageOneUnitPerNotchAndTheListTakesItsOwn) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - CQZone\n");
  SettingsWindow* w = open();
  QScrollBar* bar = w->page()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the page is taller than the window";
  auto wheel = [](QWidget* target, int delta) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent e(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &e);
  };
  bar->setValue(0);
  wheel(w->page()->viewport(), -120);  // towards the user: down one unit
  EXPECT_EQ(bar->value(), SettingsWindow::SCROLL_UNIT_PX);
  wheel(w->page()->viewport(), -60);  // less than a notch: nothing
  EXPECT_EQ(bar->value(), SettingsWindow::SCROLL_UNIT_PX);
  wheel(w->page()->viewport(), 240);
  EXPECT_EQ(bar->value(), 0);
  // Over the zone list the list scrolls and the page stays.
  QListWidget* list = w->var_cqzones()->list();
  wheel(list->viewport(), -120);
  EXPECT_EQ(list->verticalScrollBar()->value(), 1);
  EXPECT_EQ(bar->value(), 0);
  // Over the drop-down the page scrolls and the mode stays.
  const QString mode = w->var_mode()->currentText();
  wheel(w->var_mode(), -120);
  EXPECT_EQ(w->var_mode()->currentText(), mode);
  EXPECT_EQ(bar->value(), SettingsWindow::SCROLL_UNIT_PX);
}

TEST_F(SettingsWindowTest, AFailingSectionLeavesTheEarlierOnesTheButtonsAndOneBoxWithTheFeedLines) {
  SettingsHost h = host();
  h.before_section = [](std::string_view section) {
    if (section == "blocked") throw std::runtime_error("list broke");
  };
  QPointer<SettingsWindow> w = open(std::move(h));
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_NE(w->var_mode(), nullptr);
  EXPECT_EQ(w->listbox(), nullptr);
  EXPECT_EQ(w->entry_comment(), nullptr);
  EXPECT_EQ(w->entry_udp_addr(), nullptr);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  const auto b = boxes.boxes()[0];
  EXPECT_EQ(b.kind, BoxKind::error);
  EXPECT_EQ(b.title, "Settings UI error");
  // The box says which section failed and where, not a bare "Traceback:".
  EXPECT_EQ(b.text.rfind("A section of the Settings UI failed to build:\n\nstd::runtime_error: list broke\n\n"
                         "Please report this with the activity feed contents.\n\nThe \"Blocked Callsigns\" section "
                         "and the ones below it are not shown. The sections above it, Save and Cancel work.\n\n"
                         "Where it failed:\nat settings_window.cpp:",
                         0),
            0u)
      << b.text;
  EXPECT_NE(b.text.find("build_blocked_section()"), std::string::npos) << b.text;
  EXPECT_EQ(b.text.find("Traceback"), std::string::npos) << b.text;
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0], std::make_pair(std::string("error"), std::string("⚠ Settings UI build failed: std::runtime_error: list broke")));
  EXPECT_EQ(feed[1].first, "error");
  EXPECT_EQ(feed[1].second.rfind("  at settings_window.cpp:", 0), 0u) << feed[1].second;
  EXPECT_NE(feed[1].second.find("build_blocked_section()"), std::string::npos) << feed[1].second;
  // Save still closes the window: the missing sections are a failure inside Save.
  boxes.clear();
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(w);
  ASSERT_EQ(boxes.titles(), std::vector<std::string>{"Save error"});
  EXPECT_TRUE(saves.empty());
  // Cancel works too on a partial window.
  h = host();
  h.before_section = [](std::string_view section) {
    if (section == "qrz") throw std::runtime_error("x");
  };
  w = open(std::move(h));
  w->btn_cancel()->click();
  pump();
  EXPECT_FALSE(w);
}

TEST_F(SettingsWindowTest, ResetUdpThenCancelStoresNothing) {
  settings::set_udp_address("0.0.0.0");
  settings::set_udp_port(3000);
  QPointer<SettingsWindow> w = open();
  w->btn_reset_udp()->click();
  EXPECT_EQ(text(w->entry_udp_addr()), "127.0.0.1");
  EXPECT_EQ(text(w->entry_udp_port()), "2237");
  w->btn_cancel()->click();
  pump();
  EXPECT_EQ(settings::get_udp_address(), "0.0.0.0");
  EXPECT_EQ(settings::get_udp_port(), 3000);
}

// ---------------------------------------------------------------- validation

struct InvalidCase {
  const char* name;
  std::function<void(SettingsWindow*)> edit;
  std::string title;
  std::string text;
};

class SaveValidation : public SettingsFixture, public ::testing::WithParamInterface<InvalidCase> {};

void set(QLineEdit* e, const char* t) { e->setText(QString::fromUtf8(t)); }

TEST_P(SaveValidation, FirstFailureOnlyOneBoxNothingChangedWindowStaysOpen) {
  settings::set_user_comment("before");
  const std::string yaml_before = corvath::testing::read_file(yaml_path);
  const std::string settings_before = corvath::testing::read_file(settings::settings_path());
  QPointer<SettingsWindow> w = open();
  set(w->entry_comment(), "after");
  GetParam().edit(w);
  w->btn_save()->click();
  pump();
  ASSERT_TRUE(w) << "the window stays open";
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::error);
  EXPECT_EQ(boxes.boxes()[0].title, GetParam().title);
  EXPECT_EQ(boxes.boxes()[0].text, GetParam().text);
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(corvath::testing::read_file(yaml_path), yaml_before);
  EXPECT_EQ(corvath::testing::read_file(settings::settings_path()), settings_before);
}

const std::string kSnr = "SNR values must be numbers between -40 and +40 dB.";
INSTANTIATE_TEST_SUITE_P(
    Table, SaveValidation,
    ::testing::Values(
        InvalidCase{"HostName", [](SettingsWindow* w) { set(w->entry_udp_addr(), " localhost "); }, "Invalid address",
                    "'localhost' is not a valid IPv4 address.\nIt is a name, not an address: write four numbers joined by dots, "
                    "such as 127.0.0.1.\n\nUse 127.0.0.1 for local-only, or 0.0.0.0 for any."},
        InvalidCase{"PartAbove255", [](SettingsWindow* w) { set(w->entry_udp_addr(), "192.168.1.256"); },
                    "Invalid address",
                    "'192.168.1.256' is not a valid IPv4 address.\nThe number 256 is above 255.\n\nUse 127.0.0.1 for "
                    "local-only, or 0.0.0.0 for any."},
        // Read as octal by the C library (127.0.0.8), as decimal by a reader: refused.
        InvalidCase{"LeadingZero", [](SettingsWindow* w) { set(w->entry_udp_addr(), "127.0.0.010"); },
                    "Invalid address",
                    "'127.0.0.010' is not a valid IPv4 address.\nThe number 010 has a leading zero, which some programs "
                    "read as an octal number: write it without the zero.\n\nUse 127.0.0.1 for local-only, or 0.0.0.0 "
                    "for any."},
        InvalidCase{"Sign", [](SettingsWindow* w) { set(w->entry_udp_addr(), "+127.0.0.1"); }, "Invalid address",
                    "'+127.0.0.1' is not a valid IPv4 address.\nIt has a sign (+): write only digits and dots.\n\nUse "
                    "127.0.0.1 for local-only, or 0.0.0.0 for any."},
        // The address is checked first: a bad port behind it is not reported.
        InvalidCase{"AddressBeforePort",
                    [](SettingsWindow* w) {
                      set(w->entry_udp_addr(), "1.2.3");
                      set(w->entry_udp_port(), "1");
                    },
                    "Invalid address",
                    "'1.2.3' is not a valid IPv4 address.\nIt has 3 numbers: an IPv4 address has four numbers joined by "
                    "dots, such as 127.0.0.1.\n\nUse 127.0.0.1 for local-only, or 0.0.0.0 for any."},
        InvalidCase{"Port1023", [](SettingsWindow* w) { set(w->entry_udp_port(), "1023"); }, "Invalid port",
                    "Port must be a number between 1024 and 65535.\nDefault is 2237."},
        InvalidCase{"Port65536", [](SettingsWindow* w) { set(w->entry_udp_port(), "65536"); }, "Invalid port",
                    "Port must be a number between 1024 and 65535.\nDefault is 2237."},
        InvalidCase{"PortText", [](SettingsWindow* w) { set(w->entry_udp_port(), "22a7"); }, "Invalid port",
                    "Port must be a number between 1024 and 65535.\nDefault is 2237."},
        InvalidCase{"PowerZero", [](SettingsWindow* w) { set(w->entry_tx_power(), "0"); }, "Invalid TX Power",
                    "TX Power must be a number between 1 and 1500 watts."},
        InvalidCase{"PowerFraction", [](SettingsWindow* w) { set(w->entry_tx_power(), "3.5"); }, "Invalid TX Power",
                    "TX Power must be a number between 1 and 1500 watts."},
        InvalidCase{"Retries51", [](SettingsWindow* w) { set(w->entry_tx_retries(), "51"); }, "Invalid Retries",
                    "Max retries must be a number between 1 and 50."},
        InvalidCase{"RetryTimeEmpty", [](SettingsWindow* w) { set(w->entry_retry_time(), ""); }, "Invalid Retry Time",
                    "Retry time must be a number between 1 and 1440 minutes."},
        InvalidCase{"Threshold61", [](SettingsWindow* w) { set(w->entry_cq_threshold(), "61"); },
                    "Invalid CQ idle threshold",
                    "CQ idle threshold must be a number between 0 and 60 minutes.\n"
                    "Use 0 for activator mode (immediate), or 5+ for filler mode."},
        InvalidCase{"SnrText", [](SettingsWindow* w) { set(w->entry_min_snr(), "abc"); }, "Invalid SNR", kSnr},
        InvalidCase{"SnrRange",
                    [](SettingsWindow* w) {
                      set(w->entry_min_snr(), "5");
                      set(w->entry_max_snr(), "3");
                    },
                    "Invalid SNR range", "Minimum SNR must be less than Maximum SNR."},
        // The range is checked before the limits.
        InvalidCase{"RangeBeforeLimits",
                    [](SettingsWindow* w) {
                      set(w->entry_min_snr(), "50");
                      set(w->entry_max_snr(), "10");
                    },
                    "Invalid SNR range", "Minimum SNR must be less than Maximum SNR."},
        InvalidCase{"SnrBelowLimit", [](SettingsWindow* w) { set(w->entry_min_snr(), "-50"); }, "Invalid SNR", kSnr},
        InvalidCase{"DxccCountText",
                    [](SettingsWindow* w) {
                      w->set_mode_label(QString::fromUtf8("DXCC chase — only countries I need"));
                      set(w->entry_dxcc_count(), "abc");
                    },
                    "Invalid DXCC count", "Worked count must be a number between 1 and 100."}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

TEST_F(SettingsWindowTest, AcceptedEdgesOfTheTable) {
  QPointer<SettingsWindow> w = open();
  set(w->entry_udp_port(), " 2237 ");
  set(w->entry_udp_addr(), "0.0.0.0");
  set(w->entry_cq_threshold(), "0");
  set(w->entry_max_snr(), "+3");
  set(w->entry_min_snr(), "-40");
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(w);
  EXPECT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].title;
  EXPECT_EQ(settings::get_udp_address(), "0.0.0.0");
  EXPECT_EQ(settings::get_udp_port(), 2237);
  EXPECT_EQ(settings::get_cq_idle_threshold(), 0);
  EXPECT_EQ(commander::get_min_snr(reload_yaml()), -40);
  EXPECT_EQ(feed.front().second, "⚙ Save clicked, persisting…");
}

// ---------------------------------------------------------------- who to call

TEST_F(SettingsWindowTest, ModePanelsPromptsAndVerbs) {
  SettingsWindow* w = open();
  struct Row {
    const char* label;
    const char* prompt;
  };
  const std::vector<Row> rows = {
      {"Call anyone in range", "Corvath will call anyone whose signal is within the SNR range above."},
      {"Only call specific countries", "Only call stations from these countries (search by typing):"},
      {"Skip specific countries", "Skip stations from these countries (search by typing):"},
      {"Only call specific continents", "Only call stations from these continents:"},
      {"Skip specific continents", "Skip stations from these continents:"},
      {"DXCC chase — only countries I need",
       "Corvath will only call countries you haven't yet worked enough times.\nSet a higher number to keep calling for "
       "confirmation."},
      {"Only callsigns matching pattern", "Match callsigns matching this regex pattern:"},
      {"Skip callsigns matching pattern", "Skip callsigns matching this regex pattern:"},
      {"Only grids matching pattern", "Match grids matching this regex pattern:"},
      {"Skip grids matching pattern", "Skip grids matching this regex pattern:"},
      {"Only specific CQ zones", "Only call stations in these CQ zones (40 total — search by number or name):"},
      {"Skip specific CQ zones", "Skip stations in these CQ zones (40 total — search by number or name):"},
      {"Only specific ITU zones", "Only call stations in these ITU zones (90 total — search by number or name):"},
      {"Skip specific ITU zones", "Skip stations in these ITU zones (90 total — search by number or name):"},
      {"Only special events (custom tags)", "Only call stations whose CQ message contains any of these:"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(w->set_mode_label(QString::fromUtf8(r.label))) << r.label;
    auto* prompt = w->mode_panel()->findChild<QLabel*>("prompt");
    ASSERT_NE(prompt, nullptr) << r.label;
    EXPECT_EQ(text(prompt), r.prompt) << r.label;
  }
  w->set_mode_label("Call anyone in range");
  EXPECT_EQ(w->mode_panel()->findChildren<QWidget*>().size(), 1u) << "one explanatory line only";
  // A change of the drop-down by any way (here the keyboard) rebuilds the panel for it.
  w->var_mode()->setFocus();
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(w->var_mode(), &down);
  EXPECT_EQ(w->var_mode()->currentText().toStdString(), "Only call specific countries");
  EXPECT_NE(w->var_countries(), nullptr);
  // Picking another mode leaves the signal filter fields as they were.
  set(w->entry_min_snr(), "-10");
  w->set_mode_label("Only specific CQ zones");
  EXPECT_EQ(text(w->entry_min_snr()), "-10");
}

TEST_F(SettingsWindowTest, SearchableListFiltersCountsAndKeepsHiddenTicks) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - CQZone\nCQZone:\n  list:\n  - 1\n  - 14\n");
  SettingsWindow* w = open();
  SearchableCheckList* zones = w->var_cqzones();
  ASSERT_NE(zones, nullptr);
  EXPECT_EQ(zones->list()->count(), 40);
  EXPECT_EQ(zones->list()->height(), 200);
  EXPECT_EQ(text(zones->counter()), "2 selected");
  EXPECT_EQ(zones->list()->item(13)->text().toStdString(), "   14  —  Central European Zone");
  zones->search()->setText("europe");
  const auto shown = zones->shown_values();
  EXPECT_EQ(shown, (std::vector<QString>{"12", "13", "14", "15", "16", "20"})) << "zone names with Europe/European";
  for (int r = 0; r < 40; ++r) {
    const bool visible = !zones->list()->isRowHidden(r);
    EXPECT_EQ(visible, std::find(shown.begin(), shown.end(), QString::number(r + 1)) != shown.end()) << r + 1;
  }
  // Select all ticks only the shown rows; the counter counts the hidden tick of zone 1 too.
  zones->select_all_button()->click();
  EXPECT_TRUE(zones->is_ticked("1"));
  EXPECT_TRUE(zones->is_ticked("12"));
  EXPECT_FALSE(zones->is_ticked("2"));
  EXPECT_EQ(text(zones->counter()), QString("%1 selected").arg(shown.size() + 1).toStdString());
  // Clear all also clears the hidden rows.
  zones->clear_all_button()->click();
  EXPECT_TRUE(zones->ticked_values().empty());
  EXPECT_EQ(text(zones->counter()), "0 selected");
  // Blanks only show every row; a number matches every zone containing those digits.
  zones->search()->setText("   ");
  EXPECT_EQ(zones->shown_values().size(), 40u);
  zones->search()->setText("4");
  EXPECT_EQ(zones->shown_values(), (std::vector<QString>{"4", "14", "24", "34", "40"}));
  // Clicking a row ticks it and the counter follows.
  zones->set_ticked("24", true);
  EXPECT_EQ(text(zones->counter()), "1 selected");
}

TEST_F(SettingsWindowTest, EditsInOneModeAreDroppedWhenSwitchingAwayAndBack) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - Country\nCountry:\n  list:\n  - Japan\n");
  SettingsWindow* w = open();
  w->var_countries()->set_ticked("Germany", true);
  w->set_mode_label("Only call specific continents");
  w->set_mode_label("Only call specific countries");
  EXPECT_EQ(w->var_countries()->ticked_values(), std::vector<QString>{"Japan"});
}

TEST_F(SettingsWindowTest, PatternQuickPicksAndSpecialEventTags) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - Extra\nExtra:\n  list:\n  - POTA\n  - FF-[0-9]{4}\n  - YOTA\n");
  SettingsWindow* w = open();
  ASSERT_EQ(w->var_extra().size(), commander::EXTRA_KEYWORDS.size());
  EXPECT_TRUE(w->var_extra()[0]->isChecked());
  EXPECT_EQ(text(w->var_extra()[0]), "POTA — Parks On The Air");
  EXPECT_EQ(text(w->var_extra()[1]), "SOTA — Summits On The Air");
  // Each row reads differently: the operator can tell every tag from the others.
  std::set<std::string> shown;
  for (QCheckBox* b : w->var_extra()) shown.insert(text(b));
  EXPECT_EQ(shown.size(), w->var_extra().size());
  EXPECT_EQ(text(w->var_extra()[2]), "IOTA — Islands On The Air");
  for (std::size_t i = 1; i < w->var_extra().size(); ++i) EXPECT_FALSE(w->var_extra()[i]->isChecked()) << i;
  EXPECT_EQ(text(w->entry_extra_custom()), "FF-[0-9]{4}|YOTA");

  w->set_mode_label("Only callsigns matching pattern");
  const auto picks = w->quick_picks();
  ASSERT_EQ(picks.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"US only", "^[KNW][0-9]"},
      {"EU prefixes", "^(D[A-R]|E[A-H]|F|G|HA|HB|I|LA|LX|LY|OE|OH|OK|OM|ON|OZ|PA|S[5MP]|SM|UR|YL|YO|YU|Z3)"},
      {"Brazil (PY)", "^P[PRSTUVWXY]"},
      {"Portable /P", "/P$"},
      {"Maritime /MM", "/MM$"}};
  for (std::size_t i = 0; i < picks.size(); ++i) {
    EXPECT_EQ(text(picks[i]), expected[i].first);
    picks[i]->click();
    EXPECT_EQ(text(w->entry_cs_pattern()), expected[i].second);
  }
  w->set_mode_label("Skip grids matching pattern");
  ASSERT_EQ(w->quick_picks().size(), 5u);
  w->quick_picks()[4]->click();
  EXPECT_EQ(text(w->entry_grid_pattern()), "^(CM|CN|DM|DN|EL|EM|EN|FM|FN)");
}

TEST_F(SettingsWindowTest, BlockedListAddEnterAndRemove) {
  SettingsWindow* w = open();
  w->entry_call()->setText("w1abc ");
  {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(w->entry_call(), &press);
  }
  ASSERT_EQ(w->listbox()->count(), 1);
  EXPECT_EQ(w->listbox()->item(0)->text(), "W1ABC");
  EXPECT_TRUE(w->entry_call()->text().isEmpty());
  w->entry_call()->setText("W1ABC");
  w->btn_add()->click();
  EXPECT_EQ(w->listbox()->count(), 1);
  EXPECT_EQ(text(w->entry_call()), "W1ABC") << "a repeat stays in the entry";
  w->entry_call()->setText("   ");
  w->btn_add()->click();
  EXPECT_EQ(w->listbox()->count(), 1);
  w->entry_call()->setText("k2xyz");
  w->btn_add()->click();
  w->btn_remove()->click();  // nothing selected: nothing removed
  EXPECT_EQ(w->listbox()->count(), 2);
  w->listbox()->setCurrentRow(0);
  w->btn_remove()->click();
  ASSERT_EQ(w->listbox()->count(), 1);
  EXPECT_EQ(w->listbox()->item(0)->text(), "K2XYZ");
}

// ---------------------------------------------------------------- Save, read back from disk

TEST_F(SettingsWindowTest, CountriesSaveTicksHiddenBySearchKeepExtrasAndNonAsciiNames) {
  entities = commander::fallback_dxcc_entities();
  entities.push_back("Curaçao");
  entities.push_back("Réunion");
  write_yaml("ft8ctrl:\n  call_selector:\n  - Country\nCountry:\n  list:\n  - Japan\n  - Atlantis\n");
  QPointer<SettingsWindow> w = open();
  SearchableCheckList* c = w->var_countries();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(w->extra_country_entries(), std::vector<std::string>{"Atlantis"});
  c->search()->setText(QString::fromUtf8("CURAÇ"));
  ASSERT_EQ(c->shown_values().size(), 1u);
  c->select_all_button()->click();  // ticks Curaçao
  c->search()->setText(QString::fromUtf8("RÉUN"));
  ASSERT_EQ(c->shown_values(), std::vector<QString>{QString::fromUtf8("Réunion")});
  c->set_ticked(QString::fromUtf8("Réunion"), true);
  c->search()->setText("zzz");  // every tick hidden at Save
  EXPECT_EQ(text(c->counter()), "3 selected");
  w->btn_save()->click();
  pump();
  ASSERT_FALSE(w);
  const auto saved = commander::get_country_list(reload_yaml());
  std::vector<std::string> names;
  for (const auto& v : saved) names.push_back(v.as_text());
  EXPECT_EQ(names, (std::vector<std::string>{"Curaçao", "Japan", "Réunion", "Atlantis"}));
  EXPECT_NE(corvath::testing::read_file(yaml_path).find("Curaçao"), std::string::npos) << "written as UTF-8";
}

TEST_F(SettingsWindowTest, ContinentAndZoneValuesOutsideTheTablesAreDropped) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - Continent\nContinent:\n  list:\n  - EU\n  - XX\n  - AN\n"
             "CQZone:\n  list:\n  - 5\n  - 41\n  - 0\n");
  QPointer<SettingsWindow> w = open();
  w->btn_save()->click();
  pump();
  ASSERT_FALSE(w);
  std::vector<std::string> codes;
  for (const auto& v : commander::get_continent_list(reload_yaml())) codes.push_back(v.as_text());
  EXPECT_EQ(codes, (std::vector<std::string>{"EU", "AN"}));
  cfg = reload_yaml();
  w = open();
  w->set_mode_label("Only specific CQ zones");
  EXPECT_EQ(w->var_cqzones()->ticked_values(), std::vector<QString>{"5"});
  w->var_cqzones()->set_ticked("40", true);
  w->btn_save()->click();
  pump();
  std::vector<std::int64_t> zones;
  for (const auto& v : commander::get_cqzone_list(reload_yaml())) zones.push_back(v.as_int());
  EXPECT_EQ(zones, (std::vector<std::int64_t>{5, 40}));
}

TEST_F(SettingsWindowTest, SpecialEventsWithNothingTickedStoreTheDefaultPattern) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - Extra\nExtra:\n  list:\n  - SOTA\n");
  QPointer<SettingsWindow> w = open();
  for (QCheckBox* b : w->var_extra()) b->setChecked(false);
  w->entry_extra_custom()->setText("  ");
  w->btn_save()->click();
  pump();
  ASSERT_FALSE(w);
  EXPECT_EQ(commander::get_extra_pattern(reload_yaml(), ""), "POTA|SOTA|IOTA|QRP");
  // Ticks in table order, then the custom parts trimmed, empty parts dropped.
  cfg = reload_yaml();
  w = open();
  for (QCheckBox* b : w->var_extra()) b->setChecked(false);
  w->var_extra()[4]->setChecked(true);  // QRP
  w->var_extra()[0]->setChecked(true);  // POTA
  w->entry_extra_custom()->setText(" EVENT[0-9]+ || YOTA ");
  w->btn_save()->click();
  pump();
  EXPECT_EQ(commander::get_extra_pattern(reload_yaml(), ""), "POTA|QRP|EVENT[0-9]+|YOTA");
}

TEST_F(SettingsWindowTest, SwitchToTheSkipTwinKeepsTheListAndWritesFiltersToTheNewSelector) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - Country\nCountry:\n  min_snr: -18\n  list:\n  - Japan\n");
  QPointer<SettingsWindow> w = open();
  ASSERT_EQ(w->var_mode()->currentText().toStdString(), "Only call specific countries");
  w->set_mode_label("Skip specific countries");
  EXPECT_EQ(w->var_countries()->ticked_values(), std::vector<QString>{"Japan"});
  set(w->entry_max_snr(), "7");
  w->btn_save()->click();
  pump();
  ASSERT_FALSE(w);
  const YamlValue y = reload_yaml();
  EXPECT_EQ(get_active_selector(y).label, "Skip specific countries");
  EXPECT_TRUE(get_active_selector(y).reverse);
  EXPECT_EQ(commander::get_country_list(y).size(), 1u);
  EXPECT_EQ(commander::get_min_snr(y), -18);
  EXPECT_EQ(commander::get_max_snr(y), 7);
}

TEST_F(SettingsWindowTest, UnknownSelectorOpensAsAnyAndSaveReplacesIt) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - Bogus\n  - Country\n");
  QPointer<SettingsWindow> w = open();
  EXPECT_EQ(w->var_mode()->currentText().toStdString(), "Call anyone in range");
  w->btn_save()->click();
  pump();
  const YamlValue y = reload_yaml();
  const YamlValue* list = y.find("ft8ctrl")->find("call_selector");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->as_list().size(), 1u);
  EXPECT_EQ(list->as_list()[0].as_text(), "Any");
}

TEST_F(SettingsWindowTest, DxccCountInRangeIsStoredOutOfRangeIsRefused) {
  write_yaml("ft8ctrl:\n  call_selector:\n  - DXCC100\nDXCC100:\n  worked_count: 3\n");
  const std::string yaml_before = corvath::testing::read_file(yaml_path);
  QPointer<SettingsWindow> w = open();
  EXPECT_EQ(text(w->entry_dxcc_count()), "3");
  const std::pair<const char*, const char*> refused[] = {
      {"0", "Worked count must be a number between 1 and 100.\nWith 0 no country would ever be called; to call "
            "everyone, pick \"Call anyone in range\"."},
      {"150", "Worked count must be a number between 1 and 100."},
      {"-2", "Worked count must be a number between 1 and 100."},
  };
  for (const auto& [count, box_text] : refused) {
    SCOPED_TRACE(count);
    boxes.clear();
    set(w->entry_dxcc_count(), count);
    w->btn_save()->click();
    pump();
    ASSERT_TRUE(w) << "the window stays open";
    ASSERT_EQ(boxes.titles(), std::vector<std::string>{"Invalid DXCC count"});
    EXPECT_EQ(boxes.boxes()[0].text, box_text);
    EXPECT_EQ(corvath::testing::read_file(yaml_path), yaml_before);
  }
  for (const char* count : {"1", "100", " 12 "}) {
    w = open();
    set(w->entry_dxcc_count(), count);
    w->btn_save()->click();
    pump();
    EXPECT_FALSE(w);
    EXPECT_EQ(commander::get_dxcc_worked_count(reload_yaml()), std::stoi(count));
  }
}

TEST_F(SettingsWindowTest, EverythingShownIsWrittenToBothFilesAndHandedOverWithUdpChanged) {
  QPointer<SettingsWindow> w = open();
  set(w->entry_tx_power(), "100");
  set(w->entry_tx_retries(), " 9 ");
  set(w->entry_retry_time(), "15");
  set(w->entry_cq_threshold(), "5");
  w->var_follow_freq()->setChecked(true);
  w->var_lotw_only()->setChecked(true);
  w->entry_call()->setText("N0PE");
  w->btn_add()->click();
  const std::string comment = "Grüße 73 — 日本 ";
  w->entry_comment()->setText(QString::fromStdString(comment));
  w->var_auto_comment()->setChecked(true);
  w->var_qrz_enabled()->setChecked(true);
  set(w->entry_udp_port(), "2245");
  w->btn_save()->click();
  pump();
  ASSERT_FALSE(w);
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_TRUE(saves[0].second) << "the port changed";
  const YamlValue y = reload_yaml();
  EXPECT_EQ(saves[0].first, y) << "the callback gets exactly what was written";
  EXPECT_EQ(commander::get_tx_power(y), 100);
  EXPECT_EQ(commander::get_tx_retries(y), 9);
  EXPECT_EQ(commander::get_retry_time(y), 15);
  EXPECT_TRUE(commander::get_follow_frequency(y));
  EXPECT_TRUE(commander::get_lotw_only(y));
  EXPECT_EQ(commander::get_blacklist(y), std::vector<std::string>{"N0PE"});
  EXPECT_EQ(settings::get_cq_idle_threshold(), 5);
  EXPECT_EQ(settings::get_user_comment(), "Grüße 73 — 日本");
  EXPECT_TRUE(settings::get_auto_comment_enabled());
  EXPECT_TRUE(settings::get_qrz_submit_enabled());
  EXPECT_EQ(settings::get_udp_port(), 2245);
  // Reopened, the window shows the same again, byte for byte.
  w = open();
  EXPECT_EQ(text(w->entry_comment()), "Grüße 73 — 日本");
  // Saved as opened (also after Reset when the defaults are what is stored): no UDP change.
  w->btn_save()->click();
  pump();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_FALSE(saves[1].second);
  settings::set_udp_port(2237);
  w = open();
  w->btn_reset_udp()->click();
  w->btn_save()->click();
  pump();
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_FALSE(saves[2].second);
  w = open();
  set(w->entry_udp_addr(), "0.0.0.0");
  w->btn_save()->click();
  pump();
  ASSERT_EQ(saves.size(), 4u);
  EXPECT_TRUE(saves[3].second) << "the address changed";
}

TEST_F(SettingsWindowTest, YamlWrittenBySaveReadsTheSameInPyYaml) {
  if (std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "PyYAML missing";
  entities = {"Curaçao", "Réunion", "Japan"};
  write_yaml("ft8ctrl:\n  call_selector:\n  - Country\nCountry:\n  list:\n  - Japan\n");
  QPointer<SettingsWindow> w = open();
  w->var_countries()->set_ticked(QString::fromUtf8("Curaçao"), true);
  w->var_countries()->set_ticked(QString::fromUtf8("Réunion"), true);
  w->entry_call()->setText(QString::fromUtf8("yes"));  // a word YAML 1.1 reads as true unless quoted
  w->btn_add()->click();
  w->btn_save()->click();
  pump();
  ASSERT_FALSE(w);
  // PyYAML reads the file and prints the data as JSON; our reader must agree.
  corvath::testing::TempDir dir;
  const fs::path out = dir.path() / "out.json";
  const std::string cmd = "/usr/bin/python3 -c \"import json,sys,yaml; d=yaml.safe_load(open(sys.argv[1],encoding='utf-8'));"
                          " json.dump([d['Country']['list'], d['BlackList']], open(sys.argv[2],'w',encoding='utf-8'))\" '" +
                          yaml_path.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto j = nlohmann::json::parse(corvath::testing::read_file(out));
  EXPECT_EQ(j[0], nlohmann::json({"Curaçao", "Japan", "Réunion"}));
  EXPECT_EQ(j[1], nlohmann::json({"YES", "XX0XXX", "YY0YYY"}));
  EXPECT_EQ(commander::get_blacklist(reload_yaml()), std::vector<std::string>{"YES"});
}

TEST_F(SettingsWindowTest, AFailedWriteChangesNeitherFileAndKeepsTheWindowOpen) {
  // The operator's file carries a long note of its own, so the YAML is far larger than the
  // settings file: a file size limit between the two lets every settings write through and
  // refuses the YAML half-way.
  write_yaml(std::string(BASE_YAML) + "Notes:\n  text: " + std::string(8192, 'n') + "\n");
  settings::set_user_comment("old");
  settings::set_cq_idle_threshold(3);
  const std::string settings_before = corvath::testing::read_file(settings::settings_path());
  const std::string yaml_before = corvath::testing::read_file(yaml_path);
  QPointer<SettingsWindow> w = open();
  set(w->entry_comment(), "new comment");
  set(w->entry_cq_threshold(), "9");
  set(w->entry_tx_power(), "77");
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  w->btn_save()->click();
  pump();
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(w);
  ASSERT_EQ(boxes.titles(), std::vector<std::string>{"Error"});
  EXPECT_EQ(boxes.boxes()[0].text.rfind(
                "Failed to save settings.\nCheck that you have write access to the Corvath config files.\n\ncannot "
                "write " + yaml_path.string(), 0),
            0u)
      << boxes.boxes()[0].text;
  EXPECT_TRUE(saves.empty());
  EXPECT_EQ(corvath::testing::read_file(yaml_path), yaml_before);
  EXPECT_EQ(corvath::testing::read_file(settings::settings_path()), settings_before);
  EXPECT_EQ(settings::get_user_comment(), "old");
  EXPECT_EQ(settings::get_cq_idle_threshold(), 3);
  // Once the file can be written again, the same Save goes through.
  boxes.clear();
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(w);
  EXPECT_EQ(commander::get_tx_power(reload_yaml()), 77);
  EXPECT_EQ(settings::get_user_comment(), "new comment");
}

TEST_F(SettingsWindowTest, AFailureInsideSaveClosesTheWindowWithAFeedLineAndABox) {
  auto* w0 = new SettingsWindow(owner.get(), host(), [](const YamlValue&, bool) {
    throw std::runtime_error("the main window refused");
  });
  QPointer<SettingsWindow> w = w0;
  pump();
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(w);
  ASSERT_EQ(boxes.titles(), std::vector<std::string>{"Save error"});
  EXPECT_EQ(boxes.boxes()[0].text,
            "Saving settings raised an unexpected error:\n\nstd::runtime_error: the main window refused\n\nDetails:\n"
            "std::runtime_error: the main window refused");
  EXPECT_TRUE(feed_has("❌ Settings save raised std::runtime_error: the main window refused"));
}

}  // namespace
}  // namespace corvath::ui::testing

namespace corvath::ui::testing {
namespace {

// ---------------------------------------------------------------- forwarding targets

class ForwardListTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    ASSERT_TRUE(settings::set_udp_port(2237));
  }
  void add(SettingsWindow* w, const char* target) {
    w->entry_udp_forward()->setText(QString::fromUtf8(target));
    w->btn_add_forward()->click();
  }
  std::vector<std::string> shown(SettingsWindow* w) {
    std::vector<std::string> out;
    for (int i = 0; i < w->list_udp_forward()->count(); ++i) out.push_back(w->list_udp_forward()->item(i)->text().toStdString());
    return out;
  }
};

TEST_F(ForwardListTest, AddChecksEachEntryAndSaysWhatIsWrong) {
  SettingsWindow* w = open();
  struct Row {
    const char* typed;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {" 127.0.0.1:2240 ", true}, {"192.168.1.20:2333", true}, {"gridtracker.local:2240", false},
      {"127.0.0.1", false},       {"127.0.0.1:0", false},      {"127.0.0.1:70000", false},
      {"127.0.0.1:2237", false},  // this program's own listening port
      {"127.0.0.1:2238", false},  // FT8Commander's
      {"0.0.0.0:2240", false},    {"239.255.0.1:2240", false},
  };
  for (const auto& r : rows) {
    boxes.clear();
    const std::size_t before = shown(w).size();
    add(w, r.typed);
    if (r.accepted) {
      EXPECT_TRUE(boxes.boxes().empty()) << r.typed;
      EXPECT_EQ(shown(w).size(), before + 1) << r.typed;
      EXPECT_TRUE(w->entry_udp_forward()->text().isEmpty());
    } else {
      ASSERT_EQ(boxes.boxes().size(), 1u) << r.typed;
      EXPECT_EQ(boxes.boxes()[0].title, "Invalid forwarding target");
      EXPECT_EQ(boxes.boxes()[0].text,
                settings::check_udp_forward_entry(r.typed, "127.0.0.1", 2237, 2238).error) << r.typed;
      EXPECT_EQ(shown(w).size(), before) << r.typed;
      EXPECT_EQ(text(w->entry_udp_forward()), r.typed) << "the entry keeps what was typed";
    }
  }
  EXPECT_EQ(shown(w), (std::vector<std::string>{"127.0.0.1:2240", "192.168.1.20:2333"}));
  // A repeat adds nothing; Enter adds; Remove takes the selected row.
  boxes.clear();
  add(w, "127.0.0.1:2240");
  EXPECT_EQ(shown(w).size(), 2u);
  w->entry_udp_forward()->setText("127.0.0.1:2241");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(w->entry_udp_forward(), &enter);
  EXPECT_EQ(shown(w).size(), 3u);
  w->list_udp_forward()->setCurrentRow(0);
  w->btn_remove_forward()->click();
  EXPECT_EQ(shown(w), (std::vector<std::string>{"192.168.1.20:2333", "127.0.0.1:2241"}));
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(ForwardListTest, SaveStoresTheListWithUdpChangedAndRechecksItAgainstTheNewPort) {
  QPointer<SettingsWindow> w = open();
  add(w, "127.0.0.1:2240");
  add(w, "127.0.0.1:2250");
  w->btn_save()->click();
  pump();
  ASSERT_FALSE(w);
  EXPECT_EQ(settings::get_udp_forward(), (std::vector<std::string>{"127.0.0.1:2240", "127.0.0.1:2250"}));
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_TRUE(saves[0].second) << "the list changed";
  // Opened again: the list as stored; saved unchanged: no UDP change.
  w = open();
  EXPECT_EQ(shown(w), (std::vector<std::string>{"127.0.0.1:2240", "127.0.0.1:2250"}));
  w->btn_save()->click();
  pump();
  ASSERT_EQ(saves.size(), 2u);
  EXPECT_FALSE(saves[1].second);
  // The listening port moved onto a target: Save says so and changes nothing.
  w = open();
  w->entry_udp_port()->setText("2250");
  const std::string before = corvath::testing::read_file(settings::settings_path());
  w->btn_save()->click();
  pump();
  ASSERT_TRUE(w);
  ASSERT_EQ(boxes.titles(), std::vector<std::string>{"Invalid forwarding target"});
  EXPECT_EQ(boxes.boxes()[0].text, settings::check_udp_forward_entry("127.0.0.1:2250", "127.0.0.1", 2250, 2238).error);
  EXPECT_EQ(corvath::testing::read_file(settings::settings_path()), before);
  // Removing every target stores an empty list.
  w->entry_udp_port()->setText("2237");
  while (w->list_udp_forward()->count() > 0) {
    w->list_udp_forward()->setCurrentRow(0);
    w->btn_remove_forward()->click();
  }
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(w);
  EXPECT_TRUE(settings::get_udp_forward().empty());
  EXPECT_TRUE(saves.back().second);
}

TEST_F(ForwardListTest, AHostileStoredValueShowsOnlyTheValidTargets) {
  settings::Settings s = settings::load_corvath_settings();
  s[settings::UDP_FORWARD_KEY] = {"127.0.0.1:2240", "evil.example:1", 42, std::string(5000, 'x'), "127.0.0.1:2240"};
  ASSERT_TRUE(settings::save_corvath_settings(s));
  SettingsWindow* w = open();
  EXPECT_EQ(shown(w), std::vector<std::string>{"127.0.0.1:2240"});
  auto* why = w->body()->findChild<QLabel*>("udp_forward_problem");
  ASSERT_NE(why, nullptr) << "the window says that stored targets were left out";
  EXPECT_NE(text(why).find("left out"), std::string::npos) << text(why);
}

// A stored target that is this program itself (on its listening port) would loop: the window
// does not show it and says why, in the words the feed uses at START.
TEST_F(ForwardListTest, AStoredTargetThatWouldLoopIsLeftOutAndTheWindowSaysWhy) {
  ASSERT_TRUE(settings::set_udp_address("0.0.0.0"));
  settings::Settings s = settings::load_corvath_settings();
  s[settings::UDP_FORWARD_KEY] = {"127.0.0.2:2237", "127.0.0.1:2240"};
  ASSERT_TRUE(settings::save_corvath_settings(s));
  SettingsWindow* w = open();
  EXPECT_EQ(shown(w), std::vector<std::string>{"127.0.0.1:2240"});
  auto* why = w->body()->findChild<QLabel*>("udp_forward_problem");
  ASSERT_NE(why, nullptr);
  EXPECT_TRUE(why->isVisibleTo(w));
  EXPECT_NE(text(why).find("127.0.0.2:2237 is where this program itself listens"), std::string::npos) << text(why);
  // Without such an entry there is nothing to say.
  w->close();
  pump();
  ASSERT_TRUE(settings::set_udp_forward({"127.0.0.1:2240"}));
  SettingsWindow* again = open();
  EXPECT_EQ(again->body()->findChild<QLabel*>("udp_forward_problem"), nullptr);
}

}  // namespace
}  // namespace corvath::ui::testing
