"""Host scenarios, each run in a child process: scenarios.py NAME CONFIG.ini

A scenario reports on stdout, one "KEY value" line per step, and reads its cues from stdin.
"""

import asyncio
import ctypes
import json
import os
import socket
import sys
import threading
import time

from halvo_server import I32, I64, HalvoError, LinkDown, LinkUp, Message, MessageType, Server, StaleMessageError, _native

from kindtable import MAPPED

LIMIT = 10.0


def report(key, value=""):
    print(key, json.dumps(value), flush=True)


def cue():
    return sys.stdin.readline().strip()


def next_of_type(server, wanted):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if server.wait(0.2) > 0:
            message = server.next_message()
            if message is not None and message.type == wanted:
                return message
    raise TimeoutError("no %s within %s s" % (wanted.name, LIMIT))


def started(ini):
    server = Server()
    server.init(ini)
    server.start([1, 2, 3])
    return server


def outcome(call):
    try:
        return {"value": jsonable(call())}
    except Exception as error:
        return {"error": type(error).__name__}


def failure(call):
    """A call that must fail: its exception, and the library's reason as it carries it."""
    try:
        call()
    except HalvoError as error:
        return {"error": "HalvoError", "code": error.code, "reason": error.reason,
                "in_message": "%d %s" % (error.code, error.reason) in str(error)}
    return {"error": None}


def why(call):
    """The class and text of the error that call raises."""
    try:
        call()
    except Exception as error:
        return [type(error).__name__, str(error)]
    return None


def jsonable(value):
    if isinstance(value, (I32, I64)):
        return [type(value).__name__, int(value)]
    if isinstance(value, bytes):
        return ["BIN", value.hex()]
    if isinstance(value, (list, tuple)):
        return [jsonable(item) for item in value]
    return value


def scenario_wait(ini):
    with started(ini) as server:
        begin = time.monotonic()
        report("TIMEOUT", [server.wait(0.3), time.monotonic() - begin])
        report("WAITING")
        begin = time.monotonic()
        report("WOKE", [server.wait(30), time.monotonic() - begin])
        next_of_type(server, MessageType.BRK)
        result = []
        waiter = threading.Thread(target=lambda: result.append(server.wait(None)))
        waiter.start()
        time.sleep(0.3)
        server.stop()
        waiter.join(LIMIT)
        report("STOP_WOKE", [result, waiter.is_alive()])


def scenario_interrupt(ini):
    """Waits without a time-out until SIGINT; the KeyboardInterrupt ends the process."""
    with started(ini) as server:
        report("WAITING")
        server.wait()
        report("RETURNED")


def describe(event):
    """A link notice as JSON: its class, and its version or its code's name and text."""
    if isinstance(event, LinkUp):
        return ["LinkUp", event.type.name, event.version, isinstance(event, Message)]
    if isinstance(event, LinkDown):
        return ["LinkDown", event.type.name, getattr(event.code, "name", event.code), event.text,
                event.code == event.error_code]
    return [type(event).__name__, event.type.name]


def scenario_links(ini):
    report("COUNTERS_BEFORE", Server().counters())
    with started(ini) as server:
        report("READY")
        report("UP", describe(next_of_type(server, MessageType.LNK)))
        report("DOWN", describe(next_of_type(server, MessageType.BRK)))
        report("UP", describe(next_of_type(server, MessageType.LNK)))
        server.stop()
        report("DOWN", describe(next_of_type(server, MessageType.BRK)))
    report("COUNTERS", server.counters())


def scenario_ended_connection(ini):
    """Answers a request only once its client has gone and another one has connected."""
    with started(ini) as server:
        report("READY")
        request = next_of_type(server, MessageType.REQ)
        report("TAKEN")
        cue()
        report("ANSWER", why(lambda: server.respond(request)))
        report("SIGNAL", outcome(lambda: server.signal("after")))


def scenario_iterate(ini):
    with Server(ini, [1, 2, 3]) as server:
        report("READY")
        last = time.monotonic()
        for message in server.messages(timeout=1.0):
            report("ITEM", [type(message).__name__, message.type.name, message.name])
            if message.type == MessageType.REQ:
                server.respond(message, params={"echo": message.name})
            last = time.monotonic()
        report("IDLE_END", time.monotonic() - last)
        threading.Timer(0.5, server.stop).start()
        begin = time.monotonic()
        report("STOP_END", [[m.type.name for m in server.messages()], time.monotonic() - begin])


