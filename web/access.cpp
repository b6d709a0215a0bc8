// SPDX-License-Identifier: MIT
#include "web/access.h"

#include <algorithm>

namespace veltrane::web {

// Only works out the wait; the caller sleeps after the mutex is released, so a delayed login does
// not hold up other requests.
std::chrono::milliseconds Access::LoginWait(const std::string& address) {
  const std::lock_guard lock(mutex_);
  const auto found = failures_.find(address);
  if (found == failures_.end() || found->second.count == 0) return std::chrono::milliseconds{0};
  // Doubling stops long before the shift could overflow: 2^6 * 250 ms is
  // past the longest wait already.
  const int doublings = std::min(found->second.count - 1, 6);
  // With the default ceiling, failures 1, 2 and 3 give 250, 500 and 1000 ms; the sixth gives 8000,
  // and the seventh's 16000 is cut to 8000.
  return std::min(kFirstWait * (1 << doublings), longest_wait_);
}

void Access::LoginFailed(const std::string& address) {
  const std::lock_guard lock(mutex_);
  // An address already in the map needs no room, so nobody else's entry is dropped for it.
  if (failures_.size() >= kThrottleLimit && failures_.find(address) == failures_.end()) {
    failures_.erase(std::min_element(failures_.begin(), failures_.end(), [](auto& a, auto& b) {
      return a.second.last < b.second.last;
    }));
  }
  Failures& f = failures_[address];
  ++f.count;
  f.last = now_();
}

void Access::LoggedIn(const std::string& address, const std::string& token,
                      std::uint64_t generation) {
  const std::lock_guard lock(mutex_);
  failures_.erase(address);
  // Replacing a known token does not grow the map, so it evicts nothing.
  if (sessions_.size() >= kSessionLimit && sessions_.find(token) == sessions_.end()) {
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(), [](auto& a, auto& b) {
      return a.second.used < b.second.used;
    }));
  }
  sessions_[token] = Session{generation, now_()};
}

bool Access::Valid(const std::string& token, std::uint64_t generation) {
  const std::lock_guard lock(mutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end()) return false;
  const TimePoint now = now_();
  // Sessions of an older password are not swept when it changes; each goes when its token is next
  // shown. Exactly kSessionIdle of disuse still passes.
  if (found->second.generation != generation || now - found->second.used > kSessionIdle) {
    sessions_.erase(found);
    return false;
  }
  found->second.used = now;
  return true;
}

void Access::LogOut(const std::string& token) {
  const std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

std::size_t Access::sessions() const {
  const std::lock_guard lock(mutex_);
  return sessions_.size();
}

}  // namespace veltrane::web
