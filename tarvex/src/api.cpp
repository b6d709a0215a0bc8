// SPDX-License-Identifier: MIT
// The exported C functions: the driver contract, the event-loop extension and
// the simulation interface. Each checks its pointers and hands over to the
// library's one instance.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "rdm/emulated_line.h"
#include "rdm/wire.h"
#include "tarvex/include/tarvex.h"
#include "tarvex/include/tarvex_sim.h"
#include "tarvex/src/control_protocol.h"
#include "tarvex/src/library.h"
#include "tarvex/src/messages.h"
#include "tarvex/src/serial.h"

using tarvex::TheLibrary;

namespace {

// A serial argument of the contract: 16 bytes, anything in them. Text that is
// no serial simply matches no device.
std::optional<tarvex::Serial> Arg(const unsigned char* serial) {
  if (serial == nullptr) return std::nullopt;
  return tarvex::SerialFromBytes(serial);
}

// A serial argument of the simulation interface: NUL-terminated text.
std::shared_ptr<tarvex::VirtualDevice> SimDevice(const char* serial) {
  if (serial == nullptr) return nullptr;
  // Reading stops after 17 characters, one more than a serial has, so an overlong text arrives as
  // too long instead of being cut to a valid-looking 16.
  const auto s = tarvex::ParseSerial(std::string_view(serial, strnlen(serial, 17)));
  // A malformed serial and an unknown one both end as null, which the callers report as
  // TARVEX_SIM_NO_DEVICE. The shared pointer keeps the device object alive for the caller even if
  // it is unplugged meanwhile.
  if (!s) return nullptr;
  return TheLibrary().virtual_backend->Find(*s);
}

std::optional<veltrane::rdm::Uid> ParseSimUid(const char* text) {
  if (text == nullptr) return std::nullopt;
  // "MMMM:DDDDDDDD" has 13 characters; the limit of 14 shows a longer text as too long and keeps
  // the read inside the 14-byte uid field of tarvex_sim_responder even when that has no NUL.
  return veltrane::rdm::ParseUid(std::string_view(text, strnlen(text, 14)));
}

}  // namespace

