// SPDX-License-Identifier: MIT
// The event stream and what feeds it: the sampler thread copies the node's
// state through the runtime's queue (more often while anyone watches or
// asks), Publish turns each copy into the levels and node events once for
// every stream, and each stream's connection thread waits for what is new
// for it (GET /api/v1/events, server-sent events).
#include <algorithm>

#include "runtime/runtime.h"
#include "veltrane_version.h"
#include "web/server_impl.h"

namespace veltrane::web {
namespace {

using namespace std::chrono_literals;

constexpr auto kHeartbeat = 5s;
constexpr auto kFresh = 50ms;
constexpr auto kNodeCheck = 250ms;
constexpr int kLogLinesOnConnect = 50;

}  // namespace

void Server::Impl::Sample() {
  auto view = std::make_shared<NodeView>();
  // The copy is filled on the runtime thread; `view` outlives the wait even
  // when the runtime runs the command late.
  if (!OnRuntime([view](runtime::Runtime& r) { Capture(r, *view); })) return;
  Publish(std::move(view));
}

void Server::Impl::Publish(std::shared_ptr<NodeView> view, bool state_changed) {
  const auto now = SteadyClock::now();
  view->version = kVersion;
  view->uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - options_.started).count();
  const std::lock_guard lock(state_mutex_);
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (!(view->input[i] == last_input_[i])) {
      input_changed_[i] = now;
      last_input_[i] = view->input[i];
    }
    // The library raises input when it changes: quiet for three seconds is
    // no data.
    view->ports[i].input_flowing = view->ports[i].input_active &&
                                   input_changed_[i] != SteadyClock::time_point{} &&
                                   now - input_changed_[i] < 3s;
  }
  ++sample_;
  if (streams_.load() > 0) {
    for (int p = 1; p <= dmx::kPortCount; ++p) {
      const auto i = static_cast<std::size_t>(p - 1);
      if (!levels_built_ || !(view->output[i] == sent_output_[i]) ||
          !(view->input[i] == sent_input_[i])) {
        levels_event_[i] = "event: levels\ndata: " + LevelsJson(*view, p) + "\n\n";
        levels_seq_[i] = sample_;
        sent_output_[i] = view->output[i];
        sent_input_[i] = view->input[i];
      }
    }
    levels_built_ = true;
  }
  // The node's document is looked at a few times a second (a change, a
  // new stream and a PATCH at once): made each sample, it cost more than
  // the levels of a quiet node.
  if (streams_.load() > 0 &&
      (node_event_.empty() || state_changed || now - node_checked_ >= kNodeCheck)) {
    node_checked_ = now;
    NodeView without_counters = *view;
    without_counters.counters = {};
    without_counters.received = {};
    without_counters.uptime_seconds = 0;  // told with the counters, once a second
    std::string state = NodeJson(without_counters);
    std::string full = NodeJson(*view);
    // Counters alone change with every datagram dropped: told once a second.
    if (state != node_state_ || (now - node_time_ >= 1s && full != node_full_)) {
      node_state_ = std::move(state);
      node_event_ = "event: node\ndata: " + full + "\n\n";
      node_full_ = std::move(full);
      node_seq_ = sample_;
      node_time_ = now;
    }
  }
  if (streams_.load() == 0) levels_built_ = false;
  view_ = std::move(view);
  view_time_ = now;
  // Streams wake for news only (a fresh copy's waiters always).
  const std::uint64_t log_last = log_.last();
  const bool news = log_last != notified_log_ ||
                    std::any_of(levels_seq_.begin(), levels_seq_.end(),
                                [&](std::uint64_t seq) { return seq == sample_; }) ||
                    node_seq_ == sample_;
  notified_log_ = log_last;
  if (news || fresh_waiters_ > 0) state_changed_.notify_all();
}

void Server::Impl::SamplerLoop() {
  const auto least = std::chrono::milliseconds(1000 / kSampleRate);
  SteadyClock::time_point last{};
  while (!stopping_.load()) {
    {
      std::unique_lock lock(state_mutex_);
      const auto period = streams_.load() > 0 ? least : std::chrono::milliseconds(1000);
      sample_wanted_.wait_until(lock, last + period,
                                [&] { return stopping_.load() || want_sample_; });
      // A wish for a fresh copy is granted, but never above kSampleRate.
      sample_wanted_.wait_until(lock, last + least, [&] { return stopping_.load(); });
      want_sample_ = false;
    }
    if (stopping_.load()) break;
    last = SteadyClock::now();
    Sample();
    if (options_.listen.enabled && options_.listen.address.empty()) FollowAddress();
  }
}

