/*
 * Example host: answers every request with a response that echoes all its parameters, answers a
 * request named "time" with the server's time, and prints link notices. Ctrl-C stops it; the
 * library's counters are printed at exit.
 *
 *   echo_host [CONFIG.ini]        (default: echo_host.ini in the current directory)
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "halvo_server.h"

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signo)
{
    (void)signo;
    stop_requested = 1;
}

static void install_signal_handlers(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

/* The kind of one array item (HVS_KIND_I32 to HVS_KIND_BIN), or HVS_KIND_NONE when no reader
 * reads it. The items of one array need not share a kind, so each is tried with every reader. */
static int32_t item_kind(const char* name, int32_t index)
{
    int32_t err = 0;
    hvs_msgin_get_array_item_i32(name, index, &err);
    if (err == 0)
        return HVS_KIND_I32;
    err = 0;
    hvs_msgin_get_array_item_i64(name, index, &err);
    if (err == 0)
        return HVS_KIND_I64;
    err = 0;
    hvs_msgin_get_array_item_utf8_string(name, index, NULL, &err);
    if (err == 0)
        return HVS_KIND_STR;
    err = 0;
    hvs_msgin_get_array_item_binary(name, index, NULL, &err);
    return err == 0 ? HVS_KIND_BIN : HVS_KIND_NONE;
}

static void echo_array_item(const char* name, int32_t index, int32_t kind)
{
    int32_t size = 0;
    const char* bytes;
    switch (kind) {
    case HVS_KIND_I32:
        hvs_msgout_add_array_item_i32(name, hvs_msgin_get_array_item_i32(name, index, NULL));
        break;
    case HVS_KIND_I64:
        hvs_msgout_add_array_item_i64(name, hvs_msgin_get_array_item_i64(name, index, NULL));
        break;
    case HVS_KIND_STR:
        bytes = hvs_msgin_get_array_item_utf8_string(name, index, &size, NULL);
        hvs_msgout_add_array_item_utf8_string(name, bytes, size);
        break;
    case HVS_KIND_BIN:
        bytes = hvs_msgin_get_array_item_binary(name, index, &size, NULL);
        hvs_msgout_add_array_item_binary(name, bytes, size);
        break;
    default:
        break;
    }
}

/* Copies an array item by item. An array that mixes kinds is copied too; one with an item that no
 * reader reads is left out, as it cannot be rebuilt. */
static void echo_array(const char* name)
{
    int32_t err = 0;
    int32_t count = hvs_msgin_get_array_size(name, &err);
    if (err != 0)
        return;
    for (int32_t i = 0; i < count; ++i) {
        if (item_kind(name, i) == HVS_KIND_NONE)
            return;
    }
    hvs_msgout_set_empty_array(name);
    for (int32_t i = 0; i < count; ++i)
        echo_array_item(name, i, item_kind(name, i));
}

/* Copies one parameter of the current request into the response, by its kind. A value that no
 * reader reads (a plain JSON number, say) cannot be rebuilt and is left out. */
static void echo_param(const char* name)
{
    int32_t size = 0;
    const char* bytes;
    switch (hvs_msgin_get_param_kind(name)) {
    case HVS_KIND_NONE:
        break;
    case HVS_KIND_I32:
        hvs_msgout_set_param_i32(name, hvs_msgin_get_param_i32(name, NULL));
        break;
    case HVS_KIND_I64:
        hvs_msgout_set_param_i64(name, hvs_msgin_get_param_i64(name, NULL));
        break;
    case HVS_KIND_STR:
        bytes = hvs_msgin_get_param_utf8_string(name, &size, NULL);
        hvs_msgout_set_param_utf8_string(name, bytes, size);
        break;
    case HVS_KIND_BIN:
        bytes = hvs_msgin_get_param_binary(name, &size, NULL);
        hvs_msgout_set_param_binary(name, bytes, size);
        break;
    default:
        /* The arrays, and HVS_KIND_OTHER, which may be an array that mixes kinds. */
        echo_array(name);
        break;
    }
}

static void answer_request(void)
{
    const char* command = hvs_msgin_command();
    if (hvs_msgout_create_new_response(0, "") != 0)
        return;
    if (strcmp(command, "time") == 0) {
        char text[64];
        time_t now = time(NULL);
        struct tm local;
        localtime_r(&now, &local);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S%z", &local);
        hvs_msgout_set_param_utf8_string("time", text, -1);
        hvs_msgout_set_param_i64("epoch", (int64_t)now);
    } else {
        /* A name's buffer stays valid until the next hvs_msgin_get_param_name() call. */
        int32_t count = hvs_msgin_get_param_count();
        for (int32_t i = 0; i < count; ++i)
            echo_param(hvs_msgin_get_param_name(i, NULL));
    }
    int32_t id = 0;
    if (hvs_msgout_send(&id) != 0)
        fprintf(stderr, "echo_host: could not answer request %d\n", hvs_msgin_id());
}

static void handle_message(void)
{
    switch (hvs_msgin_type()) {
    case HVS_MSG_REQ:
        answer_request();
        break;
    case HVS_MSG_LNK:
        printf("echo_host: client connected (user protocol %d)\n", hvs_msgin_version());
        break;
    case HVS_MSG_BRK:
        printf("echo_host: client gone (%d \"%s\")\n", hvs_msgin_error_code(), hvs_msgin_error_text());
        break;
    default:
        break;
    }
    fflush(stdout);
}

/* In the order of the HVS_COUNTER_* indexes. */
static const char* const counter_names[HVS_COUNTER_COUNT] = { "connections_admitted", "refused_address",
    "refused_second_client", "handshakes_failed", "links_stopped", "links_disconnected", "links_send_failed",
    "links_receive_failed", "links_keepalive_failed", "links_silence", "requests_received", "lines_refused",
    "messages_sent", "bytes_received", "bytes_written", "sends_backlog_full", "log_entries_dropped" };

/* After clean-up, so that the link it ended is counted too. */
static void print_counters(void)
{
    printf("echo_host: counters:");
    for (int32_t i = 0; i < HVS_COUNTER_COUNT; ++i)
        printf(" %s=%lld", counter_names[i], (long long)hvs_get_counter(i));
    printf("\n");
}

int main(int argc, char** argv)
{
    const char* config = argc > 1 ? argv[1] : "echo_host.ini";
    const int32_t versions[] = { 1, 2, 3 };

    install_signal_handlers();
    if (hvs_init(config) != 0) {
        fprintf(stderr, "echo_host: cannot initialise the library with %s (see its log file)\n", config);
        hvs_cleanup();
        return 1;
    }
    if (hvs_start(3, versions) != 0) {
        fprintf(stderr, "echo_host: cannot start listening (see the log file)\n");
        hvs_cleanup();
        return 1;
    }
    /* With port 0 in the INI the system chose the port; whoever starts the host reads it here. */
    printf("echo_host: serving on port %d, library %s; Ctrl-C stops\n", hvs_get_listen_port(),
        halvo_get_library_version());
    fflush(stdout);

    /* The wait sleeps until a message arrives; its time-out only bounds how late Ctrl-C is seen. */
    while (!stop_requested) {
        if (hvs_msgin_wait(200) > 0 && hvs_msgin_get_next() == 0)
            handle_message();
    }

    hvs_stop();
    hvs_cleanup();
    print_counters();
    printf("echo_host: stopped\n");
    return 0;
}
