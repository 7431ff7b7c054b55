"""The client side of the protocol, in pure Python (no library needed).

    from halvo_server.client import Client

    with Client("127.0.0.1", 4000, versions=[1, 2]) as client:   # connects and handshakes
        answer = client.request("echo", {"n": 5, "s": "hi"})        # RES, parameters typed
        signal = client.next_signal(timeout=1.0)                     # SIG or None

Parameters follow the host side's typing rules (kinds.classify); values read back as I32, I64,
str, bytes or lists of them. Every RES and SIG is acknowledged as soon as it is read; a
keep-alive goes out after `keepalive` seconds of send silence (a background thread), so the
server's receive limit is not reached while the client is idle.

Over TLS, give a standard-library context: `Client(host, port, versions, ssl_context=ctx)`, with
`ctx = ssl.create_default_context(cafile="ca.pem")` (and `ctx.load_cert_chain(...)` for a client
certificate); the host name given is the name the certificate is checked against. A failed TLS
handshake is a TlsError.

The server tells a failed handshake only by closing the connection, so the exception names the
exchange that failed and the server's result codes that can lie behind it (HANDSHAKE_CODES).

The server may be one that nobody here controls: a line that its own reader would refuse is a
ProtocolError (a HandshakeError during the handshake), and so is an answer to no request that
awaits one; no wait outlasts its time-out, sends included; lines are at most `max_line` bytes;
at most `max_signals` unread signals are kept (the oldest are dropped and counted).

The package: `errors` (the exceptions), `codec` (a line read into a message, judged as the
server's own reader judges it), `session` (the session core, which does no I/O of its own: the
handshake's checks, the requests awaiting answers, the unread messages, the deadlines), and the
two thin clients over it, `Client` (blocking) and `AsyncClient` (asyncio).
"""

from ._async import AsyncClient
from ._build import ack_for, encode_line, message_line, version_request, wire_params
from ._sync import Client
from .codec import QIV, ClientMessage, decode_line, parse_line, to_message, typed_params
from .errors import (HANDSHAKE_CODES, ClientError, ClientTimeout, ConnectionClosedError, HandshakeError,
                     HandshakeTimeout, NoCommonVersionError, NotAServerError, ProtocolError, RevisionMismatchError,
                     TlsError, VersionRequestError)
from .session import (DEFAULT_KEEPALIVE, DEFAULT_MAX_LINE, DEFAULT_MAX_SIGNAL_BYTES, DEFAULT_MAX_SIGNALS,
                      DEFAULT_TIMEOUT, FIRST_LINE, REVISION, agreed_version)

__all__ = [
    "DEFAULT_KEEPALIVE", "DEFAULT_MAX_LINE", "DEFAULT_MAX_SIGNALS", "DEFAULT_MAX_SIGNAL_BYTES", "DEFAULT_TIMEOUT",
    "FIRST_LINE", "HANDSHAKE_CODES", "QIV", "REVISION", "AsyncClient", "Client", "ClientError", "ClientMessage",
    "ClientTimeout", "ConnectionClosedError", "HandshakeError", "HandshakeTimeout", "NoCommonVersionError",
    "NotAServerError", "ProtocolError", "RevisionMismatchError", "TlsError", "VersionRequestError", "ack_for", "agreed_version",
    "decode_line", "encode_line", "message_line", "parse_line", "to_message", "typed_params", "version_request",
    "wire_params",
]
