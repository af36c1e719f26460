/*
 * Turns the codes left by a failed mail connection into sentences for the user.
 * ConnectionErrorText sorts by the worker's error code: socket errors go to SocketText, TLS
 * failures to ChannelText, which hands certificate verdicts on to CertificateText, and the rest
 * keep the worker's own text. ConnectTimeoutText handles a wait that ran out and borrows
 * SocketText when no connection was made. No state is kept here, so the wording depends entirely
 * on the facts the caller gathered.
 */
#include "mail/clConnectionErrors.h"

#include "mail/clMailSSPI.h"
#include "mail/clMailSocket.h"
#include "platform/Sockets.h"

namespace {

// Ends in its own question mark, so callers add no full stop after it. Used only for failures
// before the session began, when a wrong port or security mode is still a likely cause.
const char* const SecurityHint = "Is the Security setting right for this port?";

std::string Seconds(int count) {
    return std::to_string(count) + (count == 1 ? " second" : " seconds");
}

// UTC, and labelled so, which makes the text independent of the computer's time zone: 0 gives "01
// Jan 1970 00:00 UTC".
std::string DayText(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%d %b %Y %H:%M UTC", &parts);
    return text;
}

std::string NamesText(const plat::CertificateFacts& certificate) {
    std::string text;
    for (std::size_t i = 0; i < certificate.Names.size(); ++i) {
        if (i > 0) {
            // The last name is joined with "and", the earlier ones with commas: a, b, c become "a,
            // b and c", while a single name gets no separator.
            text += i + 1 == certificate.Names.size() ? " and " : ", ";
        }
        text += certificate.Names[i];
    }
    return text;
}

// Brings its own leading blank and parentheses, so it is appended directly to a sentence, before
// the full stop.
std::string Platform(std::int32_t error) {
    return " (" + WinSockErrorText(error) + ")";
}

std::string SocketText(const TclConnectionFacts& facts, std::int32_t error) {
    const std::string at = ServerAndPort(facts.Server, facts.Port);
    switch (error) {
    case plat::WSAHOST_NOT_FOUND:
    case plat::WSANO_DATA:
        return "The mail server " + at +
               " could not be found. Check the host name and the network connection" +
               Platform(error) + ".";
    case plat::WSATRY_AGAIN:
    case plat::WSANO_RECOVERY:
        return "The name of the mail server " + at +
               " could not be looked up. Check the network connection and try again" +
               Platform(error) + ".";
    case plat::WSAECONNREFUSED:
        return "The mail server " + at +
               " refused the connection. Check the host name and the port" + Platform(error) + ".";
    case plat::WSAETIMEDOUT:
        // The duration is left out when TimeOut is 0; with 1 the text reads "within 1 second".
        return "The mail server " + at + " did not answer" +
               (facts.TimeOut > 0 ? " within " + Seconds(facts.TimeOut) : "") +
               ". Check the host name, the port and the network connection" + Platform(error) + ".";
    case plat::WSAENETUNREACH:
    case plat::WSAEHOSTUNREACH:
    case plat::WSAENETDOWN:
    case plat::WSAEHOSTDOWN:
    case plat::WSAEADDRNOTAVAIL:
        return "The mail server " + at +
               " cannot be reached. Check the network connection and the host name" +
               Platform(error) + ".";
    case plat::WSAECONNRESET:
    case plat::WSAECONNABORTED:
    case plat::WSAENETRESET:
        return "The connection to the mail server " + at +
               " broke off. Check the network connection and press Connect again" +
               Platform(error) + ".";
    default:
        return "The connection to the mail server " + at + " failed. Check the network connection" +
               Platform(error) + ".";
    }
}

std::string CertificateText(const TclConnectionFacts& facts, plat::SecStatus status) {
    const std::string at = ServerAndPort(facts.Server, facts.Port);
    const plat::CertificateFacts& certificate = facts.Certificate;
    switch (status) {
    case plat::CERT_E_CN_NO_MATCH:
        // NamesText returns an empty string for a certificate without names, which would leave a
        // gap in the sentence.
        return "The certificate of the mail server " + at + " is for " +
               (certificate.Names.empty() ? "no name" : NamesText(certificate)) + ", not for " +
               facts.Server + ". Check the host name: it must be one the certificate names.";
    case plat::CERT_E_UNTRUSTEDROOT:
    case plat::SEC_E_UNTRUSTED_ROOT:
        return "The certificate of the mail server " + at + " was issued by " +
               (certificate.Issuer.empty() ? "an authority" : "\"" + certificate.Issuer + "\"") +
               ", which this computer does not trust. Check the host name; if the server is "
               "right, its authority's certificate must be added to the system's trusted "
               "certificates.";
    // This one status covers three cases, told apart by the dates of the server's own certificate:
    // not valid yet, still in date, or expired. A date of 0 counts as unknown and skips its test,
    // so with both at 0 the text says "expired" without a day.
    case plat::CERT_E_EXPIRED:
        if (certificate.NotBefore != 0 && facts.Now < certificate.NotBefore) {
            return "The certificate of the mail server " + at + " is valid only from " +
                   DayText(certificate.NotBefore) +
                   ". Check this computer's date and time; else the server's administrator "
                   "must replace the certificate.";
        }
        // The last second of validity still counts as in date. This test relies on the one above
        // having already dealt with a certificate that is not valid yet.
        if (certificate.NotAfter != 0 && facts.Now <= certificate.NotAfter) {
            // The server's own is in date: one of its authorities' is not.
            return "A certificate in the chain of the mail server " + at +
                   " is out of date. The server's administrator must renew it; check this "
                   "computer's date and time too.";
        }
        return "The certificate of the mail server " + at + " expired" +
               (certificate.NotAfter != 0 ? " on " + DayText(certificate.NotAfter) : "") +
               ". The server's administrator must renew it; check this computer's date and time "
               "too.";
    default:
        return "The certificate of the mail server " + at +
               " was refused. The server's administrator must replace it (" + StatusText(status) +
               ").";
    }
}

// Certificate verdicts are explained the same way before and after the session began; for other
// statuses facts.Started decides the wording.
std::string ChannelText(const TclConnectionFacts& facts, plat::SecStatus status) {
    const std::string at = ServerAndPort(facts.Server, facts.Port);
    switch (status) {
    case plat::CERT_E_CN_NO_MATCH:
    case plat::CERT_E_UNTRUSTEDROOT:
    case plat::SEC_E_UNTRUSTED_ROOT:
    case plat::CERT_E_EXPIRED:
    case plat::CERT_E_REVOKED:
    case plat::CERT_E_WRONG_USAGE:
    case plat::TRUST_E_FAIL:
        return CertificateText(facts, status);
    // Before the session began, an unreadable token suggests that the peer does not speak TLS on
    // this port. Later the same status means a broken channel, so it leaves the switch for the
    // general text at the end.
    case plat::SEC_E_INVALID_TOKEN:
    case plat::SEC_E_ILLEGAL_MESSAGE:
        if (!facts.Started) {
            return "The mail server " + at + " did not answer with TLS. " + SecurityHint;
        }
        break;
    default:
        break;
    }
    if (!facts.Started) {
        return "The secure connection to the mail server " + at + " could not be made. " +
               SecurityHint + " (" + StatusText(status) + ")";
    }
    return "The secure connection to the mail server " + at + " failed (" + StatusText(status) +
           ").";
}

} // namespace

