/*
 * Gives today's date as text from an installed provider, or in the environment's locale when there
 * is none; one mutex guards the shared provider.
 */
#include "platform/DateText.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>

namespace wf {
namespace {

std::mutex providerMutex;
std::function<std::string()>& Provider() {
  static std::function<std::string()> provider;
  return provider;
}

std::string LibraryDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::ostringstream out;
  try {
    out.imbue(std::locale(""));
  } catch (const std::runtime_error&) {
    // An unknown locale in the environment: the classic one is a fine fallback.
  }
  out << std::put_time(&local, "%x");
  return out.str();
}

}  // namespace

std::string TodayText() {
  std::function<std::string()> provider;
  {
    // Copied under the lock but called after its release, so a provider may itself call
    // SetDateTextProvider without deadlock.
    std::lock_guard lock(providerMutex);
    provider = Provider();
  }
  return provider ? provider() : LibraryDate();
}

// An empty function takes the provider away, and TodayText falls back to LibraryDate.
void SetDateTextProvider(std::function<std::string()> provider) {
  std::lock_guard lock(providerMutex);
  Provider() = std::move(provider);
}

}  // namespace wf
