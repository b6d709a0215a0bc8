// SPDX-License-Identifier: MIT
#include "service/settings_watch.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace veltrane::service {

// The callbacks given to Watch capture this, so both are taken off the loop here, before the
// UniqueFd members go. A descriptor that Start never opened or gave up on is skipped.
SettingsWatch::~SettingsWatch() {
  if (inotify_.valid() && runtime_.loop().watching(inotify_.get())) runtime_.Unwatch(inotify_.get());
  if (signal_.valid() && runtime_.loop().watching(signal_.get())) runtime_.Unwatch(signal_.get());
}

// The mask is changed for the calling thread only, and threads started later inherit it, so the
// call belongs before the first thread is created.
void SettingsWatch::BlockReloadSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SettingsWatch::Start() {
  const std::string path = settings_.Describe();  // absolute
  const auto slash = path.rfind('/');
  // "/etc/x/s.conf" splits into "/etc/x" and "s.conf". For "/s.conf" the slash is at 0 and substr
  // would give an empty folder, hence the explicit "/".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  name_ = path.substr(slash + 1);

  // Non-blocking, because OnFolderEvents reads until nothing is left and would otherwise stall the
  // runtime thread.
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // A whole write (close after writing) or a file moved in under the name
  // (an editor's rename, our own save); a removal is told by the reload.
  if (!inotify_.valid() ||
      ::inotify_add_watch(inotify_.get(), folder.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR) < 0) {
    log_.Warning("the settings folder " + folder + " cannot be watched (" + std::strerror(errno) +
                 "): an edit is applied at SIGHUP (systemctl reload veltraned) only");
    // Drops a descriptor that opened but got no folder to watch, so the destructor sees it as
    // invalid.
    inotify_.reset();
  } else {
    runtime_.Watch(inotify_.get(), "the settings folder", [this] { OnFolderEvents(); });
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  signal_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal_.valid()) {
    log_.Warning(std::string("SIGHUP cannot be taken (signalfd: ") + std::strerror(errno) +
                 "): it is ignored");
    ::signal(SIGHUP, SIG_IGN);
  } else {
    runtime_.Watch(signal_.get(), "SIGHUP", [this] { OnSignal(); });
  }
}

void SettingsWatch::OnFolderEvents() {
  // One read returns several events packed together; the alignment lets the first be read in place
  // as an inotify_event.
  alignas(inotify_event) std::array<char, 4096> buffer{};
  bool ours = false;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      // The name is padded with NULs up to len, so it is compared as a C string. An event about
      // the folder itself has len 0 and no name to read.
      if (event->len > 0 && name_ == event->name) ours = true;
      // Events vary in size: a 16-byte header with len 16 puts the next one 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  // Our own saves come by here too: the file then holds what was written,
  // and nothing is applied or said.
  if (ours) Reload(false);
}

void SettingsWatch::OnSignal() {
  signalfd_siginfo info{};
  bool asked = false;
  while (::read(signal_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    asked = true;
  }
  // A wake-up that yields no complete signal record must not count as a request; several records
  // read together lead to one reload.
  if (!asked) return;
  log_.Line("SIGHUP: reloading the settings from " + settings_.Describe());
  Reload(true);
}

void SettingsWatch::Reload(bool asked) {
  const runtime::SettingsFile::Reloaded reloaded = settings_.Reload(runtime_);
  for (const auto& line : reloaded.told) Tell(line);
  for (const auto& line : settings_.TakeTold()) Tell(line);
  // An unchanged file is mentioned only when the operator asked; after a folder event it stays
  // silent.
  if (asked && !reloaded.changed) {
    log_.Line(settings_.Describe() + " is unchanged since it was last read or written: nothing "
                                     "to apply");
  } else if (reloaded.changed && reloaded.told.empty()) {
    log_.Line(settings_.Describe() + " changed, but no value in it: nothing to apply");
  }
}

}  // namespace veltrane::service
