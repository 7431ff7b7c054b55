#!/usr/bin/env python3
"""Example host: answers every request with a response that echoes all its parameters, answers a
request named "time" with the server's time, and prints link notices. Ctrl-C or SIGTERM stops it; the
library's counters are printed at exit.

    echo_host.py [CONFIG.ini]        (default: echo_host.ini in the current directory)
"""

import signal
import sys
import time

from halvo_server import I64, BreakCause, HalvoError, MessageType, Server, library_version

VERSIONS = [1, 2, 3]


def log(text):
    print("echo_host: " + text, flush=True)


def echoed_params(message):
    """Every parameter of the message, of any name and kind; a value that no reader reads (a plain
    JSON number, say) cannot be rebuilt and is left out."""
    params = {}
    for name in message.keys():
        try:
            params[name] = message[name]
        except TypeError:
            continue
    return params


def time_params():
    now = time.time()
    return {"time": time.strftime("%Y-%m-%d %H:%M:%S%z", time.localtime(now)), "epoch": I64(int(now))}


def answer(server, request):
    params = time_params() if request.name == "time" else echoed_params(request)
    try:
        server.respond(request, params=params)
    except HalvoError as error:
        print("echo_host: could not answer request %d: %s" % (request.id, error), file=sys.stderr)


def cause_name(code):
    try:
        return BreakCause(code).name
    except ValueError:
        return str(code)


def handle(server, message):
    if message.type == MessageType.REQ:
        answer(server, message)
    elif message.type == MessageType.LNK:
        log("client connected (user protocol %d)" % message.version)
    elif message.type == MessageType.BRK:
        code = message.error_code
        log('client gone (%d %s "%s")' % (code, cause_name(code), message.error_text))


def serve(server, stop_requested):
    # The wait sleeps until a message arrives; its time-out only bounds how late a signal is seen.
    while not stop_requested():
        if server.wait(0.2) > 0:
            message = server.next_message()
            if message is not None:
                handle(server, message)


def report_last_notices(server):
    # Stopping drops the client; its BRK notice is still queued, behind requests that can no
    # longer be answered.
    message = server.next_message()
    while message is not None:
        if message.type != MessageType.REQ:
            handle(server, message)
        message = server.next_message()


def install_stop_handlers():
    flag = []

    def on_signal(signo, frame):
        flag.append(signo)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    return lambda: bool(flag)


def main(argv):
    config = argv[1] if len(argv) > 1 else "echo_host.ini"
    stop_requested = install_stop_handlers()
    with Server() as server:
        try:
            server.init(config)
            server.start(VERSIONS)
        except HalvoError as error:
            print("echo_host: %s" % error, file=sys.stderr)
            return 1
        log("serving on port %d, library %s; Ctrl-C stops" % (server.listen_port(), library_version()))
        serve(server, stop_requested)
        server.stop()
        report_last_notices(server)
    log("counters: " + " ".join("%s=%d" % item for item in server.counters().items()))
    log("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
