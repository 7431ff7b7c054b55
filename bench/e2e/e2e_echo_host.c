/*
 * Benchmark host: answers every request with a response that echoes its parameters "s" (STR),
 * "b" (BIN), "i" (I32) and "l" (I64), polling the incoming queue with hvs_msgin_count. SIGTERM or SIGINT
 * stops it.
 *
 *   e2e_echo_host CONFIG.ini                  serve, sleeping in hvs_msgin_wait while the queue is empty
 *   e2e_echo_host CONFIG.ini --poll-us N      serve by polling hvs_msgin_count, sleeping N us (0: spin)
 *                                             whenever the queue is empty
 *   e2e_echo_host CONFIG.ini --calls N        time N hvs_msgin_count calls and exit
 *   ... --one-hop                             answer with hvs_msgout_send_get_next, which also takes
 *                                             the next message: one call per request, not two
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

static double now_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

static void echo_params(void)
{
    int32_t err = 0, size = 0;
    const char* text = hvs_msgin_get_param_utf8_string("s", &size, &err);
    if (err == 0)
        hvs_msgout_set_param_utf8_string("s", text, size);
    err = 0;
    const char* data = hvs_msgin_get_param_binary("b", &size, &err);
    if (err == 0)
        hvs_msgout_set_param_binary("b", data, size);
    err = 0;
    int32_t i32 = hvs_msgin_get_param_i32("i", &err);
    if (err == 0)
        hvs_msgout_set_param_i32("i", i32);
    err = 0;
    int64_t i64 = hvs_msgin_get_param_i64("l", &err);
    if (err == 0)
        hvs_msgout_set_param_i64("l", i64);
}

static void answer_current(void)
{
    if (hvs_msgin_type() != HVS_MSG_REQ || hvs_msgout_create_new_response(0, "") != 0)
        return;
    echo_params();
    int32_t id = 0;
    if (hvs_msgout_send(&id) != 0)
        fprintf(stderr, "e2e_echo_host: could not answer request %d\n", hvs_msgin_id());
}

static void pause_us(long us)
{
    struct timespec pause = { us / 1000000, (us % 1000000) * 1000 };
    nanosleep(&pause, NULL);
}

static int one_hop = 0;

static void answer_queued(int32_t waiting)
{
    for (; waiting > 0 && hvs_msgin_get_next() == 0; --waiting)
        answer_current();
}

/* Goes on while the queue holds messages, since each answer brings the next one along. */
static void answer_queued_one_hop(int32_t waiting)
{
    int32_t next = waiting > 0 ? hvs_msgin_get_next() : -1;
    while (next == 0 && !stop_requested) {
        if (hvs_msgin_type() != HVS_MSG_REQ || hvs_msgout_create_new_response(0, "") != 0) {
            next = hvs_msgin_get_next();
            continue;
        }
        echo_params();
        int32_t id = 0;
        if (hvs_msgout_send_get_next(&id, &next) != 0)
            fprintf(stderr, "e2e_echo_host: could not answer a request\n");
    }
}

static void answer(int32_t waiting)
{
    if (one_hop)
        answer_queued_one_hop(waiting);
    else
        answer_queued(waiting);
}

static void serve_waiting(void)
{
    while (!stop_requested)
        answer(hvs_msgin_wait(200));
}

static void serve_polling(long idle_us)
{
    while (!stop_requested) {
        const int32_t waiting = hvs_msgin_count();
        answer(waiting);
        if (waiting == 0 && idle_us > 0)
            pause_us(idle_us);
    }
}

/* Each call is one round trip to the library's worker thread and back. */
static void time_count_calls(long calls)
{
    volatile int32_t sink = 0;
    const double start = now_ns();
    for (long i = 0; i < calls; ++i)
        sink += hvs_msgin_count();
    const double elapsed = now_ns() - start;
    (void)sink;
    printf("calls=%ld ns_per_call=%.0f\n", calls, elapsed / (double)calls);
}

static int usage(void)
{
    fprintf(stderr, "usage: e2e_echo_host CONFIG.ini [--poll-us N | --calls N] [--one-hop]\n");
    return 2;
}

int main(int argc, char** argv)
{
    const int32_t versions[] = { 1, 2, 3 };
    long poll_us = -1;
    long calls = 0;

    if (argc < 2)
        return usage();
    for (int i = 2; i < argc; ++i) {
        if (i + 1 < argc && strcmp(argv[i], "--poll-us") == 0)
            poll_us = strtol(argv[++i], NULL, 10);
        else if (i + 1 < argc && strcmp(argv[i], "--calls") == 0)
            calls = strtol(argv[++i], NULL, 10);
        else if (strcmp(argv[i], "--one-hop") == 0)
            one_hop = 1;
        else
            return usage();
    }

    install_signal_handlers();
    if (hvs_init(argv[1]) != 0 || hvs_start(3, versions) != 0) {
        fprintf(stderr, "e2e_echo_host: cannot start with %s (see the library's log file)\n", argv[1]);
        hvs_cleanup();
        return 1;
    }
    printf("e2e_echo_host: ready\n");
    fflush(stdout);
    if (calls > 0)
        time_count_calls(calls);
    else if (poll_us >= 0)
        serve_polling(poll_us);
    else
        serve_waiting();
    hvs_stop();
    hvs_cleanup();
    return 0;
}
