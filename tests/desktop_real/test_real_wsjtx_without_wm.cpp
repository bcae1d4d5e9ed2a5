// The X11 window system against the real WSJT-X on a bare X server, without a window manager: the
// top-level windows are the root's viewable children, activation is the input focus. The presence
// test names WSJT-X and the auto-clicker confirms a real Log QSO pop-up with the Enter key once it
// holds the focus; WSJT-X's QSO Logged follows.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <iostream>

#include "desktop/auto_clicker.hpp"
#include "desktop/engine_windows.hpp"
#include "desktop/x11_window_system.hpp"
#include "real_wsjtx.hpp"
#include "support/udp_peer.hpp"
#include "support/wsjtx_messages.hpp"

namespace corvath::desktop {
namespace {

using namespace std::chrono_literals;
using corvath::testing::RealWsjtx;
using corvath::testing::UdpPeer;
namespace wsjtx = corvath::testing::wsjtx;

TEST(RealWsjtxWithoutWindowManager, PresenceAndTheEnterKeyOnTheFocusedPopup) {
  const auto missing = RealWsjtx::missing_programs();
  if (!missing.empty()) GTEST_SKIP() << "not installed: " << missing.front() << " (make deps installs it)";
  std::unique_ptr<RealWsjtx> desk;
  for (int attempt = 0; attempt < 3 && (!desk || !desk->ok()); ++attempt) {
    desk = std::make_unique<RealWsjtx>(corvath::testing::free_udp_port(), false, false);
  }
  ASSERT_TRUE(desk->ok()) << desk->error();
  std::string why;
  auto x11 = open_x11_window_system(desk->display(), &why);
  ASSERT_TRUE(x11) << why;
  EXPECT_FALSE(x11->has_window_manager());
  auto backend = std::make_shared<DesktopBackend>();
  backend->name = "x11";
  backend->HAS_WIN32 = true;
  backend->windows = x11;
  ASSERT_TRUE(corvath::testing::wait_until([&] { return is_wsjtx_running(*backend).has_value(); }, 10s));
  EXPECT_EQ(is_wsjtx_running(*backend), std::optional<std::string>("WSJT-X"));

  // The DX Call by a Configure message, then the operator's Alt+Q on the focused main window.
  wsjtx::ConfigureFields configure;
  configure.dx_call = "K9XYZ";
  UdpPeer sender;
  ASSERT_TRUE(sender.send_to(wsjtx::encode_configure(configure), *desk->wsjtx_endpoint()));
  WindowHandle main_window = 0;
  x11->enum_windows([&](WindowHandle w) {
    if (x11->window_text(w) == "WSJT-X   v2.6.1   by K1JT et al.") main_window = w;
    return main_window == 0;
  });
  ASSERT_NE(main_window, 0u);
  ASSERT_TRUE(x11->activate(main_window, 2s));

  std::atomic<int> confirmed{0};
  std::vector<std::string> lines;
  std::mutex mutex;
  AutoClicker clicker(
      [&](std::string_view, std::string_view m) {
        std::lock_guard lock(mutex);
        lines.emplace_back(m);
      },
      [&] { ++confirmed; }, backend);
  UdpPeer server(desk->udp_port());  // WSJT-X's UDP server: hears its QSO Logged
  clicker.start();
  std::this_thread::sleep_for(300ms);  // the Configure has set the DX Call
  ASSERT_TRUE(desk->press_keys("alt+q"));
  ASSERT_TRUE(corvath::testing::wait_until([&] { return confirmed.load() > 0; }, 10s)) << [&] {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }();
  clicker.stop();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(lines.back(), "✅ Log QSO auto-confirmed via Win32-ENTER (1 total)");
  }
  std::optional<wsjtx::QSOLoggedFields> logged;
  corvath::testing::wait_until(
      [&] {
        auto d = server.receive(200ms);
        if (d) logged = wsjtx::decode_qso_logged(d->bytes);
        return logged.has_value();
      },
      5s);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->dx_call, std::optional<std::string>("K9XYZ"));
}

}  // namespace
}  // namespace corvath::desktop
