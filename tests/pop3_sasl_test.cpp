// The login through AUTH (RFC 5034): the mechanisms' messages, their exact bytes on the wire
// against the scripted server, a refused token, and AUTH PLAIN against Dovecot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "mail/clPOP3.h"
#include "mail/clSASL.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::ScriptedServer;

namespace {

// Base64 by another hand than the component's.
std::string Base64(const std::string& data) {
    // EVP_EncodeBlock writes a terminating NUL after the text, so the buffer is one byte longer
    // than the encoded length. For 4 bytes of data, 4 * ((4 + 2) / 3) + 1 gives 9: eight
    // characters and the NUL. For no data it is 1, room for the NUL alone.
    std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
    // The return value counts the characters without the NUL, so the resize below cuts it off.
    // Left in, it would make every comparison with a received line fail.
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                 reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// The literal is split after \x01 because a hex escape takes all the hex digits that follow, and
// the "a" of "auth" would be read as part of it. The fixed parts add up to 11 + 12 + 2 = 25 bytes,
// the number the length limits in the tests below are worked out from.
std::string XOAuth2(const std::string& token) {
    return Base64("user=alice\x01"
                  "auth=Bearer " +
                  token + "\x01\x01");
}

const std::string Greeting = "+OK ready\r\n";
// Used twice: as plain text for the status parser, and base64-encoded as the challenge the
// scripted server sends.
const std::string ErrorJson = R"({"status":"invalid_token","schemes":"bearer","scope":"mail"})";

// ---- The mechanisms' messages ----

TEST(SASLMessages, InitialResponsesCarryTheIdentityAndTheSecret) {
    // The expected texts are written out as literals instead of being computed with Base64 above,
    // so a mistake shared by the helper and the component could not hide here.
    struct Case {
        TclSASLMechanism mechanism;
        std::string user, encoded;
    } cases[] = {
        {TclSASLMechanism::saPlain, "alice", "AGFsaWNlAHNlY3JldA=="},
        {TclSASLMechanism::saXOAuth2, "alice", "dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2sBAQ=="},
        {TclSASLMechanism::saOAuthBearer, "alice", "bixhPWFsaWNlLAFhdXRoPUJlYXJlciB0b2sBAQ=="},
        // "," and "=" in the authorization identity are escaped (RFC 5801).
        {TclSASLMechanism::saOAuthBearer, "a,b=c", "bixhPWE9MkNiPTNEYywBYXV0aD1CZWFyZXIgdG9rAQE="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(SASLMechanismName(c.mechanism) + " " + c.user);
        // PLAIN carries the password, while both token mechanisms carry the token, so the secret
        // follows from the mechanism and has no column in the table.
        const std::string secret = c.mechanism == TclSASLMechanism::saPlain ? "secret" : "tok";
        EXPECT_EQ(SASLEncode(SASLInitialResponse(c.mechanism, c.user, secret)), c.encoded);
    }
    // Names are found in any case, but only as a whole: "PLAINX" is not taken for PLAIN. A name
    // outside the three mechanisms gives saNone, and "LOGIN" is such a name although servers
    // announce it.
    EXPECT_EQ(SASLMechanismOfName("xoauth2"), TclSASLMechanism::saXOAuth2);
    EXPECT_EQ(SASLMechanismOfName("OAuthBearer"), TclSASLMechanism::saOAuthBearer);
    EXPECT_EQ(SASLMechanismOfName("LOGIN"), TclSASLMechanism::saNone);
    EXPECT_EQ(SASLMechanismOfName("PLAINX"), TclSASLMechanism::saNone);
}

TEST(SASLMessages, TheStatusOfAServersJsonError) {
    // The status comes back as text whether it was a JSON string or a number, with its escapes
    // resolved. A missing member, a string cut off before its closing quote, text that is no JSON
    // and an empty reply all give an empty status, not an exception.
    const std::pair<std::string, std::string> cases[] = {
        {ErrorJson, "invalid_token"},
        {R"({"schemes":"Bearer","status":"400","scope":"https://mail.google.com/"})", "400"},
        {R"( { "status" : 401 } )", "401"},
        // Only the outer object's member counts.
        {R"({"error":{"status":"inner"},"list":[1,{"status":"x"}],"status":"outer"})", "outer"},
        {R"({"status":"say \"no\""})", "say \"no\""},
        {R"({"schemes":"bearer"})", ""},
        {R"({"status":"cut)", ""},
        {"not json", ""},
        {"", ""},
    };
    for (const auto& [json, status] : cases) {
        EXPECT_EQ(SASLErrorStatus(json), status) << json;
    }
}

// ---- On the wire ----

void Configure(TclPOP3& client, const ScriptedServer& peer, const std::string& token = "",
               const std::string& mechanism = "") {
    client.SetServer(peer.Host());
    client.SetPort(peer.Port());
    client.SetUserName("alice");
    // The password is set even in the cases that log in with a token. Without it, the check that
    // no line holds "secret" would prove nothing.
    client.SetPassword("secret");
    client.SetTimeOut(3);
    client.SetAccessToken(token);
    client.SetSASLMechanism(mechanism);
}

struct Result {
    bool failed = false;
    std::string message;
    bool tokenRefused = false;
    std::string tokenStatus;
};

// Turns the outcome of Open into a value, so that the tests can compare every field. After a
// success the result keeps its defaults. Exceptions other than the two mail errors are not caught
// and fail the test.
Result Login(TclPOP3& client, bool useAPOP = false) {
    Result result;
    try {
        client.Open(useAPOP);
    } catch (const EclMailPOP3Error& error) {
        result = {true, error.Message(), error.TokenRefused(), error.TokenStatus()};
    } catch (const EclMailError& error) {
        // The prefix keeps the two exception types apart: a test that expects a login error's
        // exact message fails if a general mail error with the same text arrives.
        result = {true, "mail: " + error.Message(), false, ""};
    }
    return result;
}

// One successful login: what the server announces, what the client is set to, and the lines that
// must arrive. The script plays only the part between CAPA and QUIT, since the loop adds both
// ends.
struct WireCase {
    const char* name;
    std::string capabilities;       // the CAPA lines, each with CR LF
    std::string token;              // empty: the password
    std::string mechanism;          // SetSASLMechanism
    std::vector<std::string> login; // what the server receives after CAPA
    std::function<void(ScriptedServer&)> script;
};

TEST(Pop3Sasl, EachMechanismSendsItsExactBytes) {
    // The message has 25 + 155 = 180 bytes, which is 240 characters in base64. With "AUTH XOAUTH2
    // " (13) and CR LF (2) the line has exactly 255 octets.
    const std::string token155(155, 't'); // the AUTH line just fits in 255 octets
    // 181 bytes need 61 groups of four, 244 characters, and the line would have 13 + 244 + 2 = 259
    // octets. The message must then go on a line of its own.
    const std::string token156(156, 't'); // one character more: after "+ "
    const std::string token2k(2048, 'k');
    const std::string plain = "AUTH PLAIN AGFsaWNlAHNlY3JldA==";
    const std::string xoauth2 = "AUTH XOAUTH2 " + XOAuth2("tok");
    const std::string bearer = "AUTH OAUTHBEARER bixhPWFsaWNlLAFhdXRoPUJlYXJlciB0b2sBAQ==";
    // The inner lambda holds a copy of the line. Some callers pass a temporary string, which is
    // gone by the time the loop runs the script.
    auto ok = [](const std::string& line) {
        return [line](ScriptedServer& s) { s.Expect(line).Send("+OK logged in\r\n"); };
    };
    // The long form: the command goes out without a message, the server answers with an empty
    // continuation, and only then does the encoded message follow.
    auto afterContinuation = [](const std::string& token) {
        return [token](ScriptedServer& s) {
            s.Expect("AUTH XOAUTH2").Send("+ \r\n").Expect(XOAuth2(token)).Send("+OK\r\n");
        };
    };
    // Without a token, USER and PASS are used if the server lists USER, else AUTH PLAIN, and a
    // mechanism set by the user overrides this. With a token, XOAUTH2 is taken before OAUTHBEARER
    // whatever the order in the SASL line. A mechanism set by the user is tried even if the server
    // announced nothing.
    const WireCase cases[] = {
        {"no USER, SASL PLAIN", "SASL PLAIN LOGIN\r\n", "", "", {plain}, ok(plain)},
        {"USER listed too",
         "USER\r\nSASL PLAIN\r\n",
         "",
         "",
         {"USER alice", "PASS secret"},
         [](ScriptedServer& s) {
             s.Expect("USER alice").Send("+OK\r\n").Expect("PASS secret").Send("+OK\r\n");
         }},
        {"PLAIN chosen by the user", "USER\r\n", "", "plain", {plain}, ok(plain)},
        {"token, both offered", "SASL OAUTHBEARER XOAUTH2\r\n", "tok", "", {xoauth2}, ok(xoauth2)},
        {"token, OAUTHBEARER only", "SASL PLAIN OAUTHBEARER\r\n", "tok", "", {bearer}, ok(bearer)},
        {"token, OAUTHBEARER chosen",
         "SASL XOAUTH2 OAUTHBEARER\r\n",
         "tok",
         "OAUTHBEARER",
         {bearer},
         ok(bearer)},
        {"token, nothing announced", "", "tok", "XOAUTH2", {xoauth2}, ok(xoauth2)},
        {"line of 255 octets",
         "SASL XOAUTH2\r\n",
         token155,
         "",
         {"AUTH XOAUTH2 " + XOAuth2(token155)},
         ok("AUTH XOAUTH2 " + XOAuth2(token155))},
        {"one more",
         "SASL XOAUTH2\r\n",
         token156,
         "",
         {"AUTH XOAUTH2", XOAuth2(token156)},
         afterContinuation(token156)},
        {"2 KB token",
         "SASL XOAUTH2\r\n",
         token2k,
         "",
         {"AUTH XOAUTH2", XOAuth2(token2k)},
         afterContinuation(token2k)},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        testsupport::Capabilities(peer.Send(Greeting), c.capabilities);
        c.script(peer);
        // The QUIT comes from the Close below. The whole script has to be in place before Start.
        peer.Expect("QUIT").Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer, c.token, c.mechanism);
        const Result result = Login(client);
        EXPECT_FALSE(result.failed) << result.message;
        EXPECT_TRUE(client.Active());
        client.Close();
        // The received lines are compared only after the script has ended, so that the QUIT is
        // among them.
        EXPECT_TRUE(peer.WaitFinished());
        std::vector<std::string> expected{"CAPA"};
        expected.insert(expected.end(), c.login.begin(), c.login.end());
        expected.push_back("QUIT");
        EXPECT_EQ(peer.Received(), expected);
        EXPECT_THAT(peer.Problems(), IsEmpty());
        // No password with a token.
        if (!c.token.empty()) {
            for (const std::string& line : peer.Received()) {
                EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
            }
        }
    }
}

TEST(Pop3Sasl, ARefusedTokenIsAnsweredAsItsMechanismRequires) {
    const std::string challenge = "+ " + Base64(ErrorJson) + "\r\n";
    const std::string refusal = "-ERR [AUTH] Authentication failed.\r\n";
    const std::string token2k(2048, 'k');
    struct Case {
        const char* name;
        std::string mechanism, token;
        // The last element is the answer to the challenge. Those before it are the AUTH line and,
        // for a long token, the message on its own line. The loop below relies on this order to
        // place the server's replies.
        std::vector<std::string> sent;    // after CAPA, up to the answer to the challenge
        std::vector<std::string> replies; // the challenge in writes of its own
        std::string final;
        bool tokenRefused;
        std::string status, message;
    };
    // The message joins two sources: the status comes from the JSON in the challenge, the quoted
    // text from the final -ERR line. Neither reply alone would be enough to build it.
    const std::string refused =
        "The mail server refused the access token (status: invalid_token; it said \"-ERR "
        "[AUTH] Authentication failed.\"). Sign in again; if the server keeps refusing, check "
        "that POP3 access is turned on for this account.";
    const Case cases[] = {
        {"XOAUTH2: an empty line",
         "XOAUTH2",
         "tok",
         {"AUTH XOAUTH2 " + XOAuth2("tok"), ""},
         {challenge},
         refusal,
         true,
         "invalid_token",
         refused},
        {"OAUTHBEARER: 0x01",
         "OAUTHBEARER",
         "tok",
         {"AUTH OAUTHBEARER bixhPWFsaWNlLAFhdXRoPUJlYXJlciB0b2sBAQ==", "AQ=="},
         {challenge},
         refusal,
         true,
         "invalid_token",
         refused},
        // The challenge read whole although it came in pieces.
        {"after the continuation, challenge in pieces",
         "XOAUTH2",
         token2k,
         {"AUTH XOAUTH2", XOAuth2(token2k), ""},
         {challenge.substr(0, 9), challenge.substr(9, 20), challenge.substr(29)},
         refusal,
         true,
         "invalid_token",
         refused},
        // A challenge that is no base64 still gets its answer, and the refusal no status.
        {"challenge not base64",
         "XOAUTH2",
         "tok",
         {"AUTH XOAUTH2 " + XOAuth2("tok"), ""},
         {"+ {not base64}\r\n"},
         refusal,
         true,
         "",
         "The mail server refused the access token (status: none given; it said \"-ERR [AUTH] "
         "Authentication failed.\"). Sign in again; if the server keeps refusing, check that "
         "POP3 access is turned on for this account."},
        // Busy, not refused: the caller has no reason to get another token.
        {"temporary",
         "XOAUTH2",
         "tok",
         {"AUTH XOAUTH2 " + XOAuth2("tok"), ""},
         {challenge},
         "-ERR [SYS/TEMP] Try later.\r\n",
         false,
         "",
         "The mail server has a temporary problem; it said \"-ERR [SYS/TEMP] Try later.\". This "
         "does not mean that the sign-in is wrong: connect again later."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        testsupport::Capabilities(peer.Send(Greeting), "SASL XOAUTH2 OAUTHBEARER\r\n");
        // Scripts all the lines but the answer to the challenge. Writing i + 1 < size rather than
        // i < size - 1 keeps the unsigned arithmetic from wrapping.
        for (std::size_t i = 0; i + 1 < c.sent.size(); ++i) {
            // Before the token after the AUTH line: the empty continuation.
            peer.Expect(c.sent[i]);
            // With two lines sent, the condition is false for i = 0 and no continuation is
            // scripted. With three, it is true for i = 0 only, so the "+" stands between the AUTH
            // line and the token. This "+" has no space after it, unlike the one in the test
            // above, and both forms must be accepted.
            if (i + 2 < c.sent.size()) {
                peer.Send("+\r\n");
            }
        }
        peer.SendChunks(c.replies).Expect(c.sent.back()).Send(c.final);
        // The client sends this QUIT on its own when Open fails, as the test never calls Close.
        peer.Expect("QUIT").Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer, c.token, c.mechanism);
        const Result result = Login(client);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.tokenRefused, c.tokenRefused);
        EXPECT_EQ(result.tokenStatus, c.status);
        // The refusal ended the session.
        EXPECT_FALSE(client.Active());
        EXPECT_TRUE(peer.WaitFinished());
        std::vector<std::string> expected{"CAPA"};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        expected.push_back("QUIT");
        EXPECT_EQ(peer.Received(), expected);
        EXPECT_THAT(peer.Problems(), IsEmpty());
    }
}

