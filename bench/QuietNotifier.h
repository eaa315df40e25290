#pragma once

#include <cstdio>
#include <string>

#include "platform/Notifier.h"

namespace wf::bench {

// A notifier that shows nothing: every text goes to the error output and is counted, since a
// benchmark run that showed one went wrong.
class QuietNotifier final : public Notifier {
 public:
  void MessageBox(const std::string&, const std::string& text, NoticeIcon) override {
    std::fprintf(stderr, "shown: %s\n", text.c_str());
    ++shown;
  }
  void ShowMessage(const std::string& text) override {
    std::fprintf(stderr, "shown: %s\n", text.c_str());
    ++shown;
  }
  int shown = 0;
};

}  // namespace wf::bench
