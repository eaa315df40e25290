#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "transfer/ConnectView.h"

namespace wf {

// How often at most the message number changes in the window: often enough to be seen moving,
// far less than the thousands a second a recheck of messages received before goes through.
inline constexpr std::chrono::milliseconds kNumMessInterval{40};

// Passes every call on to the window in the order made, but the message number at most once an
// interval. A number set sooner is held: a later one replaces it, and it goes out before any
// other call, at the next number after the interval, or at Flush, so the last one always shows.
// The receive flushes before each download, so the number of a message being fetched shows.
class ThrottledView final : public ConnectView {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ThrottledView(ConnectView& view, std::chrono::milliseconds interval = kNumMessInterval,
                         Clock clock = {});
  ~ThrottledView() override { Flush(); }
  ThrottledView(const ThrottledView&) = delete;
  ThrottledView& operator=(const ThrottledView&) = delete;

  void SetReport(const std::string& text) override;
  void SetNumMess(const std::string& text) override;
  void SetProgressRange(int maximum) override;
  void SetProgress(int position) override;
  void ShowWindow() override;
  void HideWindow() override;
  void Flush();

 private:
  std::chrono::steady_clock::time_point Now() const;

  ConnectView& view_;
  std::chrono::milliseconds interval_;
  Clock clock_;
  std::string held_;
  bool holding_ = false;
  bool shown_ = false;  // a number went out, at last_
  std::chrono::steady_clock::time_point last_;
};

}  // namespace wf
