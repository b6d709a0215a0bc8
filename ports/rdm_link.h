// SPDX-License-Identifier: MIT
// The driver library's RDM calls (tarvex.h: tarvex_rdm_capable,
// tarvex_rdm_request, tarvex_rdm_discover) wrapped once.
//
// Words: a device carries RDM on its DMX output line; a job is one request
// or one discovery on that line; its outcome comes back once, as a status
// and bytes (the response frame, or the line's table of UIDs).
//
// Threads: like the rest of the binding, on the one thread that calls the
// library and its Dispatch(); the completion functions run there, inside
// Dispatch(). Ownership: each job's completion lives on the heap until the
// library reports the job (it reports every job exactly once); an RdmLink
// that ends first cuts its jobs loose, so their reports are dropped and no
// completion of a destroyed owner runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ports/driver_library.h"
#include "ports/interface_serial.h"
#include "rdm/uid.h"
#include "tarvex.h"

namespace veltrane::ports {

enum class RdmStatus : std::int32_t {
  kResponse = TARVEX_RDM_RESPONSE,
  kNoResponse = TARVEX_RDM_NO_RESPONSE,
  kBadResponse = TARVEX_RDM_BAD_RESPONSE,  // a collision, or a discovery that could not settle
  kGone = TARVEX_RDM_GONE,                 // the device went first
};

// A job started (`ticket` 1 and up), or why not: kUnknownDevice,
// kBadArgument, or kNotRdmCapable.
inline constexpr LibraryResult kNotRdmCapable = static_cast<LibraryResult>(TARVEX_RDM_NOT_CAPABLE);
struct [[nodiscard]] RdmStarted {
  LibraryResult result = LibraryResult::kDone;
  std::uint32_t ticket = 0;
};

class RdmLink {
 public:
  // A request's response frame (START Code to checksum), or nothing.
  using RequestDone = std::function<void(RdmStatus, std::span<const std::uint8_t> frame)>;
  // A discovery's table of the line, in UID order.
  using DiscoveryDone = std::function<void(RdmStatus, const std::vector<rdm::Uid>& uids)>;

  RdmLink() = default;
  ~RdmLink() {
    for (Job* job : jobs_) job->owner = nullptr;
  }
  RdmLink(const RdmLink&) = delete;
  RdmLink& operator=(const RdmLink&) = delete;

  // Whether the device carries RDM (false also for an unknown device).
  [[nodiscard]] bool Capable(const InterfaceSerial& serial) const {
    return tarvex_rdm_capable(serial.data()) == 1;
  }

  RdmStarted Request(const InterfaceSerial& serial, std::span<const std::uint8_t> frame,
                     RequestDone done) {
    auto job = std::make_unique<Job>(Job{this, std::move(done), {}});
    const std::int32_t r = tarvex_rdm_request(
        serial.data(), frame.data(), static_cast<std::int32_t>(frame.size()), &Report, job.get());
    return Started(std::move(job), r);
  }

  RdmStarted Discover(const InterfaceSerial& serial, bool incremental, DiscoveryDone done) {
    auto job = std::make_unique<Job>(Job{this, {}, std::move(done)});
    const std::int32_t r =
        tarvex_rdm_discover(serial.data(), incremental ? 1 : 0, &Report, job.get());
    return Started(std::move(job), r);
  }

  // Jobs started and not yet reported.
  [[nodiscard]] std::size_t pending() const { return jobs_.size(); }

 private:
  struct Job {
    RdmLink* owner;
    RequestDone request_done;
    DiscoveryDone discovery_done;
  };

  // A job the library took is reported once, and freed then (Report); one
  // it refused is freed here.
  RdmStarted Started(std::unique_ptr<Job> job, std::int32_t result) {
    if (result <= 0) return {static_cast<LibraryResult>(result), 0};
    jobs_.insert(job.release());
    return {LibraryResult::kDone, static_cast<std::uint32_t>(result)};
  }

  static void Report(void* context, std::uint32_t /*ticket*/, std::int32_t status,
                     const unsigned char* data, std::int32_t length) {
    const std::unique_ptr<Job> job(static_cast<Job*>(context));
    const std::span<const std::uint8_t> bytes(
        data, data == nullptr ? 0 : static_cast<std::size_t>(length));
    if (job->owner != nullptr) {
      job->owner->jobs_.erase(job.get());
      const auto s = static_cast<RdmStatus>(status);
      if (job->request_done) {
        job->request_done(s, bytes);
      } else if (job->discovery_done) {
        std::vector<rdm::Uid> uids;
        for (std::size_t i = 0; i + rdm::kUidSize <= bytes.size(); i += rdm::kUidSize) {
          uids.push_back(rdm::UidFromBytes(bytes.subspan(i)));
        }
        job->discovery_done(s, uids);
      }
    }
  }

  std::unordered_set<Job*> jobs_;
};

}  // namespace veltrane::ports
