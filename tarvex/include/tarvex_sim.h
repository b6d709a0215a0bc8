/* SPDX-License-Identifier: MIT */
/* tarvex simulation interface: drives the library's virtual interface devices
 * from inside the process (tests, demos). The same operations are offered
 * over a Unix-domain socket (tarvex_sim_listen, or the environment variable
 * TARVEX_CONTROL_SOCKET) to the command-line client tarvexctl.
 *
 * Virtual devices: TARVEX_VIRTUAL_DEVICES holds a count ("2" gives
 * VTX0000000000001 and VTX0000000000002) or a comma-separated list of
 * 16-character serials; unset or empty, there are none. Each device has a
 * DMX output line and a DMX input line joined by a loopback cable unless an
 * external source is plugged into the input. Once per DMX frame period
 * (tarvex_sim_frame_period_us) a device refreshes its lines by its mode:
 * DMX Out takes DMX In (mode bit 0), the PC output (bit 1), both merged by
 * highest value (bits 0 and 1) or nothing (all zero); the PC input takes
 * DMX In while bit 2 is set. A new link starts in mode 0 (Standby); closing a
 * link returns the device to Standby.
 *
 * Driver behaviour worth knowing:
 *   - OpenLink for a device that already has a link is refused (-3) and the
 *     existing link, its frames and its mode stay as they were.
 *   - Removing a device ends its link; plugging it back does not restore it.
 *   - A device removed and plugged back before the program's next dispatch
 *     is first seen gone: while an interface-change procedure is registered,
 *     the device is connected again only after the call that reports its
 *     removal, and its return raises a notification of its own.
 *   - The input notifications are called once per dispatch in which some
 *     link's input frame changed. The block number is the lowest 64-channel
 *     block that changed: 0 for channels 1-64, ..., 7 for channels 449-512.
 *
 * Serial arguments here are NUL-terminated texts of exactly 16 characters.
 * Results: 0 done, or one of the negative codes below. Call these from the
 * thread that calls the driver functions. */
#ifndef TARVEX_SIM_H
#define TARVEX_SIM_H

#include <stdint.h>

#include "tarvex.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_SIM_OK 0
#define TARVEX_SIM_NO_DEVICE (-1) /* no virtual device has that serial */
#define TARVEX_SIM_BAD_ARGUMENT (-2)
#define TARVEX_SIM_REFUSED (-3) /* plugging: serial already connected or 32 devices connected */

typedef struct tarvex_sim_timing {
  unsigned char control;
  uint16_t break_time;
  uint16_t mab_time;
  uint16_t interbyte_time;
  uint16_t interframe_time;
  int32_t channel_count;
  int32_t start_byte;
  int32_t set_count; /* SetInterfaceAdvTxConfig calls the device has seen */
  int32_t stored;    /* 1 when StoreInterfaceAdvTxConfig has kept a timing */
  /* The timing kept by the last StoreInterfaceAdvTxConfig (valid if stored). */
  unsigned char stored_control;
  uint16_t stored_break_time;
  uint16_t stored_mab_time;
  uint16_t stored_interbyte_time;
  uint16_t stored_interframe_time;
  int32_t stored_channel_count;
  int32_t stored_start_byte;
} tarvex_sim_timing;

/* Emulated RDM responders behind a virtual device's output line (the
 * device carries RDM, see tarvex_rdm_request in tarvex.h). Each answers as
 * E1.20 asks: DEVICE_INFO, DEVICE_LABEL, MANUFACTURER_LABEL,
 * DEVICE_MODEL_DESCRIPTION, SOFTWARE_VERSION_LABEL, DMX_START_ADDRESS,
 * IDENTIFY_DEVICE, SUPPORTED_PARAMETERS and discovery; a NACK with
 * NR_UNKNOWN_PID for any other parameter. Several on one line collide when
 * they answer the same discovery branch, as on a real line. UIDs are texts
 * "MMMM:DDDDDDDD" (hexadecimal). */
