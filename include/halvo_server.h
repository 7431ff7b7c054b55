/*
 * halvo_server: the TCP server side of the halvo line protocol, for hosts in any language.
 *
 * The library serves one client at a time. A host calls hvs_init() with the path of its INI
 * configuration, hvs_start() with the user-protocol versions it speaks, then fetches incoming
 * messages (hvs_msgin_*) and builds and sends its own (hvs_msgout_*), and ends with hvs_stop()
 * and hvs_cleanup().
 *
 * Conventions shared by every function:
 * - Status results are 0 for success and -1 for failure.
 * - Without a library context (its set-up failed, or hvs_cleanup() has run) every function
 *   returns at once with its failure value: -1 for status codes, 0 for counts, identifiers and
 *   the connection flag, NULL for strings; an error out-parameter is set to -1 and a size
 *   out-parameter to 0.
 * - Out-parameters are optional: NULL pointers are skipped.
 * - Calls that touch the server (init, start, stop, connection state, clean-up, count, get next,
 *   send, undelivered) run on the library's worker thread; the caller blocks until they are
 *   done, and calls from several threads are served one at a time. The message readers and
 *   builders work in the caller's thread without a lock: make message calls from one thread at
 *   a time. Never call the library from inside itself (there are no callbacks).
 * - Strings are UTF-8. A returned string is owned by the library and stays valid until the same
 *   function is called again (from any thread) or the library is unloaded.
 */
#ifndef HALVO_SERVER_H
#define HALVO_SERVER_H

#include <stdint.h>

#define HVS_VERSION_MAJOR 3
#define HVS_VERSION_MINOR 0
#define HVS_VERSION_PATCH 0
#define HVS_MAKE_VERSION(major, minor, patch) ((major)*10000 + (minor)*100 + (patch))
#define HVS_VERSION HVS_MAKE_VERSION(HVS_VERSION_MAJOR, HVS_VERSION_MINOR, HVS_VERSION_PATCH)
#define HVS_VERSION_STRING "3.0.0"

/* Defined when the library has hvs_get_last_error(), the HVS_ERR_* codes and hvs_get_listen_port(). */
#define HVS_HAS_EXTENSIONS 1
/* Defined when the library has hvs_get_counter() and the HVS_COUNTER_* indexes. */
#define HVS_HAS_COUNTERS 1

#if defined(_WIN32)
#if defined(HVS_BUILDING_LIBRARY)
#define HVS_EXPORT __declspec(dllexport)
#else
#define HVS_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define HVS_EXPORT __attribute__((visibility("default")))
#else
#define HVS_EXPORT
#endif

/* Message type codes, as hvs_msgin_type() returns them. */
#define HVS_MSG_NONE 0
#define HVS_MSG_REQ 1 /* request from the client */
#define HVS_MSG_RES 2 /* response (built by the host) */
#define HVS_MSG_SIG 3 /* signal (built by the host) */
#define HVS_MSG_LNK 5 /* link up: a client has completed the handshake; hvs_msgin_version() is the agreed version */
#define HVS_MSG_BRK 6 /* link down: hvs_msgin_error_code() / hvs_msgin_error_text() give the cause */

/*
 * Link-down causes carried by a BRK notice. Beside the code and its text, every BRK notice
 * carries a STR parameter "reason": why the link ended, in words with the figures ("Client
 * closed the connection", "No complete message from the client for 12000 ms", "Line is not a
 * message: no "name": a{...}"), the words of the log's reason line for that end. Read it with
 * hvs_msgin_get_param_utf8_string("reason", &size, &err).
 */
/* The host stopped the server. */
#define HVS_BRK_STOPPED 0
/* The client closed or reset the connection (after a half-close: once what it sent is handled). */
#define HVS_BRK_DISCONNECTED 1
/* A host message or an ACK could not be written, or the client read none of its backlog (over
 * "network/max_unsent_bytes") for 12 s. */
#define HVS_BRK_SEND_FAILED (-2)
/* The client sent something that is not a valid message. */
#define HVS_BRK_RECEIVE_FAILED (-3)
/* A keep-alive could not be written. */
#define HVS_BRK_KEEPALIVE_FAILED (-4)
/* More than 12 s without a message from the client. */
#define HVS_BRK_SILENCE (-5)

