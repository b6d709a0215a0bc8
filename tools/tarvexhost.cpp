// SPDX-License-Identifier: MIT
// tarvexhost: a minimal program that loads libtarvex.so the way the window
// programs do, for demos and scripts: it links every connected device with
// one shared output frame and one input frame in a given mode, runs the
// library's notifications in a poll loop, and reports what happens.
//
//   tarvexhost [MODE [SECONDS]]     MODE 0..7 (default 6), SECONDS 1..3600 (default 60)
//
// The output frame carries a ramp (channel n = n mod 256) so that a device's
// DMX output can be recognised. Devices plugged in later are linked too.
#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvex.h"

namespace {

unsigned char out_frame[TARVEX_FRAME_LEN];
unsigned char in_frame[TARVEX_FRAME_LEN];
int link_mode = 6;
volatile std::sig_atomic_t stop = 0;

void LinkAll() {
  unsigned char list[TARVEX_LIST_BYTES];
  GetAllConnectedInterfaces(list);
  for (int slot = 0; slot < TARVEX_LIST_SLOTS; ++slot) {
    const unsigned char* serial = list + slot * TARVEX_SERIAL_LEN;
    if (std::memcmp(serial, "0000000000000000", TARVEX_SERIAL_LEN) == 0) break;
    // Refused for devices already linked: harmless.
    if (OpenLink(serial, out_frame, in_frame) == 0) {
      SetInterfaceMode(serial, link_mode);
      std::printf("linked %.16s in mode %d\n", reinterpret_cast<const char*>(serial), link_mode);
    }
  }
  std::fflush(stdout);
}

void OnInterfaceChange() {
  std::printf("interface change\n");
  LinkAll();
}

void OnInputBlockChange(uint32_t block) {
  std::printf("input change, block %u: channels 1-4 = %u %u %u %u\n", block, in_frame[0],
              in_frame[1], in_frame[2], in_frame[3]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  if (argc > 1) link_mode = std::atoi(argv[1]);
  if (argc > 2) seconds = std::atol(argv[2]);
  if (link_mode < 0 || link_mode > 7 || seconds < 1 || seconds > 3600 || argc > 3) {
    std::fprintf(stderr, "usage: tarvexhost [MODE 0..7 [SECONDS 1..3600]]\n");
    return 2;
  }
  for (int i = 0; i < TARVEX_FRAME_LEN; ++i)
    out_frame[i] = static_cast<unsigned char>((i + 1) % 256);

  // Ending on a signal like at the end of the time lets the library unload
  // normally (and remove its control socket).
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::signal(SIGINT, [](int) { stop = 1; });

  RegisterInterfaceChangeNotification(&OnInterfaceChange);
  RegisterInputChangeBlockNotification(&OnInputBlockChange);
  LinkAll();

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pollfd p{tarvex_notification_fd(), POLLIN, 0};
  while (!stop && std::chrono::steady_clock::now() < end) {
    if (poll(&p, 1, 200) > 0) tarvex_dispatch();
  }
  CloseAllLinks();
  UnregisterInputChangeNotification();
  UnregisterInterfaceChangeNotification();
  std::printf("done\n");
  return 0;
}