std::string ServerAndPort(const std::string& server, int port) {
    // Finding a colon proves the string is not empty, so front() may be called after it. "::1"
    // with port 993 becomes "[::1]:993"; an address typed in brackets stays as it is.
    bool bareIPv6 = server.find(':') != std::string::npos && server.front() != '[';
    return (bareIPv6 ? "[" + server + "]" : server) + ":" + std::to_string(port);
}

std::string ConnectionErrorText(const TclConnectionFacts& facts, std::int32_t errorCode,
                                std::int32_t exErrorCode) {
    switch (errorCode) {
    case SOCKET_CALL_FAILED:
        // Only a positive detail is a platform error that SocketText can explain; otherwise the
        // worker's text is used.
        return exErrorCode > 0 ? SocketText(facts, exErrorCode)
                               : SocketErrorText(errorCode, exErrorCode);
    case SOCKET_WINSOCK_ERROR:
        return exErrorCode > 0 ? SocketText(facts, exErrorCode) : WinSockErrorText(exErrorCode);
    case SOCKET_SSL_ERROR:
        // For this code the detail is the security layer's status, not a socket error.
        return ChannelText(facts, exErrorCode);
    case SOCKET_DISCONNECTED:
        if (!facts.Started) {
            return "The mail server " + ServerAndPort(facts.Server, facts.Port) +
                   " closed the connection before the session began. " + SecurityHint;
        }
        return SocketErrorText(errorCode, exErrorCode);
    default:
        // Codes from WSAEINTR upwards are Winsock errors passed as the error code itself, so that
        // code is explained and the detail is ignored.
        if (errorCode >= plat::WSAEINTR) {
            return SocketText(facts, errorCode);
        }
        return SocketErrorText(errorCode, exErrorCode);
    }
}

std::string ConnectTimeoutText(const TclConnectionFacts& facts) {
    const std::string at = ServerAndPort(facts.Server, facts.Port);
    // The checks follow the order in which a connection is built up: TCP first, then TLS, then the
    // greeting. Connected must therefore be read before the caller shuts the socket, or every
    // time-out would look like a host that did not answer.
    if (!facts.Connected) {
        return SocketText(facts, plat::WSAETIMEDOUT);
    }
    if (facts.ImplicitTLS) {
        return "The mail server " + at + " did not start TLS within " + Seconds(facts.TimeOut) +
               ". " + SecurityHint;
    }
    return SocketErrorText(SOCKET_TIMEOUT, 0) + " The mail server " + at + " sent no greeting. " +
           SecurityHint;
}
