// The main window as the operator sees it: layout texts and colours, the feed, the presence
// indicator, the operator label, the two banners and the start-up checks.

#include <QCheckBox>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextFragment>
#include <QVBoxLayout>

#include <thread>

#include "app_fixture.hpp"
#include "fake_desktop.hpp"
#include "services_standin.hpp"
#include "ui/help_window.hpp"
#include "ui/settings/settings_window.hpp"

namespace corvath::app::testing {
namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { qt_app(); }
  std::unique_ptr<ui::MainWindow> make(ui::MainWindowOptions o) {
    auto app = std::make_unique<ui::MainWindow>(std::move(o));
    pump();
    return app;
  }
  Recorder rec;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

TEST_F(MainWindowTest, FirstLaunchLayoutTextsAndColours) {
  Station station;
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));

  EXPECT_EQ(app->windowTitle().toStdString(), "🤖 Corvath Lumora by Farnsby");
  EXPECT_EQ(app->width(), 880);
  EXPECT_EQ(app->height(), 700);
  auto* name = app->findChild<QLabel*>("app_name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(text(name), "Corvath Lumora");
  EXPECT_EQ(fg(name), ACCENT);
  EXPECT_EQ(name->font().pointSize(), 22);
  EXPECT_TRUE(name->font().bold());
  EXPECT_EQ(text(app->findChild<QLabel*>("app_subtitle")), "  by Farnsby  v1.0.77");

  // The font is Consolas where installed; here its fallback must be a fixed-pitch face.
  EXPECT_EQ(name->font().families().value(0).toStdString(), "Consolas");
  EXPECT_TRUE(QFontInfo(app->feed()->font()).fixedPitch());

  EXPECT_EQ(text(app->lbl_engine()), "WSJT-X: not detected");
  EXPECT_EQ(fg(app->lbl_engine()), RED);
  EXPECT_EQ(app->engine_dot()->property("color").toString().toStdString(), RED);
  EXPECT_EQ(text(app->btn_settings()), " ⚙ ");
  EXPECT_EQ(text(app->btn_help()), " ? ");

  EXPECT_TRUE(app->chk_autoclicker()->isChecked());
  EXPECT_EQ(app->chk_autoclicker()->text().toStdString(), "Auto-click Log QSO popup");
  EXPECT_EQ(text(app->lbl_operator()), "Operator: (waiting for WSJT-X)");
  EXPECT_EQ(fg(app->lbl_operator()), MUTED);
  EXPECT_EQ(text(app->lbl_status()), "⏸  Stopped — click Start to begin");
  EXPECT_EQ(text(app->lbl_contacts()), "QSOs: 0");
  EXPECT_EQ(fg(app->lbl_contacts()), GREEN);

  EXPECT_EQ(text(app->btn_start()), "▶  START");
  EXPECT_EQ(bg(app->btn_start()), GREEN);
  EXPECT_EQ(app->btn_start()->property("hover_bg").toString().toStdString(), "#16a34a");
  EXPECT_EQ(app->btn_start()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(text(app->btn_cq()), "📢  CQ when idle: OFF");
  EXPECT_EQ(bg(app->btn_cq()), PANEL);
  EXPECT_EQ(fg(app->btn_cq()), MUTED);
  EXPECT_EQ(text(app->btn_clear()), "Clear");
  EXPECT_TRUE(app->feed()->isReadOnly());
  EXPECT_TRUE(app->update_banner()->isHidden());
}

TEST_F(MainWindowTest, KnownCallsignShowsOperatorInAccent) {
  Station station;
  const auto paths = station.paths();
  fs::create_directories(paths.FT8_COMMANDER_DIR);
  corvath::testing::write_file(paths.FT8_CONFIG,
                               "ft8ctrl:\n  my_call: K1ABC\n  my_grid: FN42\n  wsjt_port: 2238\n  tx_power: 30\n"
                               "  tx_retries: 5\n");
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  EXPECT_EQ(app->my_call(), "K1ABC");
  EXPECT_EQ(text(app->lbl_operator()), "Operator: K1ABC");
  EXPECT_EQ(fg(app->lbl_operator()), ACCENT);
}

TEST_F(MainWindowTest, StartupNormalisesTheConfigurationOnlyWhenItChanges) {
  Station station;
  const auto paths = station.paths();
  fs::create_directories(paths.FT8_COMMANDER_DIR);
  // A hand-written file without tx_power: saved once with it added, and not again.
  corvath::testing::write_file(paths.FT8_CONFIG, "# my notes\nft8ctrl:\n  my_call: K1ABC\n  wsjt_port: 2238\n");
  make(test_options(rec, corvath::standins::refused_base_url(), clock)).reset();
  const std::string first = corvath::testing::read_file(paths.FT8_CONFIG);
  EXPECT_NE(first.find("tx_power: 30"), std::string::npos) << first;
  EXPECT_EQ(first.find("# my notes"), std::string::npos);
  const auto stamp = fs::last_write_time(paths.FT8_CONFIG);
  make(test_options(rec, corvath::standins::refused_base_url(), clock)).reset();
  EXPECT_EQ(corvath::testing::read_file(paths.FT8_CONFIG), first);
  EXPECT_EQ(fs::last_write_time(paths.FT8_CONFIG), stamp);
}

TEST_F(MainWindowTest, HelpButtonOpensHelpWindowsAndSettingsButtonTheModalSettingsWindow) {
  Station station;
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  app->btn_settings()->click();
  pump();
  const auto settings = app->findChildren<ui::SettingsWindow*>();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_TRUE(settings.front()->isVisible());
  EXPECT_EQ(settings.front()->windowModality(), Qt::ApplicationModal);
  EXPECT_TRUE(rec.boxes().empty());
  settings.front()->close();
  pump();
  app->btn_help()->click();
  app->btn_help()->click();
  EXPECT_EQ(app->findChildren<ui::HelpWindow*>().size(), 2u);
}

TEST_F(MainWindowTest, WithoutWin32TheSetupCheckShowsTheRedBannerAndNoReadySummary) {
  Station station;
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desktop::none_backend();
  auto app = make(std::move(o));
  ASSERT_FALSE(app->banner()->isHidden());
  const std::string msg = text(app->banner_label());
  EXPECT_EQ(msg.rfind("⚠ Setup issues:\n  • ", 0), 0u) << msg;
  EXPECT_NE(msg.find("Win32"), std::string::npos);
  EXPECT_EQ(msg.find("Bundled Python missing"), std::string::npos);
  EXPECT_EQ(bg(app->banner()->findChild<QFrame*>("message_banner_frame")), RED);
  EXPECT_FALSE(rec.has_prefix("✅ Corvath Lumora v"));
}

TEST_F(MainWindowTest, SetupIssuesListMissingInterpreterAndScriptInOrder) {
  Station station(script_printing({}), /*with_python=*/false);
  // Provisioning copies the script; remove the working copy's to make both issues show.
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  auto app = make(std::move(o));
  const auto paths = station.paths();
  fs::remove(paths.FT8_SCRIPT);
  app->check_setup();
  const std::string msg = text(app->banner_label());
  const std::string expect_start = "⚠ Setup issues:\n  • Bundled Python missing: " + paths.BUNDLED_PYTHON.string() +
                                   "\n  • FT8 engine missing: " + paths.FT8_SCRIPT.string() +
#ifdef _WIN32
                                   "\n";  // Windows has window access: no third issue
#else
                                   "\n  • ";
#endif
  EXPECT_EQ(msg.rfind(expect_start, 0), 0u) << msg;
}

TEST_F(MainWindowTest, MissingBundleGivesTheRedFirstRunBanner) {
  Station station(script_printing({}), true, /*with_bundle=*/false);
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  ASSERT_FALSE(app->banner()->isHidden());
  EXPECT_EQ(text(app->banner_label()), "⚠ First-run setup issues:\n  • Bundled FT8Commander not found at " +
                                           (station.install_dir() / "bundle" / "FT8Commander").string() + "\n");
  EXPECT_EQ(bg(app->banner()->findChild<QFrame*>("message_banner_frame")), RED);
  EXPECT_FALSE(rec.has_prefix("✅ Corvath Lumora v"));
}

TEST_F(MainWindowTest, ReadySummaryWithWindowAccess) {
  Station station;
  auto desk = desktop::fake::FakeDesktop::create(clock);
  for (bool uia : {true, false}) {
    rec.clear();
    auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
    o.desktop = desk->backend(true, uia);
    auto app = make(std::move(o));
    EXPECT_TRUE(app->banner()->isHidden());
    std::vector<std::string> got;
    for (const auto& l : rec.lines()) {
      EXPECT_EQ(l.tag, "status");
      got.push_back(l.message);
    }
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "─";
    const std::vector<std::string> want = {
        "✅ Corvath Lumora v1.0.77 ready",
        "✅ Bundled Python: Loaded",
        "✅ FT8 engine: Loaded",
        "ℹ FT8 engine installed: not recorded in this installation",
        uia ? "✅ UI Automation: available (popup auto-close via UIA)"
            : "✅ UI Automation: NOT AVAILABLE — falling back to Win32 clicks",
        "ℹ Callsign will be detected from WSJT-X",
        rule,
        "Ready — click ▶ Start to begin"};
    EXPECT_EQ(got, want);
  }
}

// The ready summary names the FT8Commander the build put into the installation (the stand-in
// or a packager's checkout), from the template's engine_origin.txt.
TEST_F(MainWindowTest, ReadySummaryNamesTheInstalledEngine) {
  Station station;
  corvath::testing::write_file(station.install_dir() / "bundle" / "FT8Commander" / "engine_origin.txt",
                               "FT8Commander 35a27e7 (ft8ctrl.py of /src/FT8Commander)\r\nsecond line\r\n");
  auto desk = desktop::fake::FakeDesktop::create(clock);
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = desk->backend(true, true);
  auto app = make(std::move(o));
  const std::string want = "ℹ FT8 engine installed: FT8Commander 35a27e7 (ft8ctrl.py of /src/FT8Commander)";
  EXPECT_TRUE(rec.has(want));
  EXPECT_EQ(rec.tag_of(want), "status");
  // Right after the engine's own line, before the UI Automation line.
  EXPECT_EQ(rec.index_of(want), rec.index_of("✅ FT8 engine: Loaded") + 1);
}

// Where the platform has UI Automation but no client could be made, the ready summary says why,
// with the failing call's HRESULT, so a support request carries it.
TEST_F(MainWindowTest, ReadySummaryNamesWhyUiAutomationIsMissing) {
  Station station;
  auto desk = desktop::fake::FakeDesktop::create(clock);
  auto backend = std::make_shared<desktop::DesktopBackend>(*desk->backend(true, false));
  backend->uia_error = "CoCreateInstance(CUIAutomation) failed (HRESULT 0x80040154)";
  auto o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.desktop = backend;
  auto app = make(std::move(o));
  EXPECT_EQ(rec.count("✅ UI Automation: NOT AVAILABLE — falling back to Win32 clicks "
                      "(CoCreateInstance(CUIAutomation) failed (HRESULT 0x80040154))"),
            1);
}

TEST_F(MainWindowTest, FeedTagsColoursTimeStampsAndClear) {
  Station station;
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  app->clear_feed();
  clock->advance(std::chrono::hours{13} + std::chrono::minutes{4} + std::chrono::seconds{5});
  struct Case {
    const char* tag;
    const char* color;
  };
  const Case cases[] = {{"calling", "#7ec8f7"}, {"logged", "#22c55e"}, {"farnsby", "#4ade80"},
                        {"qrz", "#c084fc"},     {"autoclicker", "#f59e0b"}, {"error", "#ef4444"},
                        {"warning", "#f59e0b"}, {"status", "#7a9ab5"},  {"raw", "#475569"},
                        {"cq", "#e0f0ff"},      {"no-such-tag", "#e0f0ff"}};
  for (const auto& c : cases) app->log_message(c.tag, std::string("message for ") + c.tag);
  pump_until([&] { return rec.lines().size() == std::size(cases); });

  auto lines = feed_lines(app->feed());
  ASSERT_EQ(lines.size(), std::size(cases));
  QTextBlock block = app->feed()->document()->begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(block.text().toStdString(), std::string("13:04:05  message for ") + c.tag);
    // First fragment: the time stamp in MUTED; then the message in its tag's colour.
    auto it = block.begin();
    ASSERT_FALSE(it.atEnd());
    EXPECT_EQ(it.fragment().text().toStdString(), "13:04:05  ");
    EXPECT_EQ(it.fragment().charFormat().foreground().color().name().toStdString(), "#7a9ab5");
    ++it;
    ASSERT_FALSE(it.atEnd());
    EXPECT_EQ(it.fragment().charFormat().foreground().color().name().toStdString(), c.color);
    block = block.next();
  }

  // A message with line breaks is appended unchanged; only its first line has a time stamp.
  app->log_message("status", "first\nsecond\nthird");
  pump_until([&] { return rec.lines().size() == std::size(cases) + 1; });
  lines = feed_lines(app->feed());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "13:04:05  first");
  EXPECT_EQ(lines[lines.size() - 2], "second");
  EXPECT_EQ(lines[lines.size() - 1], "third");

  // The end of the feed is always shown.
  auto* bar = app->feed()->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());

  // Clear empties the feed and nothing else.
  app->lbl_status()->setText("📡  Calling K1ABC");
  app->clear_feed();
  EXPECT_TRUE(feed_lines(app->feed()).empty());
  EXPECT_EQ(text(app->lbl_contacts()), "QSOs: 0");
  EXPECT_EQ(text(app->lbl_status()), "📡  Calling K1ABC");
}

