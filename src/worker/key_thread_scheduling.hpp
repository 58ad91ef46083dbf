// How the thread that carries an attach client's keys is scheduled.
//
// While the machine has an idle CPU the thread runs under batch scheduling:
// woken by a key, it lets the client's input thread go back to reading its
// terminal instead of preempting it. Its CPU is then free when the key is
// written to the session's terminal, so the terminal's kernel work and the
// echo stay there instead of moving to an idle CPU, whose wake-up costs tens
// of microseconds on a virtual machine. Once every CPU is busy, a batch
// thread would wait behind a busy program for up to a time slice
// (milliseconds), so the thread goes back to the normal policy and preempts
// as any other. The load is sampled at most once a second, while the thread
// goes back to waiting for a frame; a load that cannot be read counts as
// busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorsa {

// Whether, the caller aside, some CPU stands idle: `runnable` tasks run or
// wait to run, the caller among them, on `cpus` CPUs.
bool batch_suits_load(uint32_t runnable, uint32_t cpus);

class KeyThreadScheduling {
 public:
  static constexpr std::chrono::seconds kLoadRecheck{1};

  // Samples the load once the last sample is older than kLoadRecheck and
  // switches the calling thread's policy when the answer changes.
  void refresh();

 private:
  std::optional<std::chrono::steady_clock::time_point> sampled_;
  bool batch_ = false;
};

}  // namespace vorsa
