#pragma once

#include <functional>
#include <string>

namespace wf {

// Today's local date in the user's short date format. The logic asks the C library (the
// environment's locale); the windows install a provider that asks the desktop's locale.
std::string TodayText();
void SetDateTextProvider(std::function<std::string()> provider);

}  // namespace wf
