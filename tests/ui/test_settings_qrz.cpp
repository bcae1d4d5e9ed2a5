// The QRZ Logbook key row against the services stand-in over loopback HTTP: the two forms of the
// row, the test on a background thread and what its answer stores, revoking, the status line,
// and answers that arrive after the window has gone.

#include "support/qt_environment.hpp"

#include "platform/clock.hpp"
#include "reporting/qrz_submitter.hpp"
#include "reporting/service_endpoints.hpp"
#include "services_standin.hpp"
#include "settings_fixture.hpp"

namespace corvath::ui::testing {
namespace {

using standins::Fault;
using standins::Service;

constexpr const char* GOOD_KEY = "AB12-CD34-EF56-7890";

class QrzRowTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    ASSERT_GT(services.start(0), 0);
    services.set_qrz_key(GOOD_KEY);
    services.set_qrz_owner("K1ABC", "Main log");
    reporting::QrzApi api;
    api.endpoint = reporting::ServiceEndpoints::all_at(services.base_url()).qrz_logbook_url;
    submitter = std::make_shared<reporting::QRZSubmitter>(
        [](std::string_view, std::string_view) {}, api, reporting::QRZSubmitter::SettingsSource::app_settings(),
        platform::system_clock(), lad.path() / "qrz_pending.json");
  }
  void TearDown() override {
    services.release_slow();
    SettingsFixture::TearDown();
  }
  SettingsHost qrz_host() {
    SettingsHost h = host();
    h.qrz_submitter = submitter;
    return h;
  }
  SettingsWindow* open_qrz() { return open(qrz_host()); }
  // A window whose key test has reached a QRZ that holds its answer back; null if it never got there.
  SettingsWindow* start_test_on_a_slow_qrz() {
    services.set_slow_delay(std::chrono::seconds{60});
    services.set_fault(Service::qrz, Fault::slow);
    SettingsWindow* w = open_qrz();
    w->entry_qrz_key()->setText(GOOD_KEY);
    w->btn_qrz_test()->click();
    return services.wait_for(Service::qrz, 1) ? w : nullptr;
  }
  std::string status_color(SettingsWindow* w) { return w->lbl_qrz_status()->property("fg").toString().toStdString(); }

  standins::ServicesStandin services;
  std::shared_ptr<reporting::QRZSubmitter> submitter;
};

TEST(QrzStatusLine, TableOfKeyCacheAndSwitch) {
  struct Row {
    bool key;
    std::optional<std::string> cache;
    bool on;
    std::string text;
    std::string color;
  };
  const std::vector<Row> rows = {
      {true, "K1ABC", true, "✓ Connected to QRZ logbook for K1ABC — submitting every QSO", palette::GREEN},
      {true, "K1ABC", false, "✓ Connected to QRZ logbook for K1ABC — submissions paused (toggle on to enable)",
       palette::AMBER},
      {true, "", false, "✓ Connected to QRZ logbook for ? — submissions paused (toggle on to enable)", palette::AMBER},
      {true, std::nullopt, true, "✓ QRZ API key saved, not tested yet — submitting every QSO", palette::GREEN},
      {true, std::nullopt, false, "✓ QRZ API key saved, not tested yet — submissions paused", palette::AMBER},
      {false, "K1ABC", true, "⚠ No API key — get one at QRZ → Logbook Settings", palette::MUTED},
      {false, std::nullopt, false, "⚠ No API key — get one at QRZ → Logbook Settings", palette::MUTED},
  };
  for (const auto& r : rows) {
    const auto s = SettingsWindow::qrz_status_for(r.key, r.cache, r.on);
    EXPECT_EQ(s.text, r.text);
    EXPECT_EQ(s.color, r.color) << r.text;
  }
}

