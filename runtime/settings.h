// SPDX-License-Identifier: MIT
// veltrane's settings file: veltrane.ini, the node's configuration kept from
// one run to the next (the INI engine is ini_file.h; this file knows the keys).
// Linked only into programs that keep settings; veltrane-basic is built
// without it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "artnet/addressing.h"
#include "config/node_config.h"
#include "runtime/event_log.h"
#include "runtime/ini_file.h"
#include "runtime/runtime.h"

namespace veltrane::runtime {

inline constexpr const char* kSettingsFileName = "veltrane.ini";
inline constexpr const char* kArtNetSection = "ArtNet Control";
inline constexpr const char* kPortSection = "Port Control";
// The service's own keys: [Service Control] Http= (where its HTTP side
// listens: ADDR:PORT, PORT or off). Read at the start only; never written.
inline constexpr const char* kServiceSection = "Service Control";
inline constexpr const char* kHttpKey = "Http";
// The mask of both Art-Net networks (2.0.0.0/8, 10.0.0.0/8).
inline constexpr const char* kArtNetMask = "255.0.0.0";

// LoadState once before the runtime handles any event, SaveState on each
// close request. The file is opened anew each time, so a relative path is
// taken from the current directory of that moment.
//
// The keys are the window's 21 (list positions: the adapter's, the network's,
// each port's device among those connected, and values: sub-net, universes,
// modes) and, per port, the device's serial ("If1Serial"...), which wins over
// its list position when present: a device is found again whatever order the
// devices were plugged in; then the Art-Net 4 and sACN keys: the Net ("Net"),
// the sACN priority ("AcnPriority"), each port's protocol
// ("Uni1ProtocolIndex"...) and own sACN universe ("Uni1SacnUniverse"...,
// 1..63999; 0: the Port-Address's) and the failsafe ("Failsafe",
// "FailsafeSeconds"), written only once they leave their defaults.
// A value the configuration cannot take is reported
// (key and value) and the start-up choice kept, and a choice that is not
// made (no adapter) never writes -1 over what the file holds.
class SettingsFile final : public Settings {
 public:
  enum class Kind {
    kWindow,   // the file holds the user's choices; programming lasts a run
    kService,  // the file also keeps what a console programmed (names,
               // sub-net, universes), as a hardware node keeps it, and is
               // the operator's to edit while the service runs
  };
  // A line for the operator's log.
  struct Told {
    LogPriority priority;
    std::string text;
  };

  explicit SettingsFile(std::string path = kSettingsFileName, Kind kind = Kind::kWindow)
      : path_(std::move(path)), kind_(kind) {}

  const std::string& path() const { return path_; }

  // Reads the file's values and applies them as the configuration's
  // commands: network and addressing, then each port's device, then the
  // modes. No file: nothing happens, except that a service names itself
  // after the machine and chooses its adapter. Returns one line per problem
  // (an unreadable file, a value the configuration cannot take).
  std::optional<std::string> LoadState(Runtime& runtime) override;
  // Writes the keys, replacing those already in the file; on failure the
  // file is left as it was. A service's file that changed on disk since it
  // was last read or written is reloaded first, a read-only one is never
  // replaced, and a value the service refused keeps its line as the
  // operator wrote it (unless a console changed what it stands for).
  std::optional<std::string> SaveState(Runtime& runtime) override;
  std::string Describe() const override { return AbsoluteSettingsPath(path_); }
  // SaveState in its halves (runtime.h): a prepared text is known as the
  // file's own until Written() says it was not written, so neither a save
  // nor a reload meanwhile takes it for the operator's edit.
  Prepared PrepareSave(Runtime& runtime) override;
  std::optional<std::string> WriteText(const std::string& text) const override;
  void Written(const std::string& text, bool failed) override;
  // The failsafe scene, in "<file>.scene" beside it (runtime/failsafe_scene.h).
  std::optional<std::string> SaveScene(const FailsafeScene& scene) override;

  // --- The service's file, edited while it runs ---
  struct Reloaded {
    bool changed = false;    // the file differed from what was last read or written
    std::vector<Told> told;  // each change applied, each value refused
  };
  // Applies what the operator changed in the file since the service last
  // read or wrote it, key by key, through the configuration's commands: an
  // unchanged file changes nothing, and what a console programmed that the
  // edit does not touch stays in force.
  Reloaded Reload(Runtime& runtime);
  // Whether the file exists and may not be written: then it is never
  // replaced.
  bool ReadOnly() const;
  // Lines for the log gathered outside LoadState()'s problems (the
  // adapter's choice and why, unknown keys, a reload a save made first),
  // handed over once.
  std::vector<Told> TakeTold() { return std::exchange(told_, {}); }

  // The two halves without the file: what LoadState does with a document
  // it read (`file_exists` false: there was none), and what SaveState
  // writes into the document before saving it. A reload applies only the
  // keys the document holds (kChanged).
  enum class Scope { kStart, kChanged };
  std::optional<std::string> Apply(const IniFile& ini, bool file_exists, Runtime& runtime,
                                   Scope scope = Scope::kStart);
  void Fill(IniFile& ini, Runtime& runtime) const;

 private:
  // What the file held when last read or written, and the keys refused.
  void Remember(const IniFile& ini, bool exists);
  // The file's text (nothing: no file) is what was last read or written, or
  // a prepared text not yet written.
  bool Known(const std::optional<std::string>& text) const;
  void NoteRefused(const IniFile& ini, Runtime& runtime);
  void TellUnknownKeys(const IniFile& ini, const std::vector<std::string>* only);
  // The scene beside the file, to the runtime; a line when it is damaged,
  // or missing while the failsafe is "scene".
  std::optional<std::string> LoadScene(Runtime& runtime) const;
  void ChooseDefaultAdapter(const IniFile& ini, Runtime& runtime,
                            std::vector<config::Command>& network);

  std::string path_;
  Kind kind_;
  // The file's text as last read or written; nothing: there was none.
  std::optional<std::string> known_text_;
  std::vector<std::string> pending_;  // prepared, not yet Written()
  // Its values by key ("section\nkey", lower case).
  std::map<std::string, std::string> known_values_;
  // Their keys as the file spells them.
  std::map<std::string, std::string> known_names_;
  // The keys whose values the last Apply() refused, and those refused since
  // the file was last read or written, with what Fill() wrote for them
  // then: while it still does, the operator's line stays.
  std::vector<IniFile::Entry> refused_now_;
  std::map<std::string, IniFile::Entry> refused_;
  std::vector<Told> told_;
  // The adapter's own address the service chose to answer as, for the
  // custom network's texts of the same Apply().
  std::optional<artnet::ArtNetwork> adopted_;
};

// The service's Http= value in the file at `path`; nullopt when the file or
// the key is missing.
std::optional<std::string> ReadHttpSetting(const std::string& path);

// A node name as a settings value: bytes up to the first zero, with control
// bytes, '%', quotes and blanks at either end written as %XX, so that any
// name a console sends survives the file. Decoding takes %XX back and leaves
// anything else as it is.
std::string EncodeName(std::span<const std::uint8_t> name);
std::vector<std::uint8_t> DecodeName(std::string_view text);

}  // namespace veltrane::runtime
