// The authorization server fixture on its own, and Dovecot checking its tokens: what the window
// tests stand on.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/authorization_server.h"
#include "support/dovecot.h"
#include "support/raw_client.h"
#include "support/test_certificates.h"

namespace {

using testsupport::AuthorizationServer;

// A failed connection or handshake leaves status at 0, as does a reply too short to hold one, so a
// comparison with 302, 400 or 401 fails.
struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// One request over TLS with the certificate checked against the test authority.
HttpReply Https(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& form = "", const std::string& extraHeaders = "") {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, testsupport::TestCertificates::Get().CaFile.c_str(),
                                  nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HttpReply reply;
    SSL* ssl = SSL_new(ctx);
    // SSL_VERIFY_PEER alone would accept a certificate the authority issued for another host. This
    // ties it to the address and has to be set before SSL_connect.
    SSL_set1_host(ssl, "127.0.0.1");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        // extraHeaders is pasted in unchanged between two header lines, so each header in it must
        // end with its own CRLF.
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              extraHeaders +
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(form.size()) + "\r\n\r\n" + form;
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        std::string data;
        char buffer[4096];
        // Reads until SSL_read returns 0 or less and ignores any declared length, so the call
        // returns only when the server ends the connection or an error occurs.
        for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
            data.append(buffer, static_cast<std::size_t>(n));
        }
        std::size_t end = data.find("\r\n\r\n");
        reply.head = data.substr(0, end);
        reply.body = end == std::string::npos ? "" : data.substr(end + 4);
        // In "HTTP/1.1 302 Found" the status digits stand at offsets 9 to 11. std::stoi throws if
        // no number is there.
        if (data.size() > 12) {
            reply.status = std::stoi(data.substr(9, 3));
        }
    }
    // SSL_set_fd leaves the socket with the caller: SSL_free does not close it, so the close below
    // is needed.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return reply;
}

std::string Base64(const std::string& bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL,
    // hence the extra byte. Five input bytes get 4 * ((5 + 2) / 3) + 1 = 9 bytes of room; the call
    // returns 8 and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
    return out;
}

// The value of `name` in the redirect's query.
std::string QueryValue(const std::string& head, const std::string& name) {
    // The first match anywhere in the head counts, and the value is not percent-decoded. It ends
    // at the next "&" or at the line end, so the last parameter does not swallow the headers after
    // it.
    std::size_t at = head.find(name + "=");
    if (at == std::string::npos) {
        return "";
    }
    at += name.size() + 1;
    return head.substr(at, head.find_first_of("&\r\n", at) - at);
}

// Reads only string values written with no space after the colon. A boolean or a number gives "",
// just as a missing name does.
std::string JsonValue(const std::string& body, const std::string& name) {
    std::size_t at = body.find("\"" + name + "\":\"");
    if (at == std::string::npos) {
        return "";
    }
    // Skips the name and the four characters around it, one quote before and quote, colon, quote
    // after. For "error" that is 5 + 4 = 9.
    at += name.size() + 4;
    return body.substr(at, body.find('"', at) - at);
}

// RFC 7636 appendix B.
const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The unpadded base64url SHA-256 of kVerifier, as S256 asks. Changing one constant without the
// other makes the code grants fail.
const std::string kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

std::string AuthorizeTarget(const AuthorizationServer& server, const std::string& redirect) {
    return "/authorize?response_type=code&client_id=" + server.Settings().clientId +
           "&redirect_uri=" + redirect + "&scope=mail&state=s1&code_challenge=" + kChallenge +
           "&code_challenge_method=S256";
}

std::string CodeForm(const AuthorizationServer& server, const std::string& code,
                     const std::string& redirect, const std::string& verifier) {
    return "grant_type=authorization_code&code=" + code + "&redirect_uri=" + redirect +
           "&client_id=" + server.Settings().clientId + "&code_verifier=" + verifier;
}

// Already percent-encoded, because the request builders paste it in as it is. Https does not
// follow redirects, so the tests only read the Location header and need no listener on port 4711.
const std::string kRedirect = "http%3A%2F%2F127.0.0.1%3A4711%2F";