TEST_F(QrzRowTest, NoKeyStoredEditableUpperCasedField) {
  SettingsWindow* w = open_qrz();
  EXPECT_TRUE(w->entry_qrz_key()->isEnabled());
  EXPECT_EQ(text(w->btn_qrz_test()), "Test connection");
  EXPECT_EQ(text(w->lbl_qrz_status()), "⚠ No API key — get one at QRZ → Logbook Settings");
  EXPECT_EQ(status_color(w), palette::MUTED);
  w->entry_qrz_key()->setFocus();
  for (const char c : std::string("ab12-cd")) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(c)));
    QApplication::sendEvent(w->entry_qrz_key(), &press);
  }
  EXPECT_EQ(text(w->entry_qrz_key()), "AB12-CD");
  w->entry_qrz_key()->setText("ef56");  // pasted
  EXPECT_EQ(text(w->entry_qrz_key()), "EF56");
  w->btn_qrz_link()->click();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], SettingsWindow::QRZ_API_DOCS_URL);
}

TEST_F(QrzRowTest, EmptyFieldAsksForAKeyAndSendsNothing) {
  SettingsWindow* w = open_qrz();
  w->entry_qrz_key()->setText("   ");
  w->btn_qrz_test()->click();
  pump();
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::warning);
  EXPECT_EQ(boxes.boxes()[0].title, "No key entered");
  EXPECT_EQ(boxes.boxes()[0].text, "Paste your QRZ API key into the field first.\nFormat: XXXX-XXXX-XXXX-XXXX");
  EXPECT_EQ(services.count(Service::qrz), 0u);
  EXPECT_TRUE(w->btn_qrz_test()->isEnabled());
}

TEST_F(QrzRowTest, RejectedKeyStaysTrimmedUpperCasedAndNothingIsStored) {
  SettingsWindow* w = open_qrz();
  w->entry_qrz_key()->setText("  dead-beef-0000-0000 ");
  w->btn_qrz_test()->click();
  EXPECT_FALSE(w->btn_qrz_test()->isEnabled());
  EXPECT_EQ(text(w->btn_qrz_test()), "Testing…");
  EXPECT_EQ(text(w->lbl_qrz_status()), "Contacting QRZ…");
  ASSERT_TRUE(pump_until([&] { return !boxes.boxes().empty(); }));
  const auto b = boxes.boxes()[0];
  EXPECT_EQ(b.kind, BoxKind::error);
  EXPECT_EQ(b.title, "QRZ key test failed");
  const std::string status = text(w->lbl_qrz_status());
  ASSERT_EQ(status.rfind("✗ ", 0), 0u) << status;
  EXPECT_EQ(b.text.rfind(status + "\n\nCommon causes:\n  • Key was copied with extra spaces or wrong format\n", 0), 0u)
      << b.text;
  EXPECT_NE(b.text.find("\n\nGet a key at QRZ → Logbook → Settings → API Access Key"), std::string::npos);
  EXPECT_EQ(status_color(w), palette::RED);
  EXPECT_EQ(text(w->entry_qrz_key()), "DEAD-BEEF-0000-0000");
  EXPECT_TRUE(w->btn_qrz_test()->isEnabled());
  EXPECT_EQ(text(w->btn_qrz_test()), "Test connection");
  EXPECT_TRUE(settings::get_qrz_api_key().empty());
  EXPECT_FALSE(settings::get_qrz_status_cache());
  EXPECT_EQ(w->successor(), nullptr);
}

