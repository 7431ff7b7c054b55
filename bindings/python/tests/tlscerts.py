"""The TLS tests' certificates, made once per process by tests/support/tls/make-certs.sh (the C++
tests' own), and the SSL contexts of both ends."""

import atexit
import os
import ssl
import subprocess
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support", "tls",
                      "make-certs.sh")
_folder = None


def path(name):
    global _folder
    if _folder is None:
        _folder = tempfile.TemporaryDirectory(prefix="hvtls")
        atexit.register(_folder.cleanup)
        subprocess.run([SCRIPT, _folder.name], check=True, timeout=60, capture_output=True)
    return os.path.join(_folder.name, name)


def server_context(name="server", client_ca=None):
    """A TLS server with the certificate `name`; asking for a client certificate of client_ca."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(path(name + ".pem"), path(name + ".key"))
    if client_ca is not None:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(path(client_ca + ".pem"))
    return context


def client_context(ca="ca", certificate=None):
    """A client trusting `ca`, showing the certificate `certificate` when given."""
    context = ssl.create_default_context(cafile=path(ca + ".pem"))
    if certificate is not None:
        context.load_cert_chain(path(certificate + ".pem"), path(certificate + ".key"))
    return context
