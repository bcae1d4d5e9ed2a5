#pragma once
// Clients of the station page's server for the tests: plain requests with chosen headers, and a
// live feed reader on a thread of its own.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvath::testing {

inline httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Reads /api/events until told to stop or the server ends the stream.
class FeedReader {
 public:
  FeedReader(int port, httplib::Headers headers, std::string path = "/api/events") : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds{60});
    thread_ = std::thread([this, headers = std::move(headers), path] {
      httplib::Client& cli = client_;
      auto res = cli.Get(
          path.c_str(), headers,
          [this](const httplib::Response& r) {
            std::lock_guard lock(mutex_);
            status_ = r.status;
            changed_.notify_all();
            return r.status == 200;
          },
          [this](const char* data, std::size_t n) {
            std::lock_guard lock(mutex_);
            text_.append(data, n);
            changed_.notify_all();
            return !stop_;
          });
      std::lock_guard lock(mutex_);
      if (res && status_ == 0) status_ = res->status;
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~FeedReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    client_.stop();  // ends a read that waits for the next event
    if (thread_.joinable()) thread_.join();
  }
  // Waits (real time, bounded) until pred(text so far, status, ended) holds.
  bool wait(const std::function<bool(const std::string&, int, bool)>& pred,
            std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(text_, status_, ended_); });
  }
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds{10}) {
    return wait([&](const std::string& t, int, bool) { return t.find(needle) != std::string::npos; }, limit);
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  int status() {
    std::lock_guard lock(mutex_);
    return status_;
  }
  // Makes the reader stop at the next piece of data.
  void stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  int status_ = 0;
  bool ended_ = false;
  bool stop_ = false;
  httplib::Client client_;
  std::thread thread_;
};

}  // namespace corvath::testing