TEST(Pop3Sasl, ALoginThatCannotBeSentSendsNothing) {
    const std::string tooLong =
        "The access token is too long to send to the mail server (8192 characters in base64; "
        "servers take fewer than 8192). Sign in again to get a new token.";
    struct Case {
        const char* name;
        std::string capabilities, token, mechanism, message;
    } cases[] = {
        // The raw message of 6144 bytes is 8192 characters in base64: one too many.
        {"token too long", "SASL XOAUTH2\r\n", std::string(6144 - 25, 'k'), "", tooLong},
        {"no token mechanism offered", "USER\r\nSASL PLAIN\r\n", "tok", "",
         "The mail server does not offer sign-in with an access token (SASL XOAUTH2 or "
         "OAUTHBEARER). Sign in with the password instead, or check the server's name."},
        {"token mechanism without a token", "USER\r\n", "", "XOAUTH2",
         "Sign-in with XOAUTH2 needs an access token, and none was given."},
        {"unknown mechanism", "USER\r\n", "", "CRAM-MD5",
         "The sign-in mechanism \"CRAM-MD5\" is not one this program speaks: choose PLAIN, "
         "XOAUTH2 or OAUTHBEARER."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer peer;
        testsupport::Capabilities(peer.Send(Greeting), c.capabilities);
        // QUIT follows CAPA directly in the script. The client has to find out that it cannot log
        // in after reading the capabilities and before it writes any login command.
        peer.Expect("QUIT").Send("+OK\r\n");
        peer.Start();
        TclPOP3 client;
        Configure(client, peer, c.token, c.mechanism);
        const Result result = Login(client);
        // The bare message, without the "mail: " prefix of Login, also shows that these failures
        // are login errors.
        EXPECT_EQ(result.message, c.message);
        EXPECT_FALSE(result.tokenRefused);
        EXPECT_FALSE(client.Active());
        EXPECT_TRUE(peer.WaitFinished());
        EXPECT_THAT(peer.Received(), ElementsAre("CAPA", "QUIT"));
    }
    // One character less goes out.
    ScriptedServer peer;
    // Raw lengths of 6142 to 6144 bytes all need 2048 groups, which is 8192 characters. The
    // longest message that passes therefore has 6141 bytes: 2047 groups, 8188 characters.
    const std::string fits(6141 - 25, 'k');
    testsupport::Capabilities(peer.Send(Greeting), "SASL XOAUTH2\r\n");
    peer.Expect("AUTH XOAUTH2").Send("+ \r\n").Expect(XOAuth2(fits)).Send("+OK\r\n");
    peer.Start();
    // Declared after the peer, so the client is destroyed first, while its server still exists. No
    // QUIT is scripted here, as the session simply ends with the scope.
    TclPOP3 client;
    Configure(client, peer, fits);
    EXPECT_FALSE(Login(client).failed);
    EXPECT_EQ(XOAuth2(fits).size(), 8188u);
    EXPECT_THAT(peer.Problems(), IsEmpty());
}

TEST(Pop3Sasl, TheSettingsNotifyOnlyWhenTheyChange) {
    TclPOP3 client;
    int changes = 0;
    client.OnChanged = [&](plat::Component*) { ++changes; };
    client.SetAccessToken("tok");
    client.SetAccessToken("tok");
    client.SetSASLMechanism("XOAUTH2");
    client.SetSASLMechanism("XOAUTH2");
    // Four calls, two changes: setting a value that is already there does not notify.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(client.GetAccessToken(), "tok");
    EXPECT_EQ(client.GetSASLMechanism(), "XOAUTH2");
}

// ---- Against Dovecot ----

TEST(Pop3SaslDovecot, AuthPlainLogsIn) {
    testsupport::DovecotServer server;
    server.AddMessage(testsupport::MakeMessage("Through AUTH", 1766000000));
    server.Start();
    // Both passwords go to the same running server, each with a client of its own, so nothing of
    // the first session is carried into the second.
    for (const char* password : {"secret", "wrong"}) {
        SCOPED_TRACE(password);
        TclPOP3 client;
        client.SetServer(server.Host());
        client.SetPort(server.Port());
        client.SetUserName(server.User());
        client.SetPassword(password);
        client.SetTimeOut(5);
        // Naming the mechanism forces AUTH even where the server would also take USER and PASS.
        client.SetSASLMechanism("PLAIN");
        const Result result = Login(client);
        if (std::string(password) == "secret") {
            EXPECT_FALSE(result.failed) << result.message;
            EXPECT_EQ(client.GetMessageCount(), 1);
            client.Close();
        } else {
            // A password refused through AUTH PLAIN reads the same as one refused through PASS.
            // The advice about access tokens belongs to the token mechanisms.
            EXPECT_EQ(result.message, "Your user name or password was rejected");
            EXPECT_FALSE(client.Active());
        }
    }
    // Two attempts leave a single login line, that of the right password. The server's log is
    // printed if the number differs.
    EXPECT_EQ(server.LoginLines(server.User()).size(), 1u) << server.LogText();
}

} // namespace