def scenario_asyncio(ini):
    asyncio.run(asyncio_host(ini))


async def asyncio_host(ini):
    loop = asyncio.get_running_loop()
    with Server(ini, [1, 2, 3]) as server:
        async def consume():
            async for message in server.amessages():
                report("ITEM", [type(message).__name__, message.type.name])
        task = asyncio.create_task(consume())
        report("READY")
        await loop.run_in_executor(None, cue)
        begin = time.monotonic()
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        report("CANCELLED", [task.cancelled(), time.monotonic() - begin])
        async for message in server.amessages(timeout=LIMIT):
            if message.type == MessageType.REQ:
                report("AFTER", server.respond(message, params={"echo": message.name}))
                break
        begin = time.monotonic()
        report("IDLE", [[m.type.name async for m in server.amessages(timeout=0.5)], time.monotonic() - begin])


def scenario_undelivered(ini):
    with started(ini) as server:
        report("READY", server.has_undelivered())
        request = next_of_type(server, MessageType.REQ)
        message_id = server.respond(request, params={"s": "ok"})
        report("SENT", [message_id, server.has_undelivered()])
        cue()
        report("DELIVERED", delivered(server))
        signal_id = server.signal(request.version, "status")
        report("SIGNALED", [signal_id, server.has_undelivered()])
        cue()
        report("SIGNAL_DELIVERED", delivered(server))


def scenario_signal_then_done(ini):
    """One SIG of every plain kind as soon as a client is linked; the answer to its request
    "done" says whether the SIG was acknowledged by then."""
    with started(ini) as server:
        report("READY")
        link = next_of_type(server, MessageType.LNK)
        report("SIGNALED", server.signal("status", {"n": 7, "big": I64(-2**40), "text": "h\u00e9", "blob": b"\0\xff",
                                                    "tags": ["a", ""]}, version=link.version))
        done = next_of_type(server, MessageType.REQ)
        server.respond(done, params={"acknowledged": int(not delivered(server))})
        next_of_type(server, MessageType.BRK)


def delivered(server):
    """Waits until the client has acknowledged the last message sent; what has_undelivered gives then."""
    deadline = time.monotonic() + LIMIT
    while server.has_undelivered() and time.monotonic() < deadline:
        time.sleep(0.05)
    return server.has_undelivered()


def scenario_readers(ini):
    with started(ini) as server:
        report("READY")
        link = next_of_type(server, MessageType.LNK)
        report("LINK", [link.version, outcome(lambda: server.respond(link))])
        request = next_of_type(server, MessageType.REQ)
        calls = json.loads(cue())
        report("READ", [outcome(lambda: getattr(request, method)(*args)) for method, *args in calls])
        report("LISTED", [list(request.keys()), "tags" in request, "missing" in request,
                          outcome(lambda: request["tags"]), outcome(lambda: request["n"])])
        report("ANSWERED", server.respond(request, 7, "nope", {"x": 1}))
        report("SIGNALED", server.signal(link.version, "kinds", {name: value for name, value, _ in MAPPED}))
        report("WRONG_VERSION", outcome(lambda: server.signal(link.version + 1, "late")))
        report("DEFAULT_VERSION", [server.signal("agreed", {"k": 1}), server.signal("named", version=link.version),
                                   outcome(lambda: server.signal("late", version=link.version + 1))])
        report("EMPTY", server.next_message())
        report("STALE", [outcome(lambda: request.get_i32("i")), list(request), outcome(lambda: server.respond(request))])
        report("STALE_WHY", [why(lambda: server.respond(request)), why(lambda: Server().respond(request))])
        server.close()
        report("CLOSED_WHY", why(lambda: server.respond(request)))


