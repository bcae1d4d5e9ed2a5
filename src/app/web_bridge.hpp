#pragma once
// Between the station and its web page: feeds the page the feed lines,
// run state, engine presence, contact count and last contacts, and turns the page's START, STOP
// and "Call CQ now" into the same actions on the user-interface thread. The page's server lives
// on threads of its own; nothing here waits for it.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/station.hpp"
#include "web/station_web_server.hpp"

namespace corvath::app {

class WebBridge : public std::enable_shared_from_this<WebBridge> {
 public:
  static constexpr std::size_t LAST_CONTACTS = 10;

  explicit WebBridge(std::weak_ptr<Station::Core> core);
  ~WebBridge();

  // --- user-interface thread ---
  // Starts, restarts or stops the server as the settings say now (a missing token is made and
  // stored first). Says in the feed where the page is, or why it could not start.
  void apply_settings(Station& app);
  void stop();
  // The lines the feed has just shown (tag, shown text), with their time stamp.
  void on_feed_lines(Station& app, const std::string& stamp,
                     const std::vector<std::pair<std::string, std::string>>& lines);
  // Reads the station's state and hands it to the page when it changed.
  void sync(Station& app);

  // --- any thread ---
  void on_contact(const std::string& callsign, const std::string& detail);
  // The running server's address ("http://127.0.0.1:8073/"), empty when off.
  std::string page_url() const;
  std::shared_ptr<web::StationWebServer> server() const;

 private:
  void publish_locked();
  web::WebActions actions();

  std::weak_ptr<Station::Core> core_;
  mutable std::mutex mutex_;
  std::shared_ptr<web::StationWebServer> server_;
  std::string config_key_;  // address, port and token the server runs with
  web::StationState state_;
  std::deque<web::ContactLine> contacts_;
  std::atomic<bool> cq_now_busy_{false};
};

}  // namespace corvath::app