TEST_F(QrzRowTest, AcceptedKeyIsStoredProtectedAndTheWindowIsRebuiltWithTheMask) {
  QPointer<SettingsWindow> w = open_qrz();
  w->entry_qrz_key()->setText(QString::fromLatin1(GOOD_KEY).toLower());
  w->btn_qrz_test()->click();
  ASSERT_TRUE(pump_until([&] { return !boxes.boxes().empty(); }));
  const auto b = boxes.boxes()[0];
  EXPECT_EQ(b.kind, BoxKind::info);
  EXPECT_EQ(b.title, "QRZ logbook connected");
  EXPECT_EQ(b.text.rfind("✓ Key valid", 0), 0u) << b.text;
  EXPECT_NE(b.text.find("\n\nYour QRZ API key is saved. Toggle 'Submit every QSO to QRZ Logbook' on if you want"),
            std::string::npos);
  EXPECT_EQ(settings::get_qrz_api_key(), GOOD_KEY);
  ASSERT_TRUE(settings::get_qrz_status_cache());
  EXPECT_EQ(settings::get_qrz_status_cache()->callsign, "K1ABC");
  EXPECT_EQ(settings::get_qrz_status_cache()->logname, "Main log");
  EXPECT_FALSE(settings::get_qrz_submit_enabled()) << "the switch stays off";
  // Stored protected: the key never appears in the file in clear.
  EXPECT_EQ(corvath::testing::read_file(settings::settings_path()).find(GOOD_KEY), std::string::npos);
  // The rebuilt window: the mask, disabled, Revoke, the cached callsign in amber.
  pump();
  EXPECT_FALSE(w) << "the old window is gone";
  const auto open_now = owner->findChildren<SettingsWindow*>();
  ASSERT_EQ(open_now.size(), 1u);
  SettingsWindow* next = open_now.front();
  EXPECT_TRUE(next->isVisible());
  EXPECT_EQ(text(next->entry_qrz_key()), SettingsWindow::QRZ_KEY_MASK);
  EXPECT_FALSE(next->entry_qrz_key()->isEnabled());
  EXPECT_EQ(text(next->btn_qrz_test()), "Revoke");
  EXPECT_EQ(text(next->lbl_qrz_status()),
            "✓ Connected to QRZ logbook for K1ABC — submissions paused (toggle on to enable)");
  EXPECT_EQ(status_color(next), palette::AMBER);
  // The key is never shown whole anywhere in the window, nor written to the feed.
  for (QLineEdit* e : next->findChildren<QLineEdit*>()) EXPECT_NE(text(e), GOOD_KEY);
  for (QLabel* l : next->findChildren<QLabel*>()) EXPECT_EQ(text(l).find(GOOD_KEY), std::string::npos);
  for (const auto& [tag, msg] : feed) EXPECT_EQ(msg.find(GOOD_KEY), std::string::npos) << msg;
  for (const auto& box : boxes.boxes()) EXPECT_EQ(box.text.find(GOOD_KEY), std::string::npos) << box.text;
}

TEST_F(QrzRowTest, AKeyThatCannotBeStoredIsSaidToHaveFailed) {
  QPointer<SettingsWindow> w = open_qrz();
  w->entry_qrz_key()->setText(GOOD_KEY);
  // The key cannot be protected: a folder has taken the name of the secret that protects it.
  const fs::path secret = settings::settings_path().parent_path() / ".secret_key";
  fs::remove_all(secret);
  fs::create_directories(secret / "blocker");
  w->btn_qrz_test()->click();
  ASSERT_TRUE(pump_until([&] { return !boxes.boxes().empty(); }));
  ASSERT_EQ(boxes.titles(), std::vector<std::string>{"QRZ key not saved"});
  EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::error);
  EXPECT_EQ(boxes.boxes()[0].text.find("Your QRZ API key is saved"), std::string::npos);
  pump();
  ASSERT_TRUE(w) << "the window is not rebuilt as if the key were stored";
  EXPECT_EQ(text(w->lbl_qrz_status()), "✗ QRZ accepted the key, but it could not be stored on this computer");
  EXPECT_EQ(status_color(w), palette::RED);
  EXPECT_EQ(text(w->entry_qrz_key()), GOOD_KEY);
  EXPECT_EQ(text(w->btn_qrz_test()), "Test connection");
  EXPECT_TRUE(w->btn_qrz_test()->isEnabled());
  fs::remove_all(settings::settings_path());
  EXPECT_EQ(settings::get_qrz_api_key(), "");
}

