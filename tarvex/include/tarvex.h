/* SPDX-License-Identifier: MIT */
/* tarvex: driver library for USB DMX512 interface devices.
 *
 * The C interface every program loads. Serials are exactly 16 non-zero
 * characters without terminator; "0000000000000000" means "no device".
 * Lists are 32 serial slots (512 bytes), written whole: devices first, every
 * other slot "0000000000000000".
 *
 * Threads: every function is called from one thread, the caller's event-loop
 * thread. Notification procedures are never called from the library's own
 * threads: when notifications are pending the descriptor from
 * tarvex_notification_fd() becomes readable, and tarvex_dispatch() runs them on
 * the calling thread. The library reads a link's output frame and writes its
 * input frame only inside tarvex_dispatch(), so the caller's frames need no
 * locking.
 *
 * A device sends the output frame as it was at the caller's last dispatch,
 * taken whole when its next DMX frame starts. A caller may therefore call
 * tarvex_dispatch() after every change of its output frames, with or
 * without pending notifications: with none pending the call only compares
 * each link's output frame with the one taken before and takes a changed one
 * (no lock, no system call, no procedure).
 *
 * Behaviour the callers may rely on beyond the calls' own comments:
 *   - A new link starts in mode 0 (Standby); CloseLink returns the device to
 *     Standby. OpenLink for a device that already has a link is refused and the
 *     existing link, its frames and its mode stay as they were.
 *   - Removing a device ends its link; plugging it back does not restore it.
 *   - The interface-change procedure runs once per dispatch after one or more
 *     devices came or went. The input procedures run once per dispatch in which
 *     some link's input frame changed; the block number is the lowest 64-channel
 *     block that changed (0 for channels 1-64 ... 7 for channels 449-512).
 *   - tarvex_dispatch() called from inside a procedure does nothing. */
#ifndef TARVEX_H
#define TARVEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARVEX_SERIAL_LEN 16
#define TARVEX_LIST_SLOTS 32
#define TARVEX_LIST_BYTES (TARVEX_SERIAL_LEN * TARVEX_LIST_SLOTS)
#define TARVEX_FRAME_LEN 512

#if defined(__GNUC__)
#define TARVEX_API __attribute__((visibility("default")))
#else
#define TARVEX_API
#endif

typedef void (*TarvexNotifyProc)(void);
/* The block number arrives as one byte in a 32-bit slot. */
typedef void (*TarvexBlockNotifyProc)(uint32_t block);

/* Results of the calls below: 0 done, negative on failure. Callers of the
 * driver contract do not examine them; tests may. */
TARVEX_API int32_t GetAllConnectedInterfaces(unsigned char* list);
TARVEX_API int32_t GetAllOpenedInterfaces(unsigned char* list);
TARVEX_API int32_t OpenLink(const unsigned char* serial, unsigned char* dmx_out,
                            unsigned char* dmx_in);
TARVEX_API int32_t CloseLink(const unsigned char* serial);
TARVEX_API int32_t CloseAllLinks(void);
TARVEX_API int32_t SetInterfaceMode(const unsigned char* serial, int32_t mode);
TARVEX_API int32_t RegisterInterfaceChangeNotification(TarvexNotifyProc proc);
TARVEX_API int32_t RegisterInputChangeNotification(TarvexNotifyProc proc);
TARVEX_API int32_t RegisterInputChangeBlockNotification(TarvexBlockNotifyProc proc);
TARVEX_API int32_t UnregisterInterfaceChangeNotification(void);
TARVEX_API int32_t UnregisterInputChangeNotification(void);
TARVEX_API int32_t SetInterfaceAdvTxConfig(const unsigned char* serial, unsigned char control,
                                           uint16_t break_time, uint16_t mab_time,
                                           uint16_t interbyte_time, uint16_t interframe_time,
                                           int32_t channel_count, int32_t start_byte);
TARVEX_API int32_t StoreInterfaceAdvTxConfig(const unsigned char* serial);
/* Major version in the high byte, minor in the low; 0 for an unknown serial. */
TARVEX_API uint16_t GetDeviceVersion(const unsigned char* serial);

/* Event-loop extension. */
TARVEX_API int tarvex_notification_fd(void);
TARVEX_API void tarvex_dispatch(void);

