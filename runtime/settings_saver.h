// SPDX-License-Identifier: MIT
// One thread that runs jobs in the order they were added: the settings'
// writes (a write and its fsyncs take tens of milliseconds on a slow card,
// which the runtime's loop must not wait for). Started with the first job;
// the destructor runs the jobs still queued, then ends the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace veltrane::runtime {

class SettingsSaver {
 public:
  SettingsSaver() = default;
  ~SettingsSaver();
  SettingsSaver(const SettingsSaver&) = delete;
  SettingsSaver& operator=(const SettingsSaver&) = delete;

  // Thread-safe.
  void Add(std::function<void()> job);
  // Returns once every job added before it has run (tests).
  void Drain();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_job_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrane::runtime
