/*
 * Plays an OAuth 2.0 authorization server over HTTPS on the loopback address: it hands out codes
 * bound to a PKCE challenge, trades them for tokens, and refreshes, revokes and introspects those.
 * Start brings up the TLS context, a wake pipe, the listener and an acceptor thread, which gives
 * each connection its own worker. A worker reads one request, passes it through Handle, answers
 * and closes. Tokens, counters and switches are shared with the test's thread under FLock;
 * NewToken, IssueTokens and Refuse rely on their caller holding it. Stop joins the acceptor, then
 * the workers, before it frees what they use.
 */
#include "support/authorization_server.h"

#include "support/loopback_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Bounds headers and body together. It is checked before each read, so the last read can pass it
// by up to 8191 bytes; a request still unfinished then gets no answer.
constexpr std::size_t kRequestLimit = 64 * 1024;

// Whole Unix seconds, the unit of the stored expiry times and of the "exp" value.
long long Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Decodes form encoding, where '+' is a space. A '%' without two hex digits after it is kept as it
// stands.
std::string PercentDecode(const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            result += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            // "%2F" gives 0x2F, a slash. Two characters are skipped here and the loop steps over
            // the third.
            result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

std::string PercentEncode(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string result;
    // Unsigned, so that bytes from 0x80 up still give a table index of 0 to 15 below. A colon,
    // 0x3A, becomes "%3A".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            result += static_cast<char>(c);
        } else {
            result += '%';
            result += hex[c >> 4];
            result += hex[c & 15];
        }
    }
    return result;
}

// A name that occurs twice keeps its last value, and empty text gives an empty map.
std::map<std::string, std::string> ParseForm(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    for (std::string pair; std::getline(in, pair, '&');) {
        std::size_t equals = pair.find('=');
        // Splitting comes before decoding, so an encoded '=' or '&' stays part of its value:
        // "a=b%3Dc" gives "b=c" for "a". A pair without '=' is a name with an empty value; without
        // that test, npos + 1 would wrap to 0 and repeat the name as the value.
        fields[PercentDecode(pair.substr(0, equals))] =
            equals == std::string::npos ? "" : PercentDecode(pair.substr(equals + 1));
    }
    return fields;
}

std::string Base64(const std::string& bytes) {
    // Four characters for every three bytes begun, plus one for the null that EVP_EncodeBlock
    // appends. For 32 bytes that is 45; the call returns 44 and the resize drops the null.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// BASE64URL(SHA256(verifier)) without padding (RFC 7636, 4.2).
std::string S256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text = Base64(std::string(reinterpret_cast<char*>(digest), length));
    for (char& c : text) {
        // Moves from the plain Base64 alphabet to the URL one, in which the challenge arrives.
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // The 32-byte digest encodes to 44 characters with one '=', which leaves 43.
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

// Escapes quotes and backslashes only, so the text must hold no control characters.
std::string JsonString(const std::string& text) {
    std::string result = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            result += '\\';
        }
        result += c;
    }
    return result + '"';
}

// The default serves 404, the one other status the handlers return. A new status needs its own
// case here.
const char* StatusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    default:
        return "Not Found";
    }
}

} // namespace

AuthorizationServer::AuthorizationServer() : AuthorizationServer(Options{}) {}

AuthorizationServer::AuthorizationServer(Options options) : FOptions(std::move(options)) {}

AuthorizationServer::~AuthorizationServer() {
    // Stop returns at once when nothing is listening, so a server never started or already stopped
    // can be destroyed as well.
    Stop();
}

std::string AuthorizationServer::BaseUrl() const {
    return "https://127.0.0.1:" + std::to_string(FPort);
}

// User and password go in unescaped, so they must not hold characters with a meaning in a URL,
// such as '@' or '/'. A client turns them into the Basic header that Introspect compares.
std::string AuthorizationServer::IntrospectUrlWithCredentials() const {
    return "https://" + FOptions.introspectionUser + ":" + FOptions.introspectionPassword +
           "@127.0.0.1:" + std::to_string(FPort) + "/introspect";
}