// An access token through the whole code grant.
std::string SignIn(AuthorizationServer& server, std::string* refresh = nullptr) {
    // Nothing is asserted here: a refused step yields an empty code or token, which the caller can
    // check for and explain with LastRefusal().
    HttpReply redirect = Https(server.Port(), "GET", AuthorizeTarget(server, kRedirect));
    HttpReply tokens =
        Https(server.Port(), "POST", "/token",
              CodeForm(server, QueryValue(redirect.head, "code"), kRedirect, kVerifier));
    if (refresh) {
        *refresh = JsonValue(tokens.body, "refresh_token");
    }
    return JsonValue(tokens.body, "access_token");
}

TEST(AuthorizationServer, GrantsACodeOnlyForTheMatchingVerifierClientAndRedirect) {
    AuthorizationServer server;
    server.Start();
    HttpReply redirect = Https(server.Port(), "GET", AuthorizeTarget(server, kRedirect));
    ASSERT_EQ(redirect.status, 302) << redirect.head;
    EXPECT_NE(redirect.head.find("Location: http://127.0.0.1:4711/?code="), std::string::npos);
    EXPECT_EQ(QueryValue(redirect.head, "state"), "s1");
    const std::string code = QueryValue(redirect.head, "code");

    struct Case {
        const char* what;
        std::string form;
    } refused[] = {
        {"wrong verifier", CodeForm(server, code, kRedirect, kVerifier + "x")},
        // The code was spent by the refusal before: a code is good for one try.
        {"spent code", CodeForm(server, code, kRedirect, kVerifier)},
    };
    for (const Case& c : refused) {
        HttpReply reply = Https(server.Port(), "POST", "/token", c.form);
        EXPECT_EQ(reply.status, 400) << c.what;
        EXPECT_EQ(JsonValue(reply.body, "error"), "invalid_grant") << c.what;
    }
    // Neither form carries a code this server issued, and the second also names another client.
    for (const std::string& form :
         {CodeForm(server, "unknown", kRedirect, kVerifier),
          std::string("grant_type=authorization_code&client_id=someone-else&code=x")}) {
        EXPECT_EQ(Https(server.Port(), "POST", "/token", form).status, 400) << form;
    }
    // The first code is spent, so a fresh one is fetched; otherwise the request would be refused
    // for the code and the redirect check would go untested.
    redirect = Https(server.Port(), "GET", AuthorizeTarget(server, kRedirect));
    HttpReply wrongRedirect =
        Https(server.Port(), "POST", "/token",
              CodeForm(server, QueryValue(redirect.head, "code"), kRedirect + "other", kVerifier));
    EXPECT_EQ(wrongRedirect.status, 400);

    std::string refresh;
    EXPECT_FALSE(SignIn(server, &refresh).empty()) << server.LastRefusal();
    EXPECT_FALSE(refresh.empty());
    // Five refused token requests came before. Only the one that SignIn completed counts.
    EXPECT_EQ(server.CodeGrants(), 1);
    HttpReply refreshed = Https(server.Port(), "POST", "/token",
                                "grant_type=refresh_token&refresh_token=" + refresh +
                                    "&client_id=" + server.Settings().clientId);
    EXPECT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_FALSE(JsonValue(refreshed.body, "access_token").empty());
    EXPECT_EQ(server.RefreshGrants(), 1);

    // Revoked, the refresh token is refused.
    Https(server.Port(), "POST", "/revoke", "token=" + refresh);
    EXPECT_EQ(Https(server.Port(), "POST", "/token",
                    "grant_type=refresh_token&refresh_token=" + refresh +
                        "&client_id=" + server.Settings().clientId)
                  .status,
              400);
}

TEST(AuthorizationServer, RedirectsWithAccessDeniedWhenTheUserRefuses) {
    AuthorizationServer server;
    server.SetDenyAuthorization(true);
    server.Start();
    HttpReply redirect = Https(server.Port(), "GET", AuthorizeTarget(server, kRedirect));
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(QueryValue(redirect.head, "error"), "access_denied");
    // QueryValue gives "" for a missing name, so this checks that no code is handed out. The state
    // must still come back, to let the client match the refusal to its request.
    EXPECT_EQ(QueryValue(redirect.head, "code"), "");
    EXPECT_EQ(QueryValue(redirect.head, "state"), "s1");
}

