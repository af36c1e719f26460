#pragma once

// The texts a person reads when a connection to the mail server fails: what happened at which
// host and port and what to check, in this program's words, with the platform's own text in
// parentheses where it adds something.

#include <cstdint>
#include <ctime>
#include <string>

#include "platform/SecurityLayer.h"

struct TclConnectionFacts {
    std::string Server; // as typed
    int Port = 0;
    int TimeOut = 0;        // seconds
    bool Connected = false; // the TCP connection was made
    bool Started = false;   // the session began: greeted, over TLS where asked for
    bool ImplicitTLS = false;
    plat::CertificateFacts Certificate; // of the last handshake
    std::time_t Now = 0;
};

// "host:port", an IPv6 address in brackets.
std::string ServerAndPort(const std::string& server, int port);

// The text for a socket worker's error code and detail (see SocketErrorText); the worker's own
// text for a code that says nothing about the connection.
std::string ConnectionErrorText(const TclConnectionFacts& facts, std::int32_t errorCode,
                                std::int32_t exErrorCode);

// The time-out before the session could start: no connection, no TLS, or no greeting.
std::string ConnectTimeoutText(const TclConnectionFacts& facts);