/*
 * Failure reasons, as hvs_get_last_error() returns them; hvs_get_error_code_description() gives
 * each its text. 0 is success.
 */
#define HVS_ERR_GENERIC 1 /* a failure without a more precise reason */
#define HVS_ERR_NO_CONTEXT 100 /* no library context: its set-up failed, or hvs_cleanup() has run */
#define HVS_ERR_NO_SERVER 101 /* no server: hvs_init() has not succeeded */
#define HVS_ERR_CONFIG_FILE 102 /* the configuration file is missing or cannot be read */
#define HVS_ERR_CONFIG_HOST 103 /* invalid "network/host" */
#define HVS_ERR_CONFIG_PORT 104 /* invalid "network/port" */
#define HVS_ERR_CONFIG_MAX_LINE_SIZE 105 /* invalid "network/max_line_size" */
#define HVS_ERR_CONFIG_MAX_QUEUED_MESSAGES 106 /* invalid "network/max_queued_messages" */
#define HVS_ERR_CONFIG_MAX_QUEUED_BYTES 107 /* invalid "network/max_queued_bytes" */
#define HVS_ERR_CONFIG_MAX_UNSENT_BYTES 108 /* invalid "network/max_unsent_bytes" */
#define HVS_ERR_ADDRESS_IN_USE 109 /* hvs_start(): the port is in use */
#define HVS_ERR_ADDRESS_NOT_PERMITTED 110 /* hvs_start(): listening on the port is not permitted */
#define HVS_ERR_LISTEN 111 /* hvs_start(): listening failed for another reason */
#define HVS_ERR_NOT_CONNECTED 112 /* hvs_msgout_send(): no client is connected */
#define HVS_ERR_WRONG_VERSION 113 /* hvs_msgout_send(): the version is not the agreed one (the id is used up) */
#define HVS_ERR_BACKLOG_FULL 114 /* hvs_msgout_send(): more than "network/max_unsent_bytes" wait to be written */
#define HVS_ERR_WRITE_FAILED 115 /* hvs_msgout_send(): the write failed and the link dropped */
#define HVS_ERR_NO_MESSAGE 116 /* no current incoming message (also: empty queue), or an empty message to send */
#define HVS_ERR_PARAM_MISSING 117 /* the current message has no parameter of that name */
#define HVS_ERR_WRONG_KIND 118 /* the parameter (or item) is of another kind; or the message is not a REQ */
#define HVS_ERR_INDEX_OUT_OF_RANGE 119 /* the array has no item at that index */
#define HVS_ERR_BAD_ARGUMENT 120 /* a null configuration path, an empty or null version list */
#define HVS_ERR_CONFIG_TRACE_MESSAGES 121 /* invalid "log/trace_messages" */
#define HVS_ERR_CONFIG_MAX_FILES 122 /* invalid "log/max_files" */
#define HVS_ERR_CONFIG_EXIT_NOTICE 123 /* invalid "log/exit_notice" */
/* hvs_msgout_send(): the response answers a request of a connection that has ended (no id is used). */
#define HVS_ERR_CONNECTION_ENDED 124
#define HVS_ERR_CONFIG_LOG_LEVEL 125 /* invalid "log/level" */
#define HVS_ERR_UNKNOWN_COUNTER 126 /* hvs_get_counter(): no counter has that index */
/* The "tls" settings (the server speaks TLS when tls/certificate and tls/private_key are set): */
#define HVS_ERR_CONFIG_TLS_INCOMPLETE 127 /* only one of "tls/certificate" and "tls/private_key" */
#define HVS_ERR_CONFIG_TLS_CERTIFICATE 128 /* "tls/certificate" unreadable or not a PEM certificate */
#define HVS_ERR_CONFIG_TLS_EXPIRED 129 /* the certificate of "tls/certificate" is expired or not yet valid */
#define HVS_ERR_CONFIG_TLS_PRIVATE_KEY 130 /* "tls/private_key" unreadable or not a PEM private key */
#define HVS_ERR_CONFIG_TLS_KEY_MISMATCH 131 /* "tls/private_key" is not the key of "tls/certificate" */
#define HVS_ERR_CONFIG_TLS_CLIENT_CA 132 /* "tls/client_ca" unreadable or holds no PEM certificate */
#define HVS_ERR_CONFIG_TLS_FINGERPRINT 133 /* "tls/client_fingerprints" holds one that is not 64 hex digits */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lifecycle ------------------------------------------------------------------------- */

