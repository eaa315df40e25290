#pragma once

#include <chrono>
#include <sys/resource.h>

namespace wf::bench {

// Processor time of this process and of the programs it waited for.
inline double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The time and the processor time of the work between Start and Stop.
struct Timing {
  double seconds = 0;
  double cpu = 0;
  std::chrono::steady_clock::time_point begin;
  void Start() {
    begin = std::chrono::steady_clock::now();
    cpu = -CpuSeconds();
  }
  void Stop() {
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    cpu += CpuSeconds();
  }
};

}  // namespace wf::bench
