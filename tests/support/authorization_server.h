#pragma once

// An OAuth 2.0 authorization server for the tests, in process, speaking HTTPS on 127.0.0.1 at
// a free port with a certificate of the test authority:
//   GET  /authorize   approves (or refuses with access_denied) and redirects to redirect_uri
//   POST /token       authorization_code with PKCE S256, and refresh_token
//   POST /revoke      revokes an access or refresh token
//   POST /introspect  what a mail server asks (Basic credentials): active, username
//
//     testsupport::AuthorizationServer server;
//     server.Start();
//     ... sign in against server.AuthorizeUrl(), server.TokenUrl() ...
//     EXPECT_EQ(server.CodeGrants(), 1);
//
// Every request is served on a thread of its own, one request per connection.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certificates.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

class AuthorizationServer {
public:
    struct Options {
        std::string clientId = "vantrel-test-client";
        // Empty: a public client, which sends no secret.
        std::string clientSecret;
        // Whose mailbox the tokens open, as introspection names it.
        std::string user = "alice";
        // What the mail server presents in Basic credentials at /introspect.
        std::string introspectionUser = "mailserver";
        std::string introspectionPassword = "introspection-secret";
        int accessLifetimeSeconds = 3600;
        // Access tokens padded to this many characters (0: the short form).
        std::size_t accessTokenSize = 0;
        TestKeyPair certificate = TestCertificates::Get().Address;
    };

    AuthorizationServer();
    explicit AuthorizationServer(Options options);
    ~AuthorizationServer();
    AuthorizationServer(const AuthorizationServer&) = delete;
    AuthorizationServer& operator=(const AuthorizationServer&) = delete;

    void Start();
    void Stop();

    std::uint16_t Port() const { return FPort; }
    std::string BaseUrl() const;
    std::string AuthorizeUrl() const { return BaseUrl() + "/authorize"; }
    std::string TokenUrl() const { return BaseUrl() + "/token"; }
    std::string RevokeUrl() const { return BaseUrl() + "/revoke"; }
    std::string IntrospectUrl() const { return BaseUrl() + "/introspect"; }
    // The introspection URL with the mail server's Basic credentials in it.
    std::string IntrospectUrlWithCredentials() const;
    const Options& Settings() const { return FOptions; }

    // The user refuses in the browser: /authorize redirects with error=access_denied.
    void SetDenyAuthorization(bool deny);
    // /token answers every request with 400 and this OAuth error code (empty: normal service).
    void SetTokenError(const std::string& error);
    // Every access token issued so far expires now; later ones live as long as before.
    void ExpireAccessTokens();
    // Every token issued so far, access and refresh, is revoked.
    void RevokeAll();
    // A refresh grant issues a new refresh token and revokes the one it was given, as some
    // providers do.
    void SetRotateRefreshTokens(bool rotate);
    void SetAccessTokenSize(std::size_t size);
    // For the access tokens issued from now on.
    void SetAccessLifetime(int seconds);

    // How often each was served successfully, and how often /token refused.
    int Authorizations() const;
    int CodeGrants() const;
    int RefreshGrants() const;
    int TokenRefusals() const;
    int Introspections() const;
    // Why /token refused last, for failure messages.
    std::string LastRefusal() const;
    std::vector<std::string> IssuedAccessTokens() const;
    std::vector<std::string> IssuedRefreshTokens() const;

private:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> headers; // names in lower case
        std::map<std::string, std::string> form;
    };
    struct Response {
        int status = 200;
        std::string contentType = "application/json";
        std::string body;
        std::string location;
    };
    struct PendingCode {
        std::string clientId;
        std::string redirectUri;
        std::string challenge;
        bool used = false;
    };
    struct AccessToken {
        long long expires = 0; // seconds since the epoch
        bool revoked = false;
    };

    void AcceptLoop();
    void Serve(int fd);
    Response Handle(const Request& request);
    Response Authorize(const Request& request);
    Response Token(const Request& request);
    Response Revoke(const Request& request);
    Response Introspect(const Request& request);
    Response Refuse(const std::string& error, const std::string& description);
    // A new access token (and a refresh token withRefresh) as /token's JSON; a refresh grant
    // keeps its refresh token unless told to rotate it.
    Response IssueTokens(bool withRefresh);
    std::string NewToken(const char* prefix, std::size_t size);

    Options FOptions;
    SSL_CTX* FCtx = nullptr;
    int FListener = -1;
    int FWake[2] = {-1, -1};
    std::uint16_t FPort = 0;
    std::thread FAcceptor;
    std::vector<std::thread> FWorkers;

    mutable std::mutex FLock;
    bool FDeny = false;
    bool FRotate = false;
    std::string FTokenError;
    std::map<std::string, PendingCode> FCodes;
    std::map<std::string, AccessToken> FAccess;
    std::vector<std::string> FAccessOrder;
    std::set<std::string> FRefresh;
    std::vector<std::string> FRefreshOrder;
    std::set<std::string> FRevokedRefresh;
    int FAuthorizations = 0;
    int FCodeGrants = 0;
    int FRefreshGrants = 0;
    int FRefusals = 0;
    int FIntrospections = 0;
    std::string FLastRefusal;
    unsigned long long FSerial = 0;
};

} // namespace testsupport