/*
 * Creates the library context (on the first call of the process) and the server.
 * ini_path: UTF-8 path of the INI file with "network/host" (the one client address admitted),
 * "network/port" and "log/log_dir" (created with its parents; the log file goes there when this
 * is the first call of the process), and optionally the bounds "network/max_line_size" (at most
 * 1073741824), "network/max_queued_messages", "network/max_queued_bytes" and
 * "network/max_unsent_bytes", and the log settings (see the README) "log/trace_messages"
 * (true/false/1/0, default true: the message and socket-event trace lines), "log/max_files"
 * (default 0, keep all; N keeps the newest N log files, removing older ones at rotation unless
 * another running host still writes them),
 * "log/exit_notice" (true/false/1/0, default true: the "Exiting, log location" line on stderr
 * at clean-up) and "log/level" (INFO, WARNING or ERROR, upper case only, default INFO: the
 * lowest level written). The log settings count when this is the first call of the process.
 * A refused value is logged with its key, the value and its rule; a key of [network] or [log]
 * that the library does not read is not refused but logged as a WARNING with the nearest known
 * key.
 * Returns 0 when the server exists afterwards (a second call keeps the first configuration),
 * -1 when the configuration is invalid (the log file names the reason) or the context is gone.
 * The library cannot be initialised again after hvs_cleanup().
 */
HVS_EXPORT int32_t hvs_init(const char* ini_path);

/*
 * Starts listening on every local address at the configured port, with the user-protocol
 * versions the host supports (positive values; copying stops at the first value <= 0).
 * Returns 0 when listening (or already started), -1 for an empty list, a port that cannot be
 * bound, no server (no successful hvs_init) or no context.
 */
HVS_EXPORT int32_t hvs_start(int32_t version_count, const int32_t* version_array);

/*
 * Stops listening and drops the client; a connected client leaves a BRK notice (code 0).
 * Queued messages stay readable. Without a server or context: no effect.
 */
HVS_EXPORT void hvs_stop(void);

/*
 * Returns 1 while a client is connected (handshake complete), else 0 (also without a context).
 * version: receives the version agreed by the last handshake (0 before the first); written
 * only when a server exists.
 */
HVS_EXPORT int32_t hvs_get_connection_state(int32_t* version);

/*
 * Stops the server as hvs_stop() does (what was accepted is still written, for at most 5 s),
 * deletes it, stops the worker thread and closes the log file. Calls that other threads make
 * meanwhile return their no-context value at once, a waiting hvs_msgin_wait() returns -1, and
 * clean-up waits (at most 5 s) for the calls already inside before it deletes what they use.
 * Afterwards every function returns its no-context value for the rest of the process. A second
 * call does nothing. The library stays loaded once loaded: unloading it is harmless.
 */
HVS_EXPORT void hvs_cleanup(void);

/*
 * Description of an error code: "OK (no error)" for 0, "Generic error" for 1, a text of its own
 * for each HVS_ERR_* code, "Unknown error" for any other. Static text; never NULL; needs no
 * context.
 */
HVS_EXPORT const char* hvs_get_error_code_description(int32_t code);

/*
 * The reason of the calling thread's last call: 0 when it succeeded, an HVS_ERR_* code (or 1)
 * when it failed. Kept per thread. Every function sets it except this one,
 * hvs_get_error_code_description() and the two version functions, which leave it as it is.
 * A void function sets it too (hvs_stop(): HVS_ERR_NO_SERVER without a server). Reading
 * functions that return a value of the current message (type, id, command, ...) succeed
 * whenever there is a context; the parameter readers fail with HVS_ERR_NO_MESSAGE,
 * HVS_ERR_PARAM_MISSING, HVS_ERR_WRONG_KIND or HVS_ERR_INDEX_OUT_OF_RANGE. Needs no context.
 */
HVS_EXPORT int32_t hvs_get_last_error(void);

/*
 * The TCP port the server listens on (the one the system chose for "network/port" = 0) while
 * it is listening or connected; 0 when stopped (success), without a server
 * (HVS_ERR_NO_SERVER) or without a context (HVS_ERR_NO_CONTEXT).
 */