TEST_F(QrzRowTest, AKeyTypedButNotTestedIsStoredBySaveAndShownAsNotTested) {
  settings::set_qrz_status_cache("W1OLD", "Old log");  // left from a key revoked by hand
  QPointer<SettingsWindow> w = open_qrz();
  w->entry_qrz_key()->setText(QString::fromLatin1(GOOD_KEY).toLower() + "  ");
  w->var_qrz_enabled()->setChecked(true);
  w->btn_save()->click();
  pump();
  EXPECT_FALSE(w);
  EXPECT_EQ(settings::get_qrz_api_key(), GOOD_KEY);
  EXPECT_TRUE(settings::get_qrz_submit_enabled());
  EXPECT_FALSE(settings::get_qrz_status_cache()) << "no test has vouched for this key";
  EXPECT_EQ(services.count(Service::qrz), 0u) << "Save does not test the key";
  EXPECT_TRUE(feed_has("⚙ QRZ API key saved, not tested yet — 'Test connection' in Settings checks it with QRZ"));
  SettingsWindow* next = open_qrz();
  EXPECT_EQ(text(next->entry_qrz_key()), SettingsWindow::QRZ_KEY_MASK);
  EXPECT_EQ(text(next->lbl_qrz_status()), "✓ QRZ API key saved, not tested yet — submitting every QSO");
  // An empty field stores nothing and keeps what is there.
  next->close();
  pump();
  settings::set_qrz_api_key("");
  SettingsWindow* empty = open_qrz();
  empty->btn_save()->click();
  pump();
  EXPECT_EQ(settings::get_qrz_api_key(), "");
  EXPECT_EQ(settings::get_qrz_key_state(), settings::QrzKeyState::none);
}

TEST_F(QrzRowTest, AKeyTypedInAnyScriptIsTestedAndStoredByteForByte) {
  const std::string key = "GRÜSSE-73-日本";
  services.set_qrz_key(key);
  QPointer<SettingsWindow> w = open_qrz();
  w->entry_qrz_key()->setText(QString::fromUtf8(" grüße-73-日本 "));
  EXPECT_EQ(text(w->entry_qrz_key()), " GRÜSSE-73-日本 ") << "upper case as typed";
  w->btn_qrz_test()->click();
  ASSERT_TRUE(pump_until([&] { return !boxes.boxes().empty(); }));
  ASSERT_EQ(boxes.boxes()[0].title, "QRZ logbook connected") << boxes.boxes()[0].text;
  EXPECT_EQ(settings::get_qrz_api_key(), key);
  const auto requests = services.requests(Service::qrz);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().param("KEY"), key);
}

TEST_F(QrzRowTest, RevokeAsksThenClearsKeySwitchAndCacheAndRebuilds) {
  settings::set_qrz_api_key(GOOD_KEY);
  settings::set_qrz_submit_enabled(true);
  settings::set_qrz_status_cache("K1ABC", "Main log");
  QPointer<SettingsWindow> w = open_qrz();
  EXPECT_EQ(text(w->lbl_qrz_status()), "✓ Connected to QRZ logbook for K1ABC — submitting every QSO");
  EXPECT_EQ(status_color(w), palette::GREEN);
  boxes.answer_next(false);
  w->btn_qrz_test()->click();
  pump();
  ASSERT_TRUE(w);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::question);
  EXPECT_EQ(boxes.boxes()[0].title, "Revoke QRZ API key?");
  EXPECT_EQ(boxes.boxes()[0].text,
            "Remove the QRZ API key from this machine?\n\nQRZ submissions will be disabled until you enter a key\n"
            "again. Your QRZ account is NOT affected — only this\nlocal copy is cleared.\n\n"
            "(Farnsby submissions continue regardless of QRZ status.)");
  EXPECT_EQ(settings::get_qrz_api_key(), GOOD_KEY);
  boxes.answer_next(true);
  w->btn_qrz_test()->click();
  SettingsWindow* next = w->successor();
  pump();
  EXPECT_FALSE(w);
  EXPECT_TRUE(settings::get_qrz_api_key().empty());
  EXPECT_FALSE(settings::get_qrz_submit_enabled());
  EXPECT_FALSE(settings::get_qrz_status_cache());
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->entry_qrz_key()->isEnabled());
  EXPECT_TRUE(next->entry_qrz_key()->text().isEmpty());
  EXPECT_EQ(text(next->btn_qrz_test()), "Test connection");
  EXPECT_FALSE(next->var_qrz_enabled()->isChecked());
  EXPECT_EQ(text(next->lbl_qrz_status()), "⚠ No API key — get one at QRZ → Logbook Settings");
}