typedef struct tarvex_sim_responder {
  char uid[14];              /* "MMMM:DDDDDDDD" and a NUL */
  uint16_t model_id;         /* tarvex_sim_rdm_add: 0 gives 1 */
  uint16_t footprint;        /* DMX slots used, 0..512 */
  uint16_t start_address;    /* 1..512 */
  uint8_t personality;       /* read only: 1 */
  uint8_t personality_count; /* read only: 1 */
  uint16_t sub_device_count; /* read only: 0 */
  int32_t identify;          /* 1 while identifying */
  int32_t muted;             /* read only: muted by discovery */
  char label[33];            /* device label, NUL-terminated */
} tarvex_sim_responder;

/* Adds a responder with the UID, model, footprint, start address, identify
 * and label of `responder`. TARVEX_SIM_REFUSED when one with that UID is on
 * the line already. */
TARVEX_API int32_t tarvex_sim_rdm_add(const char* serial, const tarvex_sim_responder* responder);
TARVEX_API int32_t tarvex_sim_rdm_remove(const char* serial, const char* uid);
/* Fills `responder` for the responder `uid`. */
TARVEX_API int32_t tarvex_sim_rdm_get(const char* serial, const char* uid,
                                      tarvex_sim_responder* responder);
/* Sets footprint, start address, identify and label of the responder named
 * by responder->uid, as an operator at the fixture would. */
TARVEX_API int32_t tarvex_sim_rdm_update(const char* serial, const tarvex_sim_responder* responder);
/* The number of responders on the line (or a negative code). */
TARVEX_API int32_t tarvex_sim_rdm_count(const char* serial);

/* Back to a known state: closes every link, forgets the notification
 * procedures and pending notifications, removes every virtual device and
 * plugs those of `devices` (the syntax of TARVEX_VIRTUAL_DEVICES; NULL or ""
 * for none). The clock is left as it is. */
TARVEX_API int32_t tarvex_sim_reset(const char* devices);

TARVEX_API int32_t tarvex_sim_plug(const char* serial);
TARVEX_API int32_t tarvex_sim_unplug(const char* serial);

/* Sets `count` channels of the external source from channel `first` (1-based)
 * and plugs the source into DMX In in place of the loopback cable. */
TARVEX_API int32_t tarvex_sim_set_input(const char* serial, int32_t first,
                                        const unsigned char* levels, int32_t count);
/* 1 plugs the loopback cable back in (the external source is kept for later),
 * 0 cuts it: DMX In then carries the external source (zero until set). */
TARVEX_API int32_t tarvex_sim_set_loopback(const char* serial, int32_t plugged);

/* 512 levels of the DMX output line / the DMX input line. */
TARVEX_API int32_t tarvex_sim_get_output(const char* serial, unsigned char* levels);
TARVEX_API int32_t tarvex_sim_get_input(const char* serial, unsigned char* levels);
/* The device's mode 0..7, or a negative code. */
TARVEX_API int32_t tarvex_sim_get_mode(const char* serial);
TARVEX_API int32_t tarvex_sim_get_timing(const char* serial, tarvex_sim_timing* timing);
TARVEX_API int32_t tarvex_sim_set_version(const char* serial, uint16_t version);

/* Refreshes every virtual device `frames` times (1..100000) and makes the
 * notification descriptor readable, as that many frame periods would. */
TARVEX_API int32_t tarvex_sim_step(int32_t frames);
/* 0 stops the library's frame clock (tests then step by hand), 1 restarts it. */
TARVEX_API int32_t tarvex_sim_set_clock(int32_t running);
TARVEX_API int32_t tarvex_sim_frame_period_us(void);

/* Runs one line of the control protocol (as tarvexctl sends it) and writes
 * the reply line, NUL-terminated, truncated to reply_size. Returns 0 when the
 * reply is "ok ...", TARVEX_SIM_BAD_ARGUMENT for an "error: ..." reply. */
TARVEX_API int32_t tarvex_sim_control(const char* line, char* reply, int32_t reply_size);

/* Starts serving the control protocol on a Unix-domain socket at `path`
 * (a stale socket file there is replaced). One server per process. */
TARVEX_API int32_t tarvex_sim_listen(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_SIM_H */
