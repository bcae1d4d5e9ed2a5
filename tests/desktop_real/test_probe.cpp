#include <gtest/gtest.h>
#include <iostream>
#include "real_wsjtx.hpp"
#include "support/udp_peer.hpp"
#include "desktop/x11_window_system.hpp"
using namespace corvath;
TEST(Probe, BringUp) {
  auto port = corvath::testing::free_udp_port();
  corvath::testing::RealWsjtx d(port);
  for (auto& [n, t] : d.step_times()) std::cout << n << " " << t.count() << " ms\n";
  ASSERT_TRUE(d.ok()) << d.error();
  std::string err;
  auto x = desktop::open_x11_window_system(d.display(), &err);
  ASSERT_TRUE(x) << err;
  std::cout << "wm " << x->has_window_manager() << "\n";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  x->enum_windows([&](desktop::WindowHandle w) {
    std::cout << w << " '" << x->window_text(w) << "' vis=" << x->is_window_visible(w) << " pid=" << x->window_pid(w).value_or(0) << "\n";
    return true;
  });
  std::cout << "fg " << x->foreground_window() << " pid " << d.wsjtx_pid() << "\n";
}
