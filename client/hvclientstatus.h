#ifndef HVCLIENTSTATUS_H
#define HVCLIENTSTATUS_H

// Outcome of every client operation.
enum class HvClientStatus {
    Ok,
    Timeout, // the time limit passed first
    Closed, // the peer closed or reset the connection, or none is open
    IoError, // a system call failed (see HvClient::errorText)
    ProtocolError, // the peer sent something the protocol does not allow here
    Refused, // the connection was refused, or the server closed it during the handshake
    Stopped, // the caller asked the wait to end (see HvClientWait)
    TlsError, // the TLS handshake failed or the server's certificate was not accepted, a TLS
              // setting could not be loaded, or the TLS stream broke
};

const char* hvClientStatusName(HvClientStatus status);

#endif
