// SPDX-License-Identifier: MIT
// Serves the control protocol (control_protocol.h) on a Unix-domain stream
// socket, on a thread of its own. Lines are bounded; a client that sends a
// longer line gets an error and the rest of that line is skipped; a client
// that does not read its replies is dropped. Nothing a client sends can stop
// the server or the program.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace tarvex {

class Registry;
class VirtualBackend;

class ControlServer {
 public:
  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // False (with the reason on stderr) when the socket cannot be made, or a
  // server already runs.
  bool Listen(const std::string& path, Registry& registry, VirtualBackend& backend);
  // Ends the thread, closes the connections and removes the socket file.
  void Stop();

 private:
  void Serve(Registry& registry, VirtualBackend& backend);

  std::mutex mu_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace tarvex