extern "C" {

// The caller's buffer must hold TARVEX_LIST_BYTES (512): no size is passed, so only a null pointer
// can be refused here.
int32_t GetAllConnectedInterfaces(unsigned char* list) {
  if (list == nullptr) return tarvex::kBadArgument;
  TheLibrary().registry.GetConnected(list);
  return tarvex::kDone;
}

int32_t GetAllOpenedInterfaces(unsigned char* list) {
  if (list == nullptr) return tarvex::kBadArgument;
  TheLibrary().registry.GetOpened(list);
  return tarvex::kDone;
}

// The frame pointers go to the registry as given. Both frames have to outlive the link, since
// tarvex_dispatch reads and writes them for as long as it is open.
int32_t OpenLink(const unsigned char* serial, unsigned char* dmx_out, unsigned char* dmx_in) {
  const auto s = Arg(serial);
  if (!s) return tarvex::kBadArgument;
  return TheLibrary().registry.OpenLink(*s, dmx_out, dmx_in);
}

int32_t CloseLink(const unsigned char* serial) {
  const auto s = Arg(serial);
  if (!s) return tarvex::kBadArgument;
  return TheLibrary().registry.CloseLink(*s);
}

int32_t CloseAllLinks(void) {
  return TheLibrary().registry.CloseAllLinks();
}

// The mode is not examined here; the registry's result is what the caller gets.
int32_t SetInterfaceMode(const unsigned char* serial, int32_t mode) {
  const auto s = Arg(serial);
  if (!s) return tarvex::kBadArgument;
  return TheLibrary().registry.SetMode(*s, mode);
}

int32_t RegisterInterfaceChangeNotification(TarvexNotifyProc proc) {
  TheLibrary().registry.RegisterInterfaceChange(proc);
  return tarvex::kDone;
}

int32_t RegisterInputChangeNotification(TarvexNotifyProc proc) {
  TheLibrary().registry.RegisterInputChange(proc);
  return tarvex::kDone;
}

int32_t RegisterInputChangeBlockNotification(TarvexBlockNotifyProc proc) {
  TheLibrary().registry.RegisterInputChangeBlock(proc);
  return tarvex::kDone;
}

int32_t UnregisterInterfaceChangeNotification(void) {
  TheLibrary().registry.UnregisterInterfaceChange();
  return tarvex::kDone;
}

// The interface has no separate call to unregister the procedure set by
// RegisterInputChangeBlockNotification.
int32_t UnregisterInputChangeNotification(void) {
  TheLibrary().registry.UnregisterInputChange();
  return tarvex::kDone;
}

int32_t SetInterfaceAdvTxConfig(const unsigned char* serial, unsigned char control,
                                uint16_t break_time, uint16_t mab_time, uint16_t interbyte_time,
                                uint16_t interframe_time, int32_t channel_count,
                                int32_t start_byte) {
  const auto s = Arg(serial);
  if (!s) return tarvex::kBadArgument;
  // The fields are filled by position. The four times share one type, so swapping two of them,
  // here or in the declaration of AdvTxConfig, would still compile and silently exchange their
  // values.
  const tarvex::AdvTxConfig config{control,         break_time,    mab_time,  interbyte_time,
                                   interframe_time, channel_count, start_byte};
  return TheLibrary().registry.SetAdvTxConfig(*s, config);
}

int32_t StoreInterfaceAdvTxConfig(const unsigned char* serial) {
  const auto s = Arg(serial);
  if (!s) return tarvex::kBadArgument;
  return TheLibrary().registry.StoreAdvTxConfig(*s);
}

uint16_t GetDeviceVersion(const unsigned char* serial) {
  const auto s = Arg(serial);
  // The result is unsigned, so a missing serial gives 0 and not an error code: -2 would come out
  // as 0xFFFE and read as version 255.254.
  return s ? TheLibrary().registry.Version(*s) : 0;
}

int tarvex_notification_fd(void) {
  return TheLibrary().registry.notification_fd();
}

void tarvex_dispatch(void) {
  // The registry runs first, so a message kept while it works can be delivered by the same call
  // instead of waiting for the next one.
  TheLibrary().registry.Dispatch();
  tarvex::DeliverMessages();
}

void tarvex_set_message_proc(TarvexMessageProc proc) {
  tarvex::SetMessageProc(proc);
}

// RDM extension.

int32_t tarvex_rdm_capable(const unsigned char* serial) {
  const auto s = Arg(serial);
  if (!s) return tarvex::kBadArgument;
  return TheLibrary().registry.RdmCapable(*s);
}

int32_t tarvex_rdm_request(const unsigned char* serial, const unsigned char* frame, int32_t length,
                           TarvexRdmProc proc, void* context) {
  const auto s = Arg(serial);
  // The cast makes this a signed comparison, so a negative length is refused here and never
  // reaches the assign below. Only the length is checked at this point, not the START Code or the
  // checksum.
  if (!s || frame == nullptr || length < static_cast<int32_t>(veltrane::rdm::kMinFrame) ||
      length > TARVEX_RDM_MAX_FRAME) {
    return tarvex::kBadArgument;
  }
  tarvex::RdmJob job;
  job.kind = tarvex::RdmJob::Kind::kRequest;
  job.request.assign(frame, frame + length);
  return TheLibrary().registry.RdmStart(*s, std::move(job), proc, context);
}

int32_t tarvex_rdm_discover(const unsigned char* serial, int32_t incremental, TarvexRdmProc proc,
                            void* context) {
  const auto s = Arg(serial);
  if (!s) return tarvex::kBadArgument;
  tarvex::RdmJob job;
  // Any non-zero value selects the incremental search. The job carries no request frame.
  job.kind = incremental != 0 ? tarvex::RdmJob::Kind::kDiscoverIncremental
                              : tarvex::RdmJob::Kind::kDiscoverFull;
  return TheLibrary().registry.RdmStart(*s, std::move(job), proc, context);
}

// Simulation interface.

int32_t tarvex_sim_reset(const char* devices) {
  auto& lib = TheLibrary();
  // The links and procedures go before the devices, so that unplugging finds no link to end and no
  // procedure to tell about it.
  lib.registry.CloseAllLinks();
  lib.registry.UnregisterInterfaceChange();
  lib.registry.UnregisterInputChange();
  lib.virtual_backend->UnplugAll();
  std::vector<std::string> errors;
  int32_t result = TARVEX_SIM_OK;
  for (const auto& serial :
       tarvex::ParseVirtualDeviceList(devices != nullptr ? devices : "", &errors)) {
    // A refused serial does not stop the loop; the remaining ones are still plugged.
    if (!lib.virtual_backend->Plug(serial)) result = TARVEX_SIM_REFUSED;
  }
  // Comes last because unplugging and plugging above can themselves raise notifications, which the
  // program should not see after a reset.
  lib.registry.DropPending();
  // Errors in the list outrank a refusal, and the serials that were parsed stay plugged even then.
  return errors.empty() ? result : TARVEX_SIM_BAD_ARGUMENT;
}

int32_t tarvex_sim_plug(const char* serial) {
  if (serial == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  // SimDevice cannot be used, as the device does not exist yet. A malformed serial is therefore
  // TARVEX_SIM_BAD_ARGUMENT here, where the calls that look a device up answer
  // TARVEX_SIM_NO_DEVICE.
  const auto s = tarvex::ParseSerial(std::string_view(serial, strnlen(serial, 17)));
  if (!s) return TARVEX_SIM_BAD_ARGUMENT;
  return TheLibrary().virtual_backend->Plug(*s) ? TARVEX_SIM_OK : TARVEX_SIM_REFUSED;
}

int32_t tarvex_sim_unplug(const char* serial) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  // Unplug can still fail if the device went away after the lookup; that gets the same answer as
  // an unknown serial.
  return TheLibrary().virtual_backend->Unplug(d->serial()) ? TARVEX_SIM_OK : TARVEX_SIM_NO_DEVICE;
}

int32_t tarvex_sim_set_input(const char* serial, int32_t first, const unsigned char* levels,
                             int32_t count) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  // With first 510 there is room for 512 - 509 = 3 channels, so a count of 4 is refused.
  // Subtracting from the frame length, after first is known to be at least 1, avoids the overflow
  // that first + count could have. A null levels is refused even for a count of 0.
  if (levels == nullptr || first < 1 || count < 0 ||
      count > static_cast<int32_t>(tarvex::kFrameLen) - (first - 1)) {
    return TARVEX_SIM_BAD_ARGUMENT;
  }
  // The channel stays 1-based when handed on.
  d->SetExternalInput(static_cast<std::size_t>(first),
                      std::span(levels, static_cast<std::size_t>(count)));
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_set_loopback(const char* serial, int32_t plugged) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  d->SetLoopback(plugged != 0);
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_get_output(const char* serial, unsigned char* levels) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  if (levels == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  const auto frame = d->DmxOutput();
  // The whole frame is copied whatever the caller needs, so levels must have room for 512 bytes.
  std::memcpy(levels, frame.data(), frame.size());
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_get_input(const char* serial, unsigned char* levels) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  if (levels == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  const auto frame = d->DmxInput();
  std::memcpy(levels, frame.data(), frame.size());
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_get_mode(const char* serial) {
  const auto d = SimDevice(serial);
  // Mode 0 (Standby) is a valid answer, so callers must test for a negative result and not for
  // zero.
  return d ? d->Mode() : TARVEX_SIM_NO_DEVICE;
}

int32_t tarvex_sim_get_timing(const char* serial, tarvex_sim_timing* timing) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  if (timing == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  const tarvex::TimingState t = d->Timing();
  *timing = tarvex_sim_timing{};
  timing->control = t.current.control;
  timing->break_time = t.current.break_time;
  timing->mab_time = t.current.mab_time;
  timing->interbyte_time = t.current.interbyte_time;
  timing->interframe_time = t.current.interframe_time;
  timing->channel_count = t.current.channel_count;
  timing->start_byte = t.current.start_byte;
  timing->set_count = t.set_count;
  timing->stored = t.stored ? 1 : 0;
  // With nothing stored, the stored_ fields keep the zeros written above; the stored flag tells
  // that apart from a kept timing whose values are zero.
  if (t.stored) {
    timing->stored_control = t.stored->control;
    timing->stored_break_time = t.stored->break_time;
    timing->stored_mab_time = t.stored->mab_time;
    timing->stored_interbyte_time = t.stored->interbyte_time;
    timing->stored_interframe_time = t.stored->interframe_time;
    timing->stored_channel_count = t.stored->channel_count;
    timing->stored_start_byte = t.stored->start_byte;
  }
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_set_version(const char* serial, uint16_t version) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  d->SetVersion(version);
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_rdm_add(const char* serial, const tarvex_sim_responder* responder) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  if (responder == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  const auto uid = ParseSimUid(responder->uid);
  // The length is bounded by the field, so a label without a NUL counts as 33 characters and is
  // not read past its end. The view points into the caller's struct; the configuration below takes
  // its own copy.
  const std::string_view label(responder->label,
                               strnlen(responder->label, sizeof responder->label));
  // A broadcast UID addresses many responders and cannot be the identity of one. The read-only
  // members of the struct are not examined, nor are they copied below.
  if (!uid || veltrane::rdm::IsBroadcast(*uid) || responder->footprint > tarvex::kFrameLen ||
      responder->start_address < 1 || responder->start_address > tarvex::kFrameLen ||
      label.size() > veltrane::rdm::kMaxLabel) {
    return TARVEX_SIM_BAD_ARGUMENT;
  }
  veltrane::rdm::ResponderConfig config;
  config.uid = *uid;
  config.model_id = responder->model_id != 0 ? responder->model_id : 1;
  config.footprint = responder->footprint;
  config.start_address = responder->start_address;
  config.identify = responder->identify != 0;
  config.label = std::string(label);
  // WithResponders hands the line to the lambda and returns the lambda's result. The other
  // responder calls work the same way, so line, and a Responder found in it, should be used only
  // inside the lambda.
  return d->WithResponders([&](veltrane::rdm::EmulatedLine& line) {
    return line.Add(config) ? TARVEX_SIM_OK : TARVEX_SIM_REFUSED;
  });
}

int32_t tarvex_sim_rdm_remove(const char* serial, const char* uid) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  const auto u = ParseSimUid(uid);
  if (!u) return TARVEX_SIM_BAD_ARGUMENT;
  return d->WithResponders([&](veltrane::rdm::EmulatedLine& line) {
    // The same code stands for an unknown device and for a UID that is not on its line.
    return line.Remove(*u) ? TARVEX_SIM_OK : TARVEX_SIM_NO_DEVICE;
  });
}

int32_t tarvex_sim_rdm_get(const char* serial, const char* uid, tarvex_sim_responder* responder) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  const auto u = ParseSimUid(uid);
  if (!u || responder == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  return d->WithResponders([&](veltrane::rdm::EmulatedLine& line) {
    const veltrane::rdm::Responder* r = line.Find(*u);
    // Returns before the struct is cleared, so the caller's copy is untouched when the responder
    // is not found.
    if (r == nullptr) return TARVEX_SIM_NO_DEVICE;
    *responder = tarvex_sim_responder{};
    const std::string text = veltrane::rdm::FormatUid(r->uid());
    // The extra byte is the NUL: 13 characters and the terminator fill the uid field exactly.
    std::memcpy(responder->uid, text.c_str(), text.size() + 1);
    const veltrane::rdm::DeviceInfo info = r->device_info();
    responder->model_id = info.model_id;
    responder->footprint = info.footprint;
    // Taken from the configuration and not from info, because in E1.20 the DEVICE_INFO of a device
    // with footprint 0 carries 0xFFFF in place of a start address.
    responder->start_address = r->config().start_address;
    responder->personality = info.personality;
    responder->personality_count = info.personality_count;
    responder->sub_device_count = info.sub_device_count;
    responder->identify = r->config().identify ? 1 : 0;
    responder->muted = r->muted() ? 1 : 0;
    const std::string& label = r->config().label;
    // At most 32 of the 33 bytes are written, so the last one keeps its zero from the clearing
    // above and terminates the label.
    std::memcpy(responder->label, label.data(),
                std::min(label.size(), sizeof responder->label - 1));
    return TARVEX_SIM_OK;
  });
}

int32_t tarvex_sim_rdm_update(const char* serial, const tarvex_sim_responder* responder) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  if (responder == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  const auto u = ParseSimUid(responder->uid);
  const std::string_view label(responder->label,
                               strnlen(responder->label, sizeof responder->label));
  // The start address is missing from this check because SetStartAddress judges it below. model_id
  // is not used by an update.
  if (!u || responder->footprint > tarvex::kFrameLen || label.size() > veltrane::rdm::kMaxLabel) {
    return TARVEX_SIM_BAD_ARGUMENT;
  }
  return d->WithResponders([&](veltrane::rdm::EmulatedLine& line) {
    veltrane::rdm::Responder* r = line.Find(*u);
    if (r == nullptr) return TARVEX_SIM_NO_DEVICE;
    // Goes first, as the one setter whose refusal is examined: a bad address returns before
    // footprint, identify and label are touched, so the update is not left half done.
    if (!r->SetStartAddress(responder->start_address)) return TARVEX_SIM_BAD_ARGUMENT;
    r->SetFootprint(responder->footprint);
    r->SetIdentify(responder->identify != 0);
    r->SetLabel(label);
    return TARVEX_SIM_OK;
  });
}

int32_t tarvex_sim_rdm_count(const char* serial) {
  const auto d = SimDevice(serial);
  if (!d) return TARVEX_SIM_NO_DEVICE;
  return d->WithResponders([](veltrane::rdm::EmulatedLine& line) {
    // The cast gives the lambda the 32-bit result type of the C function instead of the
    // container's size type.
    return static_cast<int32_t>(line.responders().size());
  });
}

int32_t tarvex_sim_step(int32_t frames) {
  // An out-of-range count is refused whole and steps nothing.
  if (frames < 1 || frames > tarvex::kMaxStepFrames) return TARVEX_SIM_BAD_ARGUMENT;
  TheLibrary().virtual_backend->Step(frames);
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_set_clock(int32_t running) {
  TheLibrary().virtual_backend->SetClockRunning(running != 0);
  return TARVEX_SIM_OK;
}

int32_t tarvex_sim_frame_period_us(void) {
  return static_cast<int32_t>(tarvex::kFramePeriod.count());
}

int32_t tarvex_sim_control(const char* line, char* reply, int32_t reply_size) {
  if (line == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  auto& lib = TheLibrary();
  // The line is run before reply is looked at, so a command takes effect even when the caller
  // passes no buffer. Reading up to one character beyond kMaxLineLen lets an overlong line still
  // be recognised as such.
  const std::string text =
      tarvex::RunControlLine(std::string_view(line, strnlen(line, tarvex::kMaxLineLen + 1)),
                             lib.registry, *lib.virtual_backend);
  if (reply != nullptr && reply_size > 0) {
    // One byte is kept for the NUL: "ok 1234" with a reply_size of 5 gives "ok 1".
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(reply_size - 1));
    std::memcpy(reply, text.data(), n);
    reply[n] = '\0';
  }
  // Judged on the full reply, so the result is right even when the buffer was too small to show
  // "ok".
  return text.starts_with("ok") ? TARVEX_SIM_OK : TARVEX_SIM_BAD_ARGUMENT;
}

int32_t tarvex_sim_listen(const char* path) {
  if (path == nullptr) return TARVEX_SIM_BAD_ARGUMENT;
  auto& lib = TheLibrary();
  // Whatever made Listen fail, the caller sees only TARVEX_SIM_REFUSED.
  return lib.control.Listen(path, lib.registry, *lib.virtual_backend) ? TARVEX_SIM_OK
                                                                      : TARVEX_SIM_REFUSED;
}

}  // extern "C"