TEST_F(QrzRowTest, SlowQrzLeavesTheWindowUsableAndCancelClosesAtOnceWithNoLateBox) {
  QPointer<SettingsWindow> w = start_test_on_a_slow_qrz();
  ASSERT_TRUE(w);
  // The window still answers: other fields take input while the test waits.
  w->entry_comment()->setText("typed while waiting");
  pump();
  EXPECT_EQ(text(w->entry_comment()), "typed while waiting");
  EXPECT_FALSE(w->btn_qrz_test()->isEnabled());
  w->btn_cancel()->click();
  pump();
  EXPECT_FALSE(w) << "Cancel closed the window at once";
  services.release_slow();
  // The late answer (a success) finds no window: no box, nothing stored.
  std::this_thread::sleep_for(50ms);
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(boxes.boxes().empty());
  EXPECT_TRUE(settings::get_qrz_api_key().empty());
}

TEST_F(QrzRowTest, ClosingTheOwnerWhileATestIsInFlightShowsNoBox) {
  QPointer<SettingsWindow> w = start_test_on_a_slow_qrz();
  ASSERT_TRUE(w);
  owner.reset();  // the main window goes, and the settings window with it
  EXPECT_FALSE(w);
  services.release_slow();
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(QrzRowTest, DeadQrzReportsTheFailure) {
  services.stop();
  SettingsWindow* w = open_qrz();
  w->entry_qrz_key()->setText(GOOD_KEY);
  w->btn_qrz_test()->click();
  ASSERT_TRUE(pump_until([&] { return !boxes.boxes().empty(); }));
  EXPECT_EQ(boxes.boxes()[0].title, "QRZ key test failed");
  EXPECT_EQ(status_color(w), palette::RED);
  EXPECT_TRUE(settings::get_qrz_api_key().empty());
}

// ---------------------------------------------------------------- update check and diagnostic

class BackgroundBoxesTest : public SettingsFixture {
 protected:
  // A check whose answer is handed over by the test, on a thread of its own, when it says so.
  struct PendingCheck {
    SettingsHost::UpdateFound found;
    SettingsHost::NoUpdate none;
  };
  SettingsHost checking_host() {
    SettingsHost h = host();
    h.check_for_updates = [this](SettingsHost::UpdateFound f, SettingsHost::NoUpdate n) {
      pending.push_back({std::move(f), std::move(n)});
    };
    return h;
  }
  void answer_on_thread(std::function<void()> fn) { std::thread(std::move(fn)).join(); }
  std::vector<PendingCheck> pending;
};

TEST_F(BackgroundBoxesTest, UpdateBoxesForEachAnswer) {
  SettingsWindow* w = open(checking_host());
  for (int i = 0; i < 4; ++i) w->btn_check_updates()->click();
  ASSERT_EQ(pending.size(), 4u) << "checks may run side by side";
  answer_on_thread([&] { pending[0].found("1.0.78", "https://example.org/dl", "Faster decoding"); });
  answer_on_thread([&] { pending[1].found("1.0.79", "https://example.org/dl2", ""); });
  answer_on_thread([&] { pending[2].none("running latest"); });
  answer_on_thread([&] { pending[3].none("HTTP 404"); });
  ASSERT_TRUE(pump_until([&] { return boxes.boxes().size() == 4; }));
  const auto b = boxes.boxes();
  EXPECT_EQ(b[0].title, "Update available");
  EXPECT_EQ(b[0].text, "Corvath Lumora v1.0.78 is available.\n\nFaster decoding\n\nClick OK to open the download page.");
  EXPECT_EQ(b[1].text,
            "Corvath Lumora v1.0.79 is available.\n\nSee Lumora for details.\n\nClick OK to open the download page.");
  EXPECT_EQ(b[2].title, "No update available");
  EXPECT_EQ(b[2].text, "You're running the latest version (v1.0.77).");
  EXPECT_EQ(b[3].title, "Update check failed");
  EXPECT_EQ(b[3].text, "Could not determine the latest version.\n\nReason: HTTP 404\n\nYou are running v1.0.77.");
  for (const auto& box : b) EXPECT_EQ(box.kind, BoxKind::info);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://example.org/dl", "https://example.org/dl2"}));
}

TEST_F(BackgroundBoxesTest, NoUpdateBoxAfterTheWindowClosed) {
  QPointer<SettingsWindow> w = open(checking_host());
  w->btn_check_updates()->click();
  w->btn_check_updates()->click();
  w->close();
  answer_on_thread([&] { pending[0].found("1.0.78", "https://example.org/dl", ""); });
  pump();
  EXPECT_FALSE(w);
  answer_on_thread([&] { pending[1].none("running latest"); });
  pump_until([] { return false; }, 200ms);
  EXPECT_TRUE(boxes.boxes().empty());
  EXPECT_TRUE(urls.empty());
}

TEST_F(BackgroundBoxesTest, DiagnosticWithoutUiAutomationShowsOnlyItsBox) {
  SettingsHost h = host();
  bool started = false;
  h.start_diagnostic = [&](std::string, std::function<void(const desktop::DiagnosticResult&)>) { started = true; };
  SettingsWindow* w = open(std::move(h));
  w->btn_diagnostic()->click();
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].kind, BoxKind::error);
  EXPECT_EQ(boxes.boxes()[0].title, "UI Automation unavailable");
  EXPECT_EQ(boxes.boxes()[0].text, "This Corvath build doesn't have UI Automation loaded.\nThe diagnostic can't run.");
  EXPECT_FALSE(started);
}