TEST(FeedDisplayText, EachLongLineIsCutAndTheRestKept) {
  const std::size_t max = FEED_LINE_MAX_CHARS;
  const std::string full(max, 'x');
  std::string e_acute;
  for (std::size_t i = 0; i < max + 1000; ++i) e_acute += "é";
  struct Case {
    const char* name;
    std::string msg;
    std::string shown;
  };
  const Case cases[] = {
      {"short", "📡 Calling: K1ABC", "📡 Calling: K1ABC"},
      {"at the limit", full, full},
      {"one over", full + "y", full + " … (+1 characters)"},
      {"counted in characters", e_acute, e_acute.substr(0, 2 * max) + " … (+1000 characters)"},
      {"each line on its own", "head\n" + full + "zz\ntail", "head\n" + full + " … (+2 characters)\ntail"},
      {"empty lines kept", "\n\n", "\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(feed_display_text(c.msg), c.shown) << c.name;
}

// A line of a million characters reaches the feed cut, as the observer sees it too, and the
// feed goes on as before.
TEST_F(MainWindowTest, MillionCharacterLineIsShownCut) {
  Station station;
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  app->clear_feed();
  const std::size_t before = rec.lines().size();
  app->log_message("raw", std::string(1'000'000, 'Q'));
  app->log_message("status", "after");
  pump_until([&] { return rec.lines().size() == before + 2; });
  const std::string shown = std::string(FEED_LINE_MAX_CHARS, 'Q') + " … (+996000 characters)";
  EXPECT_EQ(rec.lines()[before].message, shown);
  const auto lines = feed_lines(app->feed());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(10), shown);  // after "HH:MM:SS  "
  EXPECT_EQ(lines[1].substr(10), "after");
}

TEST_F(MainWindowTest, FeedLinesFromManyThreadsKeepEachThreadsOrder) {
  Station station;
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  rec.clear();
  app->clear_feed();
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  auto sink = app->event_sink();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([sink, t] {
      for (int i = 0; i < kEach; ++i) sink("raw", std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(pump_until([&] { return rec.lines().size() == kThreads * kEach; }));
  std::vector<int> next(kThreads, 0);
  for (const auto& l : rec.lines()) {
    const int t = std::stoi(l.message.substr(0, 1));
    EXPECT_EQ(l.message, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
  EXPECT_EQ(feed_lines(app->feed()).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(MainWindowTest, FeedKeepsOnlyTheMostRecentLines) {
  Station station;
  {
    auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
    EXPECT_EQ(app->feed()->maximumBlockCount(), FEED_MAX_LINES + 1);
    EXPECT_EQ(FEED_MAX_LINES, 50'000);
  }
  ui::MainWindowOptions o = test_options(rec, corvath::standins::refused_base_url(), clock);
  o.feed_max_lines = 100;
  auto app = make(std::move(o));
  app->clear_feed();
  rec.clear();
  // A flood from a background thread, in one batch and one line at a time.
  std::thread flood([sink = app->event_sink()] {
    for (int i = 0; i < 200; ++i) sink("raw", "line " + std::to_string(i));
  });
  flood.join();
  ASSERT_TRUE(pump_until([&] { return rec.lines().size() == 200; }));
  for (int i = 200; i < 250; ++i) {
    app->log_message("raw", "line " + std::to_string(i));
    pump();
  }
  app->log_message("status", "two\nlines");
  ASSERT_TRUE(pump_until([&] { return rec.lines().size() == 251; }));
  const auto lines = feed_lines(app->feed());
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front().substr(10), "line 152");  // after "HH:MM:SS  "
  EXPECT_EQ(lines[97].substr(10), "line 249");
  EXPECT_EQ(lines[98].substr(10), "two");
  EXPECT_EQ(lines[99], "lines");
}

TEST_F(MainWindowTest, PresenceIndicatorFollowsTheMonitor) {
  Station station;
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  std::thread([&] { app->on_wsjtx_status(true, "JTDX"); }).join();
  pump_until([&] { return text(app->lbl_engine()) != "WSJT-X: not detected"; });
  EXPECT_EQ(text(app->lbl_engine()), "JTDX: connected");
  EXPECT_EQ(fg(app->lbl_engine()), GREEN);
  EXPECT_EQ(app->engine_dot()->property("color").toString().toStdString(), GREEN);
  EXPECT_EQ(app->engine_name(), "JTDX");

  std::thread([&] { app->on_wsjtx_status(false, "WSJT-X"); }).join();
  pump_until([&] { return text(app->lbl_engine()) != "JTDX: connected"; });
  EXPECT_EQ(text(app->lbl_engine()), "WSJT-X: not detected");
  EXPECT_EQ(fg(app->lbl_engine()), RED);
  EXPECT_EQ(app->engine_dot()->property("color").toString().toStdString(), RED);
}

TEST_F(MainWindowTest, BannersStackBelowTheButtonRowInTheOrderShown) {
  Station station;
  auto app = make(test_options(rec, corvath::standins::refused_base_url(), clock));
  app->hide_banner();
  EXPECT_TRUE(app->visible_banners().empty());

  app->show_banner("first", YELLOW, true);
  app->show_update_banner("1.0.78", "https://example.org/", "");
  pump_until([&] { return app->visible_banners().size() == 2; });
  auto order = app->visible_banners();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], app->banner());
  EXPECT_EQ(order[1], app->update_banner());
  EXPECT_FALSE(app->btn_retry()->isHidden());
  // Both sit below the button row: they are the last two rows of the window.
  auto* layout = static_cast<QVBoxLayout*>(app->layout());
  EXPECT_EQ(layout->itemAt(layout->count() - 1)->widget(), app->update_banner());
  EXPECT_TRUE(layout->itemAt(layout->count() - 3)->widget()->isAncestorOf(app->btn_start()));

  // Hidden and shown again, the message banner is now the lower one; its text is replaced.
  app->hide_banner();
  app->show_banner("second", RED, false);
  order = app->visible_banners();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], app->update_banner());
  EXPECT_EQ(order[1], app->banner());
  EXPECT_EQ(text(app->banner_label()), "second");
  EXPECT_TRUE(app->btn_retry()->isHidden());
  EXPECT_EQ(fg(app->banner_label()), "#1a1a1a");
}

}  // namespace
}  // namespace corvath::app::testing