/* RDM extension: ANSI E1.20 Remote Device Management on a device's DMX
 * output line, for devices that can (virtual devices, whose emulated
 * responders the simulation interface adds; "DMX USB Pro" widgets with
 * firmware 2.4 (0x0204) or later).
 *
 * Both calls return at once with a ticket (1 and up) or a negative code;
 * the device carries the job between its DMX frames (its output keeps
 * flowing) and the procedure runs later, exactly once, inside
 * tarvex_dispatch() on the calling thread, like every notification: the
 * descriptor of tarvex_notification_fd() becomes readable when an outcome
 * is waiting. A device's jobs run one at a time, in the order given.
 *
 * The procedure gets the context given, the ticket, a status and bytes that
 * are valid only during the call:
 *   TARVEX_RDM_RESPONSE      a request: the response as it came from the
 *                            line, START Code 0xCC to checksum (the raw
 *                            bytes for a DISC_UNIQUE_BRANCH); a discovery:
 *                            the device's table of responders, six bytes
 *                            per UID (manufacturer first), in UID order
 *   TARVEX_RDM_NO_RESPONSE   nothing answered in time (always for a
 *                            broadcast request); no bytes
 *   TARVEX_RDM_BAD_RESPONSE  the line carried something unreadable (a
 *                            collision), or a discovery had to stop before
 *                            it settled (the table found so far is given)
 *   TARVEX_RDM_GONE          the device was removed first; no bytes */
#define TARVEX_RDM_RESPONSE 0
#define TARVEX_RDM_NO_RESPONSE 1
#define TARVEX_RDM_BAD_RESPONSE 2
#define TARVEX_RDM_GONE 3
/* Returned by the calls below besides -1 (unknown device) and -2 (bad
 * argument). */
#define TARVEX_RDM_NOT_CAPABLE (-6)
/* The longest RDM frame: 24 header bytes, 231 of parameter data, checksum. */
#define TARVEX_RDM_MAX_FRAME 257

typedef void (*TarvexRdmProc)(void* context, uint32_t ticket, int32_t status,
                              const unsigned char* data, int32_t length);

/* 1 when the device can carry RDM, 0 when not, -1 for an unknown serial. */
TARVEX_API int32_t tarvex_rdm_capable(const unsigned char* serial);
/* Puts one request frame (START Code 0xCC to checksum, 26..257 bytes; the
 * caller's own source UID and transaction number) on the device's line and
 * reports what came back. DISC_UNIQUE_BRANCH frames are sent as discovery
 * (answered by raw bytes), every other frame as a request. The frame is
 * copied before the call returns. */
TARVEX_API int32_t tarvex_rdm_request(const unsigned char* serial, const unsigned char* frame,
                                      int32_t length, TarvexRdmProc proc, void* context);
/* Finds the responders on the device's line. Full (incremental 0): forgets
 * the device's table, un-mutes every responder and searches the whole UID
 * space. Incremental (1): un-mutes every responder, mutes the known ones one
 * by one (one that does not answer has left and leaves the table), then
 * searches for the others. Responders found are left muted, as E1.20 has it
 * after a discovery. */
TARVEX_API int32_t tarvex_rdm_discover(const unsigned char* serial, int32_t incremental,
                                       TarvexRdmProc proc, void* context);

/* Messages for the program's log. Without a procedure they go to stderr as
 * "tarvex: <text>" lines; with one, each is kept and handed to it by the next
 * tarvex_dispatch() on the calling thread (the descriptor becomes readable),
 * with a syslog level (3 error, 4 warning, 6 info) and what it says of a
 * device: TARVEX_EVENT_HUNG (it takes no data; its output is held),
 * TARVEX_EVENT_TAKES_DATA (again), TARVEX_EVENT_NO_PERMISSION (its node may
 * not be opened; tried again every second), TARVEX_EVENT_FOUND (a device on
 * that node is connected now) or TARVEX_EVENT_NONE. `serial` is the device's
 * 16 characters, or "" when none is known yet; `path` its node, or "". The
 * strings live until the procedure returns. NULL: back to stderr. */
#define TARVEX_LEVEL_ERROR 3
#define TARVEX_LEVEL_WARNING 4
#define TARVEX_LEVEL_INFO 6
#define TARVEX_EVENT_NONE 0
#define TARVEX_EVENT_HUNG 1
#define TARVEX_EVENT_TAKES_DATA 2
#define TARVEX_EVENT_NO_PERMISSION 3
#define TARVEX_EVENT_FOUND 4
typedef void (*TarvexMessageProc)(int32_t level, int32_t event, const char* serial,
                                  const char* path, const char* text);
TARVEX_API void tarvex_set_message_proc(TarvexMessageProc proc);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_H */
