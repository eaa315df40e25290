/*
 * Limits how often number texts reach the window: SetNumMess compares the time with last_ and
 * either passes the text on or holds it, and the other setters call Flush first to let a held one
 * out.
 */
#include "transfer/ThrottledView.h"

#include <utility>

namespace wf {

ThrottledView::ThrottledView(ConnectView& view, std::chrono::milliseconds interval, Clock clock)
    : view_(view), interval_(interval), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point ThrottledView::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ThrottledView::SetNumMess(const std::string& text) {
  const auto now = Now();
  if (shown_ && now - last_ < interval_) {
    held_ = text;  // the buffer is reused: no allocation per message
    holding_ = true;
    return;
  }
  // The held text is older than this one and is dropped unseen: at 40 ms, numbers at 0, 10 and 45
  // show the first and third.
  holding_ = false;
  shown_ = true;
  last_ = now;
  view_.SetNumMess(text);
}

void ThrottledView::Flush() {
  if (!holding_) return;
  holding_ = false;
  shown_ = true;
  // A flushed number starts a new interval too.
  last_ = Now();
  view_.SetNumMess(held_);
}

void ThrottledView::SetReport(const std::string& text) {
  Flush();
  view_.SetReport(text);
}

void ThrottledView::SetProgressRange(int maximum) {
  Flush();
  view_.SetProgressRange(maximum);
}

void ThrottledView::SetProgress(int position) {
  Flush();
  view_.SetProgress(position);
}

void ThrottledView::ShowWindow() {
  Flush();
  view_.ShowWindow();
}

void ThrottledView::HideWindow() {
  Flush();
  view_.HideWindow();
}

}  // namespace wf