HVS_EXPORT int32_t hvs_get_listen_port(void);

/* The library's version as HVS_MAKE_VERSION(major, minor, patch): 30000. Needs no context. */
HVS_EXPORT int32_t hvs_get_library_version(void);

/* The library's version as text, "3.0.0". Static text; needs no context. */
HVS_EXPORT const char* halvo_get_library_version(void);

/* ---- Incoming messages ------------------------------------------------------------------ */

/* Makes the current incoming message empty; the queue is untouched. */
HVS_EXPORT void hvs_msgin_clear(void);

/* Number of messages waiting in the incoming queue (requests and LNK/BRK notices). 0 without a server or context. */
HVS_EXPORT int32_t hvs_msgin_count(void);

/*
 * Waits until at least one message is queued and returns the number queued; 0 when timeout_ms
 * passes first (a negative time-out waits without limit) or when hvs_stop() is called from
 * another thread; -1 without a server or context (also when hvs_cleanup() runs meanwhile).
 * Does not hold up other threads' calls while it waits.
 */
HVS_EXPORT int32_t hvs_msgin_wait(int32_t timeout_ms);

/*
 * Moves the oldest queued message into the current incoming message: 0. With an empty queue the
 * current message becomes empty: -1. -1 without a server (current message unchanged) or context.
 */
HVS_EXPORT int32_t hvs_msgin_get_next(void);

/* Header fields of the current incoming message (HVS_MSG_NONE / 0 when there is none). No context: 0. */
HVS_EXPORT int32_t hvs_msgin_type(void);
HVS_EXPORT int32_t hvs_msgin_id(void);
HVS_EXPORT int32_t hvs_msgin_version(void);

/* Name (command) of the current message, NUL-terminated, "" when empty. Valid until the next call of this function. No
 * context: NULL. */
HVS_EXPORT const char* hvs_msgin_command(void);

/* Error code of the current message (BRK cause, for example). No context: -1. */
HVS_EXPORT int32_t hvs_msgin_error_code(void);

/* Error text of the current message, NUL-terminated. Valid until the next call of this function. No context: NULL. */
HVS_EXPORT const char* hvs_msgin_error_text(void);

/*
 * Typed parameter readers of the current message. name: UTF-8, NULL means the empty name.
 * On failure (missing, another kind, index out of range) *err = -1 and the result is 0 or an
 * empty string; on success *err is not written, so set it to 0 before the call.
 * A tagged number that is not a valid number reads as 0 without a failure.
 * The string and binary readers return a buffer (followed by a NUL byte) that stays valid until
 * the same function is called again, and write its byte count to *size (0 on failure).
 * No context: 0 or NULL, *err = -1, *size = 0.
 */
HVS_EXPORT int32_t hvs_msgin_get_param_i32(const char* name, int32_t* err);
HVS_EXPORT int64_t hvs_msgin_get_param_i64(const char* name, int32_t* err);
HVS_EXPORT const char* hvs_msgin_get_param_utf8_string(const char* name, int32_t* size, int32_t* err);
HVS_EXPORT const char* hvs_msgin_get_param_binary(const char* name, int32_t* size, int32_t* err);
HVS_EXPORT int32_t hvs_msgin_get_array_size(const char* name, int32_t* err);
HVS_EXPORT int32_t hvs_msgin_get_array_item_i32(const char* name, int32_t index, int32_t* err);
HVS_EXPORT int64_t hvs_msgin_get_array_item_i64(const char* name, int32_t index, int32_t* err);
HVS_EXPORT const char* hvs_msgin_get_array_item_utf8_string(
    const char* name, int32_t index, int32_t* size, int32_t* err);
HVS_EXPORT const char* hvs_msgin_get_array_item_binary(const char* name, int32_t index, int32_t* size, int32_t* err);

