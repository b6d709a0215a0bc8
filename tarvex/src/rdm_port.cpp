// SPDX-License-Identifier: MIT
#include "tarvex/src/rdm_port.h"

#include <algorithm>

namespace tarvex {

namespace rdm = veltrane::rdm;

void RdmPort::Push(RdmJob job) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
}

// Next takes a job off the queue and sets running_ under one lock, so a job on its way between the
// two still counts as busy.
bool RdmPort::Busy() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || running_;
}

// Loops until there is a frame to send or the queue is empty; a job that ends here is reported
// through Finish and the next one starts. job_ outlasts the call, so a discovery yields one frame
// per call, with Reply feeding the agent in between.
RdmPort::Outgoing RdmPort::Next(rdm::FrameBuffer& out) {
  for (;;) {
    if (!job_) {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return {};
      job_ = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      sent_ = false;
      if (job_->kind != RdmJob::Kind::kRequest) {
        agent_.Start(job_->kind == RdmJob::Kind::kDiscoverFull ? rdm::DiscoveryMode::kFull
                                                               : rdm::DiscoveryMode::kIncremental,
                     table_);
      }
    }
    if (job_->kind == RdmJob::Kind::kRequest) {
      const auto& r = job_->request;
      // The caller's frame goes out as given (it may be one a responder must
      // ignore); only its size is bounded here.
      if (sent_ || r.empty() || r.size() > out.size()) {
        // sent_ still set means Next was called again without a Reply, so even an unanswered
        // broadcast needs a Reply to end normally. An empty or oversized request ends here unsent.
        Finish(RdmOutcome{job_->ticket, RdmOutcome::Status::kBadResponse, {}, {}});
        continue;
      }
      std::copy(r.begin(), r.end(), out.begin());
      sent_ = true;
      Outgoing o;
      o.size = r.size();
      const auto parsed = rdm::ParseFrame(r);
      o.branch = parsed.error == rdm::FrameError::kNone &&
                 parsed.message.command_class == rdm::CommandClass::kDiscovery &&
                 parsed.message.pid == rdm::pid::kDiscUniqueBranch;
      // E1.20 6.3: nobody answers a broadcast (a branch is answered by
      // every responder in it).
      o.answered = o.branch || parsed.error != rdm::FrameError::kNone ||
                   !rdm::IsBroadcast(parsed.message.destination);
      return o;
    }
    const std::size_t n = agent_.Next(out);
    if (n == 0) {
      // Zero from the agent ends the discovery. The table is kept as the start of the next one,
      // and its UIDs are reported even when the agent gave up.
      table_ = agent_.table();
      RdmOutcome outcome{
          job_->ticket,
          agent_.stats().gave_up ? RdmOutcome::Status::kBadResponse : RdmOutcome::Status::kResponse,
          {},
          table_.uids()};
      Finish(std::move(outcome));
      continue;
    }
    Outgoing o;
    o.size = n;
    const auto parsed = rdm::ParseFrame(std::span<const std::uint8_t>(out.data(), n));
    o.branch = parsed.message.pid == rdm::pid::kDiscUniqueBranch;
    o.answered = o.branch || !rdm::IsBroadcast(parsed.message.destination);
    return o;
  }
}

// One reply ends a request, whereas a discovery ends only in a later Next. Without a current job,
// the reply is ignored.
void RdmPort::Reply(const rdm::LineReply& reply) {
  if (!job_) return;
  if (job_->kind != RdmJob::Kind::kRequest) {
    agent_.Reply(reply);
    return;
  }
  RdmOutcome outcome{job_->ticket, RdmOutcome::Status::kNoResponse, {}, {}};
  switch (reply.kind) {
    case rdm::LineReply::Kind::kNone:
      break;
    case rdm::LineReply::Kind::kFrame:
    case rdm::LineReply::Kind::kDub:
      outcome.status = RdmOutcome::Status::kResponse;
      outcome.bytes.assign(reply.bytes.begin(),
                           reply.bytes.begin() + static_cast<std::ptrdiff_t>(reply.size));
      break;
    case rdm::LineReply::Kind::kCollision:
      outcome.status = RdmOutcome::Status::kBadResponse;
      break;
  }
  Finish(std::move(outcome));
}

// Empties the queue under the lock but reports after releasing it, so the callback may use the
// port. The started job is reported first, then the queued ones in order.
void RdmPort::Abandon() {
  std::deque<RdmJob> left;
  {
    std::lock_guard lock(mu_);
    left.swap(queue_);
  }
  if (job_) Finish(RdmOutcome{job_->ticket, RdmOutcome::Status::kGone, {}, {}});
  for (const RdmJob& j : left) done_(RdmOutcome{j.ticket, RdmOutcome::Status::kGone, {}, {}});
}

// Clears the job before calling done_, so Busy no longer counts it while the callback runs.
void RdmPort::Finish(RdmOutcome outcome) {
  job_.reset();
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  done_(std::move(outcome));
}

}  // namespace tarvex