std::shared_ptr<const NodeView> Server::Impl::FreshView() {
  std::unique_lock lock(state_mutex_);
  if (view_ && SteadyClock::now() - view_time_ < kFresh) return view_;
  const std::uint64_t after = sample_;
  want_sample_ = true;
  sample_wanted_.notify_all();
  ++fresh_waiters_;
  state_changed_.wait_for(lock, kRuntimeWait, [&] { return sample_ > after || stopping_.load(); });
  --fresh_waiters_;
  if (sample_ > after) return view_;
  return nullptr;
}

MHD_Result Server::Impl::Events(const Context& context, MHD_Connection* c) {
  const char* ports = Header(c, MHD_GET_ARGUMENT_KIND, "ports");
  const Parsed<std::vector<int>> list = ParsePortList(ports != nullptr ? ports : "");
  if (!list.ok()) return Error(c, MHD_HTTP_BAD_REQUEST, list.error);
  auto* s = new Stream;
  s->server = this;
  for (const int p : list.value) s->ports[static_cast<std::size_t>(p - 1)] = true;
  const std::uint64_t last = log_.last();
  s->log_seen = last > kLogLinesOnConnect ? last - kLogLinesOnConnect : 0;
  // The listener the connection came through: its closing ends the stream.
  s->closing = context.closing;
  s->pending = "retry: 2000\n\n";
  streams_.fetch_add(1);
  {
    // The first levels and node documents are made for this stream.
    const std::lock_guard lock(state_mutex_);
    levels_built_ = false;
    want_sample_ = true;
    node_event_.clear();
    node_state_.clear();
    sample_wanted_.notify_all();
  }
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                      &Impl::ReadStream, s, &Impl::EndStream);
  if (r == nullptr) {
    EndStream(s);
    return MHD_NO;
  }
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  const MHD_Result queued = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return queued;
}

void Server::Impl::NextEvents(Stream& s) {
  s.pending.clear();
  s.offset = 0;
  std::unique_lock lock(state_mutex_);
  const auto has_news = [&] {
    if (node_seq_ > s.node_seen && !node_event_.empty()) return true;
    for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
      if (s.ports[i] && levels_seq_[i] > s.levels_seen[i] && !levels_event_[i].empty()) return true;
    }
    return log_.last() > s.log_seen;
  };
  const auto until = SteadyClock::now() + kHeartbeat;
  while (!has_news() && !stopping_.load() && !s.closing->load()) {
    if (state_changed_.wait_until(lock, std::min(until, SteadyClock::now() + 1s)) ==
            std::cv_status::timeout &&
        SteadyClock::now() >= until) {
      break;
    }
  }
  if (node_seq_ > s.node_seen && !node_event_.empty()) {
    s.pending += node_event_;
    s.node_seen = node_seq_;
  }
  for (std::size_t i = 0; i < dmx::kPortCount; ++i) {
    if (s.ports[i] && levels_seq_[i] > s.levels_seen[i] && !levels_event_[i].empty()) {
      s.pending += levels_event_[i];
      s.levels_seen[i] = levels_seq_[i];
    }
  }
  lock.unlock();
  for (const LogLine& line : log_.Since(s.log_seen)) {
    s.pending += "event: log\ndata: " + LogLineJson(line) + "\n\n";
    s.log_seen = line.seq;
  }
  if (s.pending.empty()) s.pending = ": still here\n\n";
}

ssize_t Server::Impl::ReadStream(void* cls, std::uint64_t, char* buf, std::size_t max) {
  auto& s = *static_cast<Stream*>(cls);
  Impl& server = *s.server;
  if (s.offset >= s.pending.size()) {
    if (server.stopping_.load() || s.closing->load()) return MHD_CONTENT_READER_END_OF_STREAM;
    // Each connection has a thread of its own: waiting here holds up
    // nobody else.
    server.NextEvents(s);
  }
  const std::size_t n = std::min(max, s.pending.size() - s.offset);
  std::copy_n(s.pending.data() + s.offset, n, buf);
  s.offset += n;
  return static_cast<ssize_t>(n);
}

void Server::Impl::EndStream(void* cls) {
  auto* s = static_cast<Stream*>(cls);
  s->server->streams_.fetch_sub(1);
  delete s;
}

}  // namespace veltrane::web
