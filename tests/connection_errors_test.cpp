// The texts of failed connections, from the facts the component gathers.
#include <gtest/gtest.h>

#include "mail/clConnectionErrors.h"
#include "mail/clMailSocket.h"
#include "platform/SecurityLayer.h"
#include "platform/Sockets.h"

namespace {

// Anchors the certificate cases in time: the dates below are counted from this instant, and Facts
// hands it to the code under test as the present moment.
constexpr std::time_t Now = 1766000000; // 17 December 2025 19:33 UTC
// A certificate that ends here must read "expired on 16 Dec 2025 19:33 UTC". NextYear, 365 days
// after Now, gives 17 Dec 2026 at the same time of day.
constexpr std::time_t Yesterday = Now - 86400;
constexpr std::time_t NextYear = Now + 365 * 86400;

// Fills in a connection that reached its server. A call without a certificate leaves one that
// carries no names, which the "is for no name" case relies on.
TclConnectionFacts Facts(const std::string& server, int port,
                         plat::CertificateFacts certificate = {}) {
    TclConnectionFacts facts;
    facts.Server = server;
    facts.Port = port;
    facts.TimeOut = 60;
    facts.Connected = true;
    facts.Certificate = std::move(certificate);
    facts.Now = Now;
    return facts;
}

} // namespace

TEST(ConnectionErrors, NameTheServerSayWhatToCheckAndEndWithThePlatformsText) {
    // Three names show how the text joins a list, with commas and a final "and". Now lies between
    // the two dates, so an expiry error with this certificate has to be put on another one in the
    // chain.
    const plat::CertificateFacts valid{
        {"mail.example.org", "pop.example.org", "10.0.0.5"}, "Example CA", Yesterday, NextYear};
    const plat::CertificateFacts expired{
        {"pop.example.org"}, "Example CA", Now - 400 * 86400, Yesterday};
    // Raises the same code as the expired certificate, CERT_E_EXPIRED; only the dates compared
    // with Now tell "expired on" from "valid only from".
    const plat::CertificateFacts early{{"pop.example.org"}, "", NextYear, NextYear + 86400};
    // The platform's error stands in code for the first two cases. Where code is
    // SOCKET_CALL_FAILED or SOCKET_SSL_ERROR, ex holds the platform's error that picks the text.
    struct Case {
        TclConnectionFacts facts;
        std::int32_t code, ex;
        std::string text;
    } cases[] = {
        {Facts("::1", 110), plat::WSAECONNREFUSED, 0,
         "The mail server [::1]:110 refused the connection. Check the host name and the port (" +
             WinSockErrorText(plat::WSAECONNREFUSED) + ")."},
        {Facts("pop.example.org", 995), plat::WSATRY_AGAIN, 0,
         "The name of the mail server pop.example.org:995 could not be looked up. Check the "
         "network connection and try again (" +
             WinSockErrorText(plat::WSATRY_AGAIN) + ")."},
        {Facts("10.1.1.1", 995), SOCKET_CALL_FAILED, plat::WSAENETUNREACH,
         "The mail server 10.1.1.1:995 cannot be reached. Check the network connection and the "
         "host name (" +
             WinSockErrorText(plat::WSAENETUNREACH) + ")."},
        {Facts("pop.example.test", 995, valid), SOCKET_SSL_ERROR, plat::CERT_E_CN_NO_MATCH,
         "The certificate of the mail server pop.example.test:995 is for mail.example.org, "
         "pop.example.org and 10.0.0.5, not for pop.example.test. Check the host name: it must "
         "be one the certificate names."},
        {Facts("pop.example.test", 995), SOCKET_SSL_ERROR, plat::CERT_E_CN_NO_MATCH,
         "The certificate of the mail server pop.example.test:995 is for no name, not for "
         "pop.example.test. Check the host name: it must be one the certificate names."},
        {Facts("pop.example.org", 995, expired), SOCKET_SSL_ERROR, plat::CERT_E_EXPIRED,
         "The certificate of the mail server pop.example.org:995 expired on 16 Dec 2025 19:33 "
         "UTC. The server's administrator must renew it; check this computer's date and time "
         "too."},
        {Facts("pop.example.org", 995, early), SOCKET_SSL_ERROR, plat::CERT_E_EXPIRED,
         "The certificate of the mail server pop.example.org:995 is valid only from 17 Dec 2026 "
         "19:33 UTC. Check this computer's date and time; else the server's administrator must "
         "replace the certificate."},
        {Facts("pop.example.org", 995, valid), SOCKET_SSL_ERROR, plat::CERT_E_EXPIRED,
         "A certificate in the chain of the mail server pop.example.org:995 is out of date. The "
         "server's administrator must renew it; check this computer's date and time too."},
        {Facts("pop.example.org", 995, valid), SOCKET_SSL_ERROR, plat::SEC_E_UNTRUSTED_ROOT,
         "The certificate of the mail server pop.example.org:995 was issued by \"Example CA\", "
         "which this computer does not trust. Check the host name; if the server is right, its "
         "authority's certificate must be added to the system's trusted certificates."},
        // Texts that say nothing of a connection stay the worker's.
        {Facts("pop.example.org", 995), SOCKET_NO_WINSOCK, 0, SocketErrorText(1, 0)},
    };
    // The whole text is compared, so a changed word or comma fails. The expected texts call
    // WinSockErrorText themselves, which keeps the platform's own wording out of the comparison.
    for (const Case& c : cases) {
        EXPECT_EQ(ConnectionErrorText(c.facts, c.code, c.ex), c.text) << c.code << " " << c.ex;
    }
}
