"""Both forms of the client over TLS, against the scripted server inside Python's ssl module: the
server's certificate checked by the context given, a client certificate shown when asked, and a
peer that is not TLS ending the connect within the time-out with a clear error."""

import time
import unittest

from halvo_server.client import Client, ClientError, ProtocolError, TlsError

import tlscerts
from scriptedserver import ScriptedServer, answers, json_line, res
from test_client import FakePeer
from test_hostile_server import FORMS, SLACK

OFFERED = [1, 2]
TIMEOUT = 2.0


def connect(form, port, context, **options):
    return FORMS[form](port, OFFERED, ssl_context=context, timeout=TIMEOUT, **options)


def until_closed(connection):
    """Reads what comes until the client closes (bounded by the peer's socket time-out)."""
    while connection.recv(4096):
        pass


class TlsServerCertificate(unittest.TestCase):
    """Each way a server may show itself: served, or a TlsError that says why."""

    ROWS = [
        # name, server certificate, client context, refusal (None: served)
        ("trusted CA", "server", lambda: tlscerts.client_context(), None),
        ("another CA", "other-server", lambda: tlscerts.client_context(), "not accepted"),
        ("expired", "expired-server", lambda: tlscerts.client_context(), "expired"),
        ("trusting only the other CA", "server", lambda: tlscerts.client_context("other-ca"),
         "not accepted"),
    ]

    def test_table(self):
        for form in FORMS:
            for name, certificate, context, refusal in self.ROWS:
                with self.subTest(form=form, row=name):
                    server = ScriptedServer(answers(json_line(res())), tls=tlscerts.server_context(certificate))
                    try:
                        if refusal is None:
                            client = connect(form, server.port, context())
                            try:
                                self.assertEqual(client.request("ping").type, "RES")
                            finally:
                                client.close()
                        else:
                            with self.assertRaises(TlsError) as caught:
                                connect(form, server.port, context())
                            self.assertIn(refusal, str(caught.exception))
                    finally:
                        server.close()

    def test_checked_against_the_host_name_given(self):
        # The certificate names localhost and 127.0.0.1: the name given must reach the check.
        server = ScriptedServer(answers(json_line(res())), tls=tlscerts.server_context())
        try:
            with Client("localhost", server.port, OFFERED, ssl_context=tlscerts.client_context(),
                        timeout=TIMEOUT) as client:
                self.assertEqual(client.request("ping").type, "RES")
        finally:
            server.close()


class TlsClientCertificate(unittest.TestCase):

    def test_shown_when_asked_and_missed_when_not_given(self):
        for form in FORMS:
            with self.subTest(form=form, certificate=True):
                server = ScriptedServer(answers(json_line(res())), tls=tlscerts.server_context(client_ca="ca"))
                try:
                    client = connect(form, server.port, tlscerts.client_context(certificate="client"))
                    try:
                        self.assertEqual(client.request("ping").type, "RES")
                    finally:
                        client.close()
                    subject = dict(item[0] for item in server.client_certificate["subject"])
                    self.assertEqual(subject["commonName"], "halvo test client")
                finally:
                    server.close()
            with self.subTest(form=form, certificate=False):
                server = ScriptedServer(answers(json_line(res())), tls=tlscerts.server_context(client_ca="ca"))
                try:
                    # Under TLS 1.3 the refusal comes after the client's side of the TLS handshake,
                    # and the server's alert may be lost in its reset: the handshake fails.
                    with self.assertRaises(ClientError):
                        connect(form, server.port, tlscerts.client_context()).close()
                    self.assertIsNone(server.client_certificate)
                finally:
                    server.close()


class TlsToAPlainPeer(unittest.TestCase):
    """A TLS client meeting a peer that does not speak TLS ends within its time-out."""

    ROWS = [
        # name, what the peer does, the error, a text in it
        ("answers in plain text", lambda connection: (connection.sendall(b"qiv_YQ\n"), until_closed(connection)),
         TlsError, "TLS"),
        ("closes", lambda connection: None, TlsError, "closed the connection"),
        ("says nothing", lambda connection: until_closed(connection), TimeoutError, ""),
    ]

    def test_table(self):
        for form in FORMS:
            for name, behave, error, text in self.ROWS:
                with self.subTest(form=form, row=name):
                    with FakePeer(behave) as peer:
                        start = time.monotonic()
                        with self.assertRaises(error) as caught:
                            connect(form, peer.port, tlscerts.client_context())
                        self.assertLess(time.monotonic() - start, TIMEOUT + SLACK)
                        self.assertIn(text, str(caught.exception))


class TlsBounds(unittest.TestCase):

    def test_an_overlong_line_is_refused_over_tls_too(self):
        for form in FORMS:
            with self.subTest(form=form):
                server = ScriptedServer(answers(b"Y" * 100000 + b"\n"), tls=tlscerts.server_context())
                try:
                    client = connect(form, server.port, tlscerts.client_context(), max_line=1000)
                    try:
                        with self.assertRaises(ProtocolError):
                            client.request("ping")
                    finally:
                        client.close()
                finally:
                    server.close()


if __name__ == "__main__":
    unittest.main()