TEST_F(BackgroundBoxesTest, DiagnosticWithoutAutomationSaysItInThePlatformsWords) {
  SettingsHost h = host();
  desktop::DesktopBackend linux_x11;
  linux_x11.name = "x11";
  linux_x11.HAS_WIN32 = true;
  linux_x11.automation_missing = "the accessibility bus does not answer";
  h.automation_unavailable_box = [&](const std::string& engine) {
    return desktop::diagnostic_unavailable_box(linux_x11, engine);
  };
  SettingsWindow* w = open(std::move(h));
  w->btn_diagnostic()->click();
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].title, "Accessibility unavailable");
  EXPECT_NE(boxes.boxes()[0].text.find("WSJT-X's controls through the accessibility bus (AT-SPI)"), std::string::npos)
      << boxes.boxes()[0].text;
}

TEST_F(BackgroundBoxesTest, DiagnosticAnswersFromItsThread) {
  std::vector<std::function<void(const desktop::DiagnosticResult&)>> done;
  SettingsHost h = host();
  h.has_uia = true;
  h.start_diagnostic = [&](std::string engine_name, std::function<void(const desktop::DiagnosticResult&)> d) {
    EXPECT_EQ(engine_name, "JTDX");
    done.push_back(std::move(d));
  };
  engine = "JTDX";
  QPointer<SettingsWindow> w = open(std::move(h));
  for (int i = 0; i < 4; ++i) w->btn_diagnostic()->click();
  ASSERT_EQ(done.size(), 4u);
  boxes.answer_next(false);
  boxes.answer_next(true);
  answer_on_thread([&] { done[0]({true, 12, "/tmp/x/wsjtx_uia_tree.txt"}); });
  answer_on_thread([&] { done[1]({true, 1, "/tmp/x/wsjtx_uia_tree.txt"}); });
  answer_on_thread([&] { done[2]({false, 0, "disk full"}); });
  ASSERT_TRUE(pump_until([&] { return boxes.boxes().size() == 3; }));
  const auto b = boxes.boxes();
  EXPECT_EQ(b[0].kind, BoxKind::question);
  EXPECT_EQ(b[0].title, "Diagnostic saved");
  EXPECT_EQ(b[0].text, "Saved 12 controls to:\n/tmp/x/wsjtx_uia_tree.txt\n\nOpen the file now?");
  EXPECT_EQ(b[2].kind, BoxKind::error);
  EXPECT_EQ(b[2].title, "Diagnostic failed");
  EXPECT_EQ(b[2].text, "Could not save JTDX diagnostic:\ndisk full\n\nIs JTDX open and visible on the desktop?");
  // No for the first, Yes for the second: the file is opened once.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], fs::path("/tmp/x/wsjtx_uia_tree.txt"));
  w->close();
  answer_on_thread([&] { done[3]({true, 3, "/tmp/x/wsjtx_uia_tree.txt"}); });
  pump_until([] { return false; }, 200ms);
  EXPECT_EQ(boxes.boxes().size(), 3u) << "no box after the window closed";
}

}  // namespace
}  // namespace corvath::ui::testing
