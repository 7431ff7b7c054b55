"""The asyncio form of the client against real hosts of the library over loopback."""

import asyncio
import time
import unittest

from halvo_server import I64
from halvo_server.client import AsyncClient, ClientTimeout, HandshakeTimeout, NoCommonVersionError, NotAServerError

from hostproc import ECHO_HOST, SCENARIOS, HostProcess, require_library
from test_client import FakePeer, close_at_once, stay_silent


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60.0))


class AsyncHandshakeFailureTest(unittest.TestCase):
    def test_a_peer_that_is_not_a_server_of_the_protocol(self):
        for behave, error in ((close_at_once, NotAServerError), (stay_silent, HandshakeTimeout)):
            with self.subTest(peer=behave.__name__), FakePeer(behave) as peer:
                with self.assertRaises(error):
                    run(AsyncClient.connect("127.0.0.1", peer.port, [1], timeout=1.0))


class AsyncClientAgainstHostTest(unittest.TestCase):
    def setUp(self):
        require_library()

    def test_handshake_requests_pipelining_and_concurrent_waits(self):
        async def session(port):
            with self.assertRaises(NoCommonVersionError):
                await AsyncClient.connect("127.0.0.1", port, [7], timeout=5.0)
            async with await AsyncClient.connect("127.0.0.1", port, [2, 3, 9], timeout=20.0) as client:
                self.assertEqual(client.version, 3)
                echo = await client.request("echo", {"n": 5, "big": I64(1), "s": "h\u00e9", "b": b"\0\xff",
                                                     "a": [1, 2 ** 40]})
                self.assertEqual(echo.params, {"n": 5, "big": 1, "s": "h\u00e9", "b": b"\0\xff", "a": [1, 2 ** 40]})
                self.assertIs(type(echo.params["big"]), I64)
                ids = [await client.send_request("n", {"k": k}) for k in range(100)]
                answers = [await client.receive() for _ in ids]
                self.assertEqual([(a.req_id, a.params["k"]) for a in answers], list(zip(ids, range(100))))
                self.assertTrue(all(client.acknowledged(i) for i in ids))
                # Several tasks wait at once, each for its own answer.
                waits = await asyncio.gather(*(client.request("t", {"k": k}) for k in range(20)))
                self.assertEqual([w.params["k"] for w in waits], list(range(20)))
                begin = time.monotonic()
                with self.assertRaises(ClientTimeout):
                    await client.response(999, timeout=0.3)
                self.assertLess(time.monotonic() - begin, 3.0)

        with HostProcess(ECHO_HOST) as host:
            host.expect("echo_host: serving")
            run(session(host.port))

    def test_keep_alives_hold_an_idle_link_open(self):
        # The server drops a client after 12 s without a line from it.
        async def session(port):
            async with await AsyncClient.connect("127.0.0.1", port, [1], timeout=5.0) as client:
                await asyncio.sleep(14.0)
                self.assertEqual((await client.request("e", {"v": 2})).params, {"v": 2})

        with HostProcess(ECHO_HOST) as host:
            host.expect("echo_host: serving")
            run(session(host.port))
            self.assertEqual(host.expect("echo_host: client gone"), ' (1 DISCONNECTED "Disconnected")')

    def test_signals_are_acknowledged_by_their_ids(self):
        with HostProcess(SCENARIOS, "undelivered") as host:
            self.assertFalse(host.expect_json("READY"))

            async def session():
                async with await AsyncClient.connect("127.0.0.1", host.port, [2], timeout=10.0) as client:
                    response = await client.request("ping", {"s": "hi"})
                    self.assertEqual(host.expect_json("SENT")[0], response.id)
                    host.tell("go")
                    self.assertFalse(host.expect_json("DELIVERED"))
                    signal_id, _ = host.expect_json("SIGNALED")
                    signal = await client.next_signal(timeout=10.0)
                    self.assertEqual((signal.type, signal.id, signal.name), ("SIG", signal_id, "status"))
                    host.tell("go")
                    self.assertFalse(host.expect_json("SIGNAL_DELIVERED"))

            run(session())


if __name__ == "__main__":
    unittest.main()