/* Kinds of a parameter, as hvs_msgin_get_param_kind() returns them. */
#define HVS_KIND_NONE 0 /* no parameter of that name */
#define HVS_KIND_I32 1 /* read with hvs_msgin_get_param_i32() */
#define HVS_KIND_I64 2
#define HVS_KIND_STR 3
#define HVS_KIND_BIN 4
#define HVS_KIND_I32_ARRAY 5 /* an array whose items all read with hvs_msgin_get_array_item_i32() */
#define HVS_KIND_I64_ARRAY 6
#define HVS_KIND_STR_ARRAY 7
#define HVS_KIND_BIN_ARRAY 8
#define HVS_KIND_EMPTY_ARRAY 9 /* an array without items */
/* A value that no reader reads whole: a plain JSON number, boolean, null or object, a string
 * without a known kind tag, an array that mixes kinds or holds such a value. */
#define HVS_KIND_OTHER 10

/*
 * Listing the parameters of the current message, so that a host can read every one of them.
 * hvs_msgin_get_param_count(): how many there are (each name once). No context: 0.
 * hvs_msgin_get_param_name(): the name at index, 0 to count - 1, in the message's order (by the
 * names' bytes), as a buffer (followed by a NUL byte) that stays valid until this function is
 * called again; *size receives its byte count. An index out of range gives "" with *size 0, as
 * the empty name does: count first. A name that holds a NUL byte reads in full here, but the
 * readers take a name only up to its NUL. No context: NULL, *size = 0.
 * hvs_msgin_get_param_kind(): the HVS_KIND_* code of the parameter under name (UTF-8, NULL means
 * the empty name). No context: HVS_KIND_NONE.
 */
HVS_EXPORT int32_t hvs_msgin_get_param_count(void);
HVS_EXPORT const char* hvs_msgin_get_param_name(int32_t index, int32_t* size);
HVS_EXPORT int32_t hvs_msgin_get_param_kind(const char* name);

/* ---- Outgoing messages ------------------------------------------------------------------ */

/*
 * Makes the outgoing message a response to the current incoming message, which must be a REQ:
 * 0; otherwise -1 and the outgoing message is empty. err_text: NULL means "".
 * Everything the outgoing message held before is replaced. No context: -1.
 */
HVS_EXPORT int32_t hvs_msgout_create_new_response(int32_t err_code, const char* err_text);

/* Makes the outgoing message a signal with the given version and name: 0. No context: -1. */
HVS_EXPORT int32_t hvs_msgout_create_new_signal(int32_t version, const char* name);

/*
 * Parameter setters of the outgoing message; each returns 0 (-1 without a context).
 * A set_param replaces whatever the name held; add_array_item appends, first making the name an
 * empty array if it held anything else.
 * Text rule (utf8_string): value up to its first NUL, but at most size bytes (a negative size
 * sets no limit); NULL value or size 0 gives "".
 * Byte rule (binary): size bytes of data; a negative size takes data as a NUL-terminated string;
 * NULL data gives no bytes.
 */
HVS_EXPORT int32_t hvs_msgout_set_param_i32(const char* name, int32_t value);
HVS_EXPORT int32_t hvs_msgout_set_param_i64(const char* name, int64_t value);
HVS_EXPORT int32_t hvs_msgout_set_param_utf8_string(const char* name, const char* value, int32_t size);
HVS_EXPORT int32_t hvs_msgout_set_param_binary(const char* name, const char* data, int32_t size);
HVS_EXPORT int32_t hvs_msgout_set_empty_array(const char* name);
HVS_EXPORT int32_t hvs_msgout_add_array_item_i32(const char* name, int32_t value);
HVS_EXPORT int32_t hvs_msgout_add_array_item_i64(const char* name, int64_t value);
HVS_EXPORT int32_t hvs_msgout_add_array_item_utf8_string(const char* name, const char* value, int32_t size);
HVS_EXPORT int32_t hvs_msgout_add_array_item_binary(const char* name, const char* data, int32_t size);

/*
 * Sends the outgoing message to the connected client and empties it, whatever the result.
 * A RES or SIG gets the next even id (2, 4, ..., wrapping after 2147483646), written to
 * *msgout_id and carried in its line, so the client's ACK names it ("req_id"); its version
 * must equal the agreed version. Returns 0 when the line was handed to the socket (not a
 * proof of receipt: see hvs_msgout_has_undelivered), -1 when not connected
 * (*msgout_id = 0), the message is empty, its version is wrong (the id is used up), the write
 * failed (the link drops with a BRK notice, code -2), more than "network/max_unsent_bytes" are
 * still waiting for a client that does not read (*msgout_id = 0; nothing is written, the link
 * stays; try again once it reads), the message is a response to a request of a connection that
 * has ended (*msgout_id = 0; nothing is written and no id is used: the next client would take it
 * for the answer to a request of its own), or there is no server or context.
 */
