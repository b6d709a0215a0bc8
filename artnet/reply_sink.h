// SPDX-License-Identifier: MIT
// Components of the node (merge engine, addressing, remote programming) report
// a change that the poll reply shows through this; the Node implements it by
// sending an ArtPollReply when the last ArtPoll asked for replies on change.
#pragma once

namespace veltrane::artnet {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void ReplyIfAsked() = 0;
};

}  // namespace veltrane::artnet
