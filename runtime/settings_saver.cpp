// SPDX-License-Identifier: MIT
#include "runtime/settings_saver.h"

#include <utility>

namespace veltrane::runtime {

// Jobs pass through one queue under mutex_ to a single worker. Destruction sets stopping_ under
// that mutex, so the worker cannot miss it between testing its condition and going to sleep, and
// the join lasts until the queue is empty.
SettingsSaver::~SettingsSaver() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SettingsSaver::Add(std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_all();
}

void SettingsSaver::Drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !running_job_; });
}

void SettingsSaver::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set before unlocking: the queue may be empty already, and Drain() would otherwise return
    // mid-job.
    running_job_ = true;
    lock.unlock();
    job();
    lock.lock();
    running_job_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace veltrane::runtime