HVS_EXPORT int32_t hvs_msgout_send(int32_t* msgout_id);

/*
 * hvs_msgout_send(msgout_id), then hvs_msgin_get_next(), in one call to the server: a host that
 * answers requests one after another needs one call per request instead of two. Returns what
 * the send returns, with *msgout_id as there; *next_result (when not NULL) receives what the
 * get-next returns: 0 when the next message is now the current incoming message, -1 when the
 * queue was empty (the current message is then empty) or there is no server. The next message
 * is taken whatever the send's result. The last error is the send's reason when the send
 * failed, else the get-next's. No context: -1, with *msgout_id and *next_result left as they were.
 */
HVS_EXPORT int32_t hvs_msgout_send_get_next(int32_t* msgout_id, int32_t* next_result);

/*
 * 1 while the last message sent has not been acknowledged by the client, 0 when it has (or
 * nothing was sent yet), -1 without a server or context. Leaves the outgoing message as it is.
 */
HVS_EXPORT int32_t hvs_msgout_has_undelivered(void);

/* ---- Counters --------------------------------------------------------------------------- */

/*
 * Indexes of hvs_get_counter(), 0 to HVS_COUNTER_COUNT - 1. Each counts since the process
 * loaded the library; hvs_init() does not reset them.
 */
#define HVS_COUNTER_CONNECTIONS_ADMITTED 0 /* TCP connections admitted, before their handshake */
#define HVS_COUNTER_REFUSED_ADDRESS 1 /* connections refused: not from "network/host" */
#define HVS_COUNTER_REFUSED_SECOND_CLIENT 2 /* connections refused: another client was being served */

/* Handshakes abandoned: a wrong or over-long line, the 5 s limit, the client's close or a socket error. */
#define HVS_COUNTER_HANDSHAKES_FAILED 3

/* Links ended, one counter for each BRK cause (the notice's code, HVS_BRK_*). */
#define HVS_COUNTER_LINKS_STOPPED 4
#define HVS_COUNTER_LINKS_DISCONNECTED 5
#define HVS_COUNTER_LINKS_SEND_FAILED 6
#define HVS_COUNTER_LINKS_RECEIVE_FAILED 7
#define HVS_COUNTER_LINKS_KEEPALIVE_FAILED 8
#define HVS_COUNTER_LINKS_SILENCE 9

#define HVS_COUNTER_REQUESTS_RECEIVED 10 /* requests acknowledged and queued for the host */

/* Lines of a connected client refused as not a valid message (over the line limit, not a
 * message, a request of another version); each ends its link with HVS_BRK_RECEIVE_FAILED. */
#define HVS_COUNTER_LINES_REFUSED 11

#define HVS_COUNTER_MESSAGES_SENT 12 /* the host's responses and signals handed to the socket */
#define HVS_COUNTER_BYTES_RECEIVED 13 /* bytes read from client connections */
#define HVS_COUNTER_BYTES_WRITTEN 14 /* bytes handed to client connections (every line, handshake too) */

/* Sends refused because over "network/max_unsent_bytes" waited (HVS_ERR_BACKLOG_FULL). */
#define HVS_COUNTER_SENDS_BACKLOG_FULL 15

#define HVS_COUNTER_LOG_ENTRIES_DROPPED 16 /* log entries that found the log's queue full */
#define HVS_COUNTER_COUNT 17 /* the number of counters */

/*
 * The value of the counter at index which (an HVS_COUNTER_* value), read in the caller's
 * thread without waiting for the server: cheap enough to poll. -1 for an unknown index (last
 * error HVS_ERR_UNKNOWN_COUNTER), else the last error is 0. Needs no context: 0 before the first
 * hvs_init(), and after hvs_cleanup() the totals as clean-up left them (the link it ended
 * counted as stopped).
 */
HVS_EXPORT int64_t hvs_get_counter(int32_t which);

#ifdef __cplusplus
}
#endif

#endif /* HALVO_SERVER_H */