void AuthorizationServer::Start() {
    // The listener's descriptor doubles as the running flag, which makes a second Start do
    // nothing.
    if (FListener >= 0) {
        return;
    }
    FCtx = SSL_CTX_new(TLS_server_method());
    if (!FCtx ||
        SSL_CTX_use_certificate_chain_file(FCtx, FOptions.certificate.CertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(FCtx, FOptions.certificate.KeyFile.c_str(), SSL_FILETYPE_PEM) !=
            1) {
        throw std::runtime_error("authorization server: certificate");
    }
    // The acceptor waits without a time limit; a byte in this pipe is how Stop gets it out.
    if (::pipe2(FWake, O_CLOEXEC) != 0) {
        throw std::runtime_error("authorization server: pipe");
    }
    FListener = ListenOnLoopback(FPort, "authorization server");
    // Comes last, because the new thread uses the listener and the pipe at once and its workers
    // use the context.
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

void AuthorizationServer::Stop() {
    if (FListener < 0) {
        return;
    }
    (void)!::write(FWake[1], "x", 1);
    // The acceptor is the only thread that adds workers. Once it has ended, the list can be walked
    // without a lock.
    FAcceptor.join();
    // Finished workers also stay in the list until they are joined here. The context must outlive
    // them all, so it is freed further down.
    for (std::thread& worker : FWorkers) {
        worker.join();
    }
    FWorkers.clear();
    ::close(FListener);
    ::close(FWake[0]);
    ::close(FWake[1]);
    FListener = -1;
    SSL_CTX_free(FCtx);
    FCtx = nullptr;
}

void AuthorizationServer::AcceptLoop() {
    // A false result ends the loop. A failed accept does not: the loop simply waits again.
    while (WaitReadable(FListener, FWake[0], -1)) {
        int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The descriptor is copied into the worker, which owns it from here and closes it.
            FWorkers.emplace_back([this, fd] { Serve(fd); });
        }
    }
}

void AuthorizationServer::Serve(int fd) {
    // A client that stalls must not hold the test's end.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(FCtx);
    // This does not hand over ownership: SSL_free leaves the descriptor open, so it is closed
    // separately at the end.
    SSL_set_fd(ssl, fd);
    std::string data;
    std::size_t headerEnd = std::string::npos;
    std::size_t bodyLength = 0;
    // Stays false after a failed handshake, an early end, a timeout or an oversized request; the
    // connection is then closed without a reply.
    bool complete = false;
    if (SSL_accept(ssl) == 1) {
        char buffer[8192];
        while (data.size() < kRequestLimit) {
            int count = SSL_read(ssl, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(count));
            if (headerEnd == std::string::npos) {
                // Searches all the data so far, so a blank line split between two reads is found
                // too.
                headerEnd = data.find("\r\n\r\n");
                if (headerEnd == std::string::npos) {
                    continue;
                }
                // Header names ignore case, so the search runs on a lower-case copy and `data`
                // keeps its own spelling.
                std::string lower = data.substr(0, headerEnd);
                for (char& c : lower) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                // The leading line break ties the match to the start of a line, so a longer name
                // with the same ending does not count.
                std::size_t at = lower.find("\r\ncontent-length:");
                if (at != std::string::npos) {
                    // 17 is the length of the text just matched; stoul skips the space after it.
                    // Without this header the body length stays 0.
                    bodyLength = std::stoul(lower.substr(at + 17));
                }
            }
            // The 4 is the blank line's "\r\n\r\n". With headers ending at 100 and a body of 20,
            // the request is complete at 124 bytes.
            if (data.size() >= headerEnd + 4 + bodyLength) {
                complete = true;
                break;
            }
        }
    }
    if (complete) {
        Request request;
        std::istringstream head(data.substr(0, headerEnd));
        std::string line, target;
        std::getline(head, line);
        std::istringstream first(line);
        // Reading by whitespace takes the method and the target and leaves the protocol version
        // behind.
        first >> request.method >> target;
        std::size_t question = target.find('?');
        // Without a '?' the position is npos, and substr then takes the whole target as the path.
        request.path = target.substr(0, question);
        if (question != std::string::npos) {
            request.query = ParseForm(target.substr(question + 1));
        }
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                // Handlers look headers up by lower-case name, as Introspect does with
                // "authorization".
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::size_t value = line.find_first_not_of(' ', colon + 1);
            request.headers[name] = value == std::string::npos ? "" : line.substr(value);
        }
        // Cut to the announced length, so bytes beyond the body are ignored. A GET without a body
        // gets an empty form.
        request.form = ParseForm(data.substr(headerEnd + 4, bodyLength));
        Response response = Handle(request);
        std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " +
                            StatusText(response.status) + "\r\n";
        if (!response.location.empty()) {
            reply += "Location: " + response.location + "\r\n";
        }
        reply += "Content-Type: " + response.contentType + "\r\nCache-Control: no-store\r\n" +
                 "Content-Length: " + std::to_string(response.body.size()) +
                 "\r\nConnection: close\r\n\r\n" + response.body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        // Sends the TLS close notice, which lets the client tell the end of the reply from a cut
        // connection.
        SSL_shutdown(ssl);
    }
    // OpenSSL keeps its errors per thread; those of this connection are dropped before the worker
    // ends.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}

// Method and path must both match, so a GET of /token is a 404. This runs on the workers, several
// at a time, and the handlers take FLock themselves.
AuthorizationServer::Response AuthorizationServer::Handle(const Request& request) {
    if (request.method == "GET" && request.path == "/authorize") {
        return Authorize(request);
    }
    if (request.method == "POST" && request.path == "/token") {
        return Token(request);
    }
    if (request.method == "POST" && request.path == "/revoke") {
        return Revoke(request);
    }
    if (request.method == "POST" && request.path == "/introspect") {
        return Introspect(request);
    }
    return {404, "text/plain", "not found\n", ""};
}

AuthorizationServer::Response AuthorizationServer::Authorize(const Request& request) {
    auto field = [&](const char* name) {
        auto at = request.query.find(name);
        return at == request.query.end() ? std::string() : at->second;
    };
    const std::string redirect = field("redirect_uri");
    // A mismatch is answered directly and not by redirect, since the redirect target is itself
    // among the values being checked. It must start with the loopback prefix; the port after it is
    // free.
    if (field("client_id") != FOptions.clientId || redirect.rfind("http://127.0.0.1:", 0) != 0 ||
        field("response_type") != "code" || field("code_challenge_method") != "S256" ||
        field("code_challenge").empty()) {
        return {400, "text/plain", "bad authorization request\n", ""};
    }
    // A redirect address that already has a query is extended with '&'.
    std::string target = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    std::lock_guard lock(FLock);
    if (FDeny) {
        target += "error=access_denied&error_description=" +
                  PercentEncode("The user declined the request.");
    } else {
        std::string code = NewToken("code-", 0);
        // Ties the code to the client, the redirect address and the challenge. Token compares all
        // three when the code comes back, and the last field marks it unused.
        FCodes[code] = {field("client_id"), redirect, field("code_challenge"), false};
        target += "code=" + PercentEncode(code);
        ++FAuthorizations;
    }
    // Added after a denial as well as after a success, so the client can match either answer to
    // its request.
    target += "&state=" + PercentEncode(field("state"));
    return {302, "text/html", "<html><body>Redirecting.</body></html>\n", target};
}

AuthorizationServer::Response AuthorizationServer::Refuse(const std::string& error,
                                                          const std::string& description) {
    // Takes no lock itself; Token calls it with FLock held. The client sees status 400 for each
    // refusal, and LastRefusal gives the same error and text joined by a colon.
    ++FRefusals;
    FLastRefusal = error + ": " + description;
    return {400, "application/json",
            "{\"error\":" + JsonString(error) +
                ",\"error_description\":" + JsonString(description) + "}",
            ""};
}

AuthorizationServer::Response AuthorizationServer::Token(const Request& request) {
    auto field = [&](const char* name) {
        auto at = request.form.find(name);
        return at == request.form.end() ? std::string() : at->second;
    };
    std::lock_guard lock(FLock);
    // The forced error comes before any other check and uses nothing up, so a code sent meanwhile
    // is still good once the error is cleared.
    if (!FTokenError.empty()) {
        return Refuse(FTokenError, "The token endpoint is told to refuse.");
    }
    if (field("client_id") != FOptions.clientId) {
        return Refuse("invalid_client", "Unknown client id.");
    }
    // With no secret configured, whatever the client sends as one is ignored.
    if (!FOptions.clientSecret.empty() && field("client_secret") != FOptions.clientSecret) {
        return Refuse("invalid_client", "Wrong client secret.");
    }
    const std::string grant = field("grant_type");
    if (grant == "authorization_code") {
        auto code = FCodes.find(field("code"));
        if (code == FCodes.end() || code->second.used) {
            return Refuse("invalid_grant", "Unknown or used authorization code.");
        }
        // Marked before the remaining checks, so a wrong redirect address or verifier spends the
        // code too and a second try needs a new one.
        code->second.used = true;
        if (code->second.clientId != field("client_id") ||
            code->second.redirectUri != field("redirect_uri")) {
            return Refuse("invalid_grant", "The redirect URI does not match.");
        }
        // The client proves that it began the flow: only the verifier whose hash was sent as the
        // challenge gives the same text.
        if (S256(field("code_verifier")) != code->second.challenge) {
            return Refuse("invalid_grant", "The code verifier does not match the challenge.");
        }
        ++FCodeGrants;
        return IssueTokens(true);
    }
    if (grant == "refresh_token") {
        const std::string refresh = field("refresh_token");
        // FRefresh keeps every refresh token issued, and revoked ones are listed in a second set,
        // so a valid token is in the first and not in the second.
        if (!FRefresh.count(refresh) || FRevokedRefresh.count(refresh)) {
            return Refuse("invalid_grant", "The refresh token is not valid.");
        }
        ++FRefreshGrants;
        // With rotation the old token ends here and the reply brings a new one. Without it the
        // reply has no refresh token and the client goes on with the one it has.
        if (FRotate) {
            FRevokedRefresh.insert(refresh);
        }
        return IssueTokens(FRotate);
    }
    return Refuse("unsupported_grant_type", "Unknown grant type.");
}

std::string AuthorizationServer::NewToken(const char* prefix, std::size_t size) {
    unsigned char random[16];
    RAND_bytes(random, sizeof random);
    // The serial number alone keeps tokens apart within one server; the random bytes add 32 hex
    // digits.
    std::string token = prefix + std::to_string(++FSerial) + "-";
    static const char* const hex = "0123456789abcdef";
    for (unsigned char c : random) {
        token += hex[c >> 4];
        token += hex[c & 15];
    }
    // `size` is a minimum and never shortens. "access-1-" and 32 digits make 41 characters, so a
    // size of 100 adds 59 more and a size of 0 none.
    while (token.size() < size) {
        token += hex[token.size() % 16];
    }
    return token;
}

AuthorizationServer::Response AuthorizationServer::IssueTokens(bool withRefresh) {
    std::string access = NewToken("access-", FOptions.accessTokenSize);
    // Stored as a point in time, while the reply gives the client the same lifetime in seconds
    // from now.
    FAccess[access] = {Now() + FOptions.accessLifetimeSeconds, false};
    // A second list keeps the order of issue for the tests.
    FAccessOrder.push_back(access);
    std::string body = "{\"access_token\":" + JsonString(access) +
                       ",\"token_type\":\"Bearer\",\"expires_in\":" +
                       std::to_string(FOptions.accessLifetimeSeconds);
    if (withRefresh) {
        std::string newRefresh = NewToken("refresh-", 0);
        FRefresh.insert(newRefresh);
        FRefreshOrder.push_back(newRefresh);
        body += ",\"refresh_token\":" + JsonString(newRefresh);
    }
    return {200, "application/json", body + "}", ""};
}

AuthorizationServer::Response AuthorizationServer::Revoke(const Request& request) {
    auto at = request.form.find("token");
    std::lock_guard lock(FLock);
    // A missing or unknown token changes nothing and still gets a 200.
    if (at != request.form.end()) {
        // No type hint is read; the token is looked up as both kinds. Revoking a refresh token
        // leaves the access tokens from the same grant valid.
        if (FRefresh.count(at->second)) {
            FRevokedRefresh.insert(at->second);
        }
        auto access = FAccess.find(at->second);
        if (access != FAccess.end()) {
            access->second.revoked = true;
        }
    }
    return {200, "application/json", "{}", ""};
}

AuthorizationServer::Response AuthorizationServer::Introspect(const Request& request) {
    auto authorization = request.headers.find("authorization");
    const std::string expected =
        "Basic " + Base64(FOptions.introspectionUser + ":" + FOptions.introspectionPassword);
    // The whole header value is compared, so the scheme must be spelled exactly "Basic". Callers
    // turned away here are not counted as introspections.
    if (authorization == request.headers.end() || authorization->second != expected) {
        return {401, "application/json", "{\"error\":\"invalid_client\"}", ""};
    }
    auto token = request.form.find("token");
    std::lock_guard lock(FLock);
    ++FIntrospections;
    // A missing field and an unknown token both end up as end() and get the same inactive answer.
    auto access = token == request.form.end() ? FAccess.end() : FAccess.find(token->second);
    // A token is dead in the very second it expires: issued at 1000 for 60 seconds, it is active
    // through 1059 and not at 1060.
    if (access == FAccess.end() || access->second.revoked || access->second.expires <= Now()) {
        return {200, "application/json", "{\"active\":false}", ""};
    }
    return {200, "application/json",
            "{\"active\":true,\"username\":" + JsonString(FOptions.user) +
                ",\"client_id\":" + JsonString(FOptions.clientId) +
                ",\"token_type\":\"Bearer\",\"exp\":" + std::to_string(access->second.expires) +
                "}",
            ""};
}

void AuthorizationServer::SetDenyAuthorization(bool deny) {
    std::lock_guard lock(FLock);
    FDeny = deny;
}

void AuthorizationServer::SetTokenError(const std::string& error) {
    std::lock_guard lock(FLock);
    // An empty text turns the refusals off again.
    FTokenError = error;
}

void AuthorizationServer::ExpireAccessTokens() {
    std::lock_guard lock(FLock);
    for (auto& [token, state] : FAccess) {
        // Reaches only the tokens issued so far; later ones get their full lifetime, and refresh
        // tokens keep working.
        state.expires = Now() - 1;
    }
}

void AuthorizationServer::RevokeAll() {
    std::lock_guard lock(FLock);
    for (auto& [token, state] : FAccess) {
        state.revoked = true;
    }
    // Codes not yet redeemed are untouched, so a new grant can still follow.
    FRevokedRefresh.insert(FRefresh.begin(), FRefresh.end());
}

void AuthorizationServer::SetRotateRefreshTokens(bool rotate) {
    std::lock_guard lock(FLock);
    FRotate = rotate;
}

void AuthorizationServer::SetAccessTokenSize(std::size_t size) {
    std::lock_guard lock(FLock);
    // The options are changed while workers may be running, hence the lock; IssueTokens reads them
    // under the same one.
    FOptions.accessTokenSize = size;
}

void AuthorizationServer::SetAccessLifetime(int seconds) {
    std::lock_guard lock(FLock);
    // Counts for tokens issued from now on, as the others keep the expiry stored with them. With 0
    // a token is expired from the start.
    FOptions.accessLifetimeSeconds = seconds;
}

int AuthorizationServer::Authorizations() const {
    std::lock_guard lock(FLock);
    // Counts codes handed out; denied and malformed requests are not in it.
    return FAuthorizations;
}
int AuthorizationServer::CodeGrants() const {
    std::lock_guard lock(FLock);
    return FCodeGrants;
}
int AuthorizationServer::RefreshGrants() const {
    std::lock_guard lock(FLock);
    return FRefreshGrants;
}
int AuthorizationServer::TokenRefusals() const {
    std::lock_guard lock(FLock);
    // Includes the refusals forced through SetTokenError.
    return FRefusals;
}
int AuthorizationServer::Introspections() const {
    std::lock_guard lock(FLock);
    // Counts calls with the right credentials, whether or not the token was active.
    return FIntrospections;
}
std::string AuthorizationServer::LastRefusal() const {
    std::lock_guard lock(FLock);
    // Keeps the latest refusal even after later requests succeed.
    return FLastRefusal;
}
std::vector<std::string> AuthorizationServer::IssuedAccessTokens() const {
    std::lock_guard lock(FLock);
    // A copy made under the lock, so the caller can walk it while workers add more. Expired and
    // revoked tokens stay in it.
    return FAccessOrder;
}
std::vector<std::string> AuthorizationServer::IssuedRefreshTokens() const {
    std::lock_guard lock(FLock);
    // A refresh without rotation adds nothing here, so this list can be shorter than that of the
    // access tokens.
    return FRefreshOrder;
}

} // namespace testsupport
