"""The exceptions of the protocol client, and the server's handshake codes that they name."""

import ssl
from typing import Dict, Sequence, Tuple

# The server's handshake result codes and their meaning.
HANDSHAKE_CODES: Dict[int, str] = {
    -1: "the line could not be read (first exchange: not a complete line starting with qiv_)",
    -2: "the decoded part does not start with the format tag",
    -3: "wrong protocol revision (second exchange) or an undecodable version request (third)",
    -4: "the version request is not an SRQ",
    -5: "the version request is not named version",
    -6: "no user-protocol version in common",
    -7: "the version parameter is missing or not an array",
    -8: "a version item is not an I32 value",
}


class ClientError(Exception):
    """A failure of the protocol client."""


class HandshakeError(ClientError):
    """The handshake failed in exchange `stage` (1 to 3); `codes` are the server's result codes
    that can have caused it (HANDSHAKE_CODES)."""

    stage = 0
    codes: Tuple[int, ...] = ()

    def __init__(self, message: str) -> None:
        super().__init__("%s (exchange %d; possible server codes: %s)" % (
            message, self.stage, ", ".join("%d %s" % (code, HANDSHAKE_CODES[code]) for code in self.codes)
            or "none"))


class NotAServerError(HandshakeError):
    """The first exchange failed: the peer is not a server of this protocol (codes -1, -2)."""

    stage = 1
    codes = (-1, -2)


class RevisionMismatchError(HandshakeError):
    """The second exchange failed: the server speaks another protocol revision (codes -1 to -3)."""

    stage = 2
    codes = (-1, -2, -3)


class VersionRequestError(HandshakeError):
    """The third exchange failed: the version request was refused (codes -1 to -8), or the answer
    was not an agreement on one of the offered versions. A client that sends a well-formed
    request, as this one does, meets a refusal as NoCommonVersionError."""

    stage = 3
    codes: Tuple[int, ...] = (-1, -2, -3, -4, -5, -7, -8)


class NoCommonVersionError(VersionRequestError):
    """The server shares none of the offered versions (code -6); `versions` are those offered."""

    codes = (-6,)

    def __init__(self, message: str, versions: Sequence[int] = ()) -> None:
        super().__init__(message)
        self.versions = list(versions)


class HandshakeTimeout(HandshakeError, TimeoutError):
    """No answer within the time-out during the handshake."""

    codes = ()

    def __init__(self, message: str, stage: int) -> None:
        self.stage = stage
        super().__init__(message)


class ConnectionClosedError(ClientError, ConnectionError):
    """The server closed the connection (or it broke) after the handshake."""


class TlsError(ClientError, ConnectionError):
    """The TLS handshake failed: the server's certificate was not accepted by the SSL context, the
    server refused this client's certificate, or the peer does not speak TLS. The ssl module's
    exception is the cause."""


def tls_failure(host: str, error: OSError) -> TlsError:
    """The TlsError for what the ssl module raised in the TLS handshake."""
    reason: object = getattr(error, "reason", None) or error
    if isinstance(error, ssl.SSLCertVerificationError):
        reason = "the server's certificate is not accepted: %s" % error.verify_message
    elif isinstance(error, (ssl.SSLEOFError, ssl.SSLZeroReturnError, ConnectionError)):
        reason = "the server closed the connection in the TLS handshake (is it a TLS server?)"
    return TlsError("TLS with %s failed: %s" % (host, reason))


class ClientTimeout(ClientError, TimeoutError):
    """An awaited message did not arrive within the time-out, or the server did not take what was
    sent within it (what it has not taken stays queued, whole, and goes out first later)."""


class ProtocolError(ClientError):
    """The server sent a line that is not a message of this protocol, or one that the protocol does
    not allow where it came."""


def no_message(reason: str) -> ProtocolError:
    """The error for a line that the server's own reader would refuse."""
    return ProtocolError("a line that is no message: " + reason)