def scenario_two_servers(ini):
    """A fetches request 1, then B fetches request 3: A's message is stale, B's is answered."""
    with started(ini) as first:
        second = Server()
        report("READY")
        early = next_of_type(first, MessageType.REQ)
        late = next_of_type(second, MessageType.REQ)
        report("FIRST", why(lambda: first.respond(early, params={"who": "first"})))
        report("SECOND", outcome(lambda: second.respond(late, params={"who": "second"})))
        # The first Server goes on: a message it fetches last is its to answer.
        report("AGAIN", outcome(lambda: first.respond(next_of_type(first, MessageType.REQ),
                                                      params={"who": "first"})))


def scenario_two_servers_threads(ini):
    """Two Servers answer in two threads; a request made stale by the other's fetch goes unanswered."""
    count = int(cue())
    with started(ini) as first:
        fetched, answered = [], []

        def serve(server):
            deadline = time.monotonic() + LIMIT
            while len(fetched) < count and time.monotonic() < deadline:
                message = server.next_message() if server.wait(0.05) else None
                if message is None or message.type != MessageType.REQ:
                    continue
                fetched.append(message.id)
                try:
                    server.respond(message, params={"k": message.get_i32("k")})
                    answered.append(message.id)
                except StaleMessageError:
                    pass

        threads = [threading.Thread(target=serve, args=(server,)) for server in (first, Server())]
        report("READY")
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(LIMIT + 1)
        report("ANSWERED", sorted(answered))
        first.signal("end")


def scenario_answer_twice(ini):
    """A request has one answer; a refused argument is no answer."""
    with started(ini) as server:
        report("READY")
        request = next_of_type(server, MessageType.REQ)
        report("BAD", outcome(lambda: server.respond(request, params={"n": None})))
        report("FIRST", outcome(lambda: server.respond(request, params={"n": 1})))
        report("SECOND", why(lambda: server.respond(request, params={"n": 2})))
        report("SIGNAL", outcome(lambda: server.signal("after")))


def native_call(lib, name):
    """Calls a C function with 1 for every number, "x" for every text and preset out-parameters."""
    _, argtypes = _native.FUNCTIONS[name]
    outs = []
    args = []
    for argtype in argtypes:
        if argtype is _native.i32_ptr:
            outs.append(ctypes.c_int32(77))
            args.append(ctypes.byref(outs[-1]))
        else:
            args.append(b"x" if argtype is _native.text else 1)
    result = getattr(lib, name)(*args)
    if isinstance(result, bytes):
        result = result.decode()
    return [result, [out.value for out in outs]]


def scenario_closed(ini):
    server = started(ini)
    server.close()
    lib = _native.library()
    report("NATIVE", {name: native_call(lib, name) for name in _native.FUNCTIONS})
    api = {
        "init": lambda: server.init(ini),
        "start": lambda: server.start([1]),
        "stop": server.stop,
        "connection_state": server.connection_state,
        "pending": server.pending,
        "wait": lambda: server.wait(0.1),
        "next_message": server.next_message,
        "signal": lambda: server.signal(1, "s"),
        "has_undelivered": server.has_undelivered,
        "close": server.close,
    }
    report("API", {name: outcome(call) for name, call in api.items()})


def scenario_lifecycle(ini):
    server = Server()
    bad = os.path.join(os.path.dirname(ini), "bad.ini")
    with open(bad, "w", encoding="utf-8") as config:
        config.write("[network]\nhost=localhost\nport=1\n")
    report("BAD_INIT", failure(lambda: server.init(bad)))
    report("START_BEFORE_INIT", failure(lambda: server.start([1])))
    server.init(ini)
    port = int(open(ini, encoding="utf-8").read().split("port=")[1].split()[0])
    with socket.socket(socket.AF_INET6) as blocker:
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # Address reuse, as the test's port reservation has it; listening is what takes the port.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", port))
        blocker.listen(1)
        report("PORT_TAKEN", failure(lambda: server.start([1])))
    report("PORT_BEFORE_START", server.listen_port())
    report("START", outcome(lambda: server.start([1])))
    report("PORT_AFTER_START", server.listen_port() == port)
    report("START_AGAIN", outcome(lambda: server.start([2])))
    report("STATE", server.connection_state())
    server.close()


if __name__ == "__main__":
    globals()["scenario_" + sys.argv[1]](sys.argv[2])