TEST(AuthorizationServer, IntrospectionNeedsTheMailServersCredentials) {
    AuthorizationServer server;
    server.Start();
    const std::string token = SignIn(server);
    const std::string basic = "Authorization: Basic " +
                              Base64(server.Settings().introspectionUser + ":" +
                                     server.Settings().introspectionPassword) +
                              "\r\n";
    EXPECT_EQ(Https(server.Port(), "POST", "/introspect", "token=" + token).status, 401);
    HttpReply active = Https(server.Port(), "POST", "/introspect", "token=" + token, basic);
    // "active" is a JSON boolean, which JsonValue cannot read, so the raw text is searched.
    EXPECT_NE(active.body.find("\"active\":true"), std::string::npos) << active.body;
    EXPECT_EQ(JsonValue(active.body, "username"), "alice");
    server.ExpireAccessTokens();
    EXPECT_NE(Https(server.Port(), "POST", "/introspect", "token=" + token, basic)
                  .body.find("\"active\":false"),
              std::string::npos);
}

// Dovecot set up to check tokens at the authorization server's introspection URL. The authority is
// started first because the options carry its URL, and the CA file lets Dovecot verify its
// certificate.
class DovecotWithTokens : public ::testing::Test {
protected:
    void SetUp() override {
        authority.Start();
        testsupport::DovecotServer::Options options;
        options.oauth2IntrospectionUrl = authority.IntrospectUrlWithCredentials();
        options.oauth2CaFile = testsupport::TestCertificates::Get().CaFile;
        dovecot = std::make_unique<testsupport::DovecotServer>(options);
        dovecot->Start();
    }
    AuthorizationServer authority;
    // Declared after authority, so it is destroyed first and Dovecot does not outlive the server
    // it asks. A pointer, because its options are known only in SetUp.
    std::unique_ptr<testsupport::DovecotServer> dovecot;
};

TEST_F(DovecotWithTokens, AcceptsALiveTokenInEachMechanismAndRefusesAnExpiredOne) {
    const std::string token = SignIn(authority);
    ASSERT_FALSE(token.empty()) << authority.LastRefusal();
    // The literal is split after \x01 because a hex escape takes in all the hex digits that
    // follow: "\x01auth" would be read as the single byte 0x1A and "uth". The 0x01 bytes separate
    // the fields, and two of them end the response.
    const std::string xoauth2 = Base64("user=alice\x01"
                                       "auth=Bearer " +
                                       token + "\x01\x01");
    const std::string oauthbearer = Base64("n,a=alice,\x01"
                                           "host=127.0.0.1\x01"
                                           "auth=Bearer " +
                                           token + "\x01\x01");
    for (const auto& [mechanism, response] :
         {std::pair{"XOAUTH2", xoauth2}, std::pair{"OAUTHBEARER", oauthbearer}}) {
        // Each mechanism gets a new connection, since POP3 does not allow AUTH again once a
        // session has logged in.
        testsupport::RawClient client(dovecot->Port());
        client.Line();
        EXPECT_NE(client.Command("CAPA", ".\r\n").find("XOAUTH2 OAUTHBEARER"), std::string::npos);
        // rfind with position 0 can match only at the start, so a result of 0 means the reply
        // begins with "+OK".
        EXPECT_EQ(client.Command(std::string("AUTH ") + mechanism + " " + response).rfind("+OK", 0),
                  0u)
            << mechanism << "\n"
            << dovecot->LogText();
        client.Command("QUIT");
    }
    // The password still opens the mailbox beside the tokens.
    {
        testsupport::RawClient client(dovecot->Port());
        client.Line();
        client.Command("USER alice");
        EXPECT_EQ(client.Command("PASS secret").rfind("+OK", 0), 0u);
        client.Command("QUIT");
    }
    authority.ExpireAccessTokens();
    testsupport::RawClient client(dovecot->Port());
    client.Line();
    // A refused token: a continuation with the JSON error, and -ERR after the empty answer.
    std::string challenge = client.Command("AUTH XOAUTH2 " + xoauth2);
    EXPECT_EQ(challenge.rfind("+ ", 0), 0u) << challenge;
    EXPECT_EQ(client.Command("").rfind("-ERR [AUTH]", 0), 0u);
}

} // namespace
