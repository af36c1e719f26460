#pragma once

// The client's messages of the SASL mechanisms that AUTH (RFC 5034) speaks: PLAIN (RFC 4616),
// XOAUTH2 and OAUTHBEARER (RFC 7628), and the reading of a token mechanism's error challenge.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class TclSASLMechanism : std::uint8_t {
    saNone, // no mechanism, or a name this client does not speak
    saPlain,
    saXOAuth2,
    saOAuthBearer,
};

// A response of this many base64 characters or more is not sent: servers drop the connection
// instead of answering (Dovecot's limit).
constexpr std::size_t MaxSASLResponseLength = 8192;

// The name as AUTH and CAPA write it: "PLAIN", "XOAUTH2", "OAUTHBEARER"; empty for saNone.
std::string SASLMechanismName(TclSASLMechanism mechanism);
// From a name in any letter case; saNone for any other name.
TclSASLMechanism SASLMechanismOfName(std::string_view name);
// True for the mechanisms that carry an access token instead of a password.
bool IsTokenMechanism(TclSASLMechanism mechanism);

// The client's first message, not yet base64-encoded: the password for PLAIN, the access token
// for the others, with the user name as the identity.
std::string SASLInitialResponse(TclSASLMechanism mechanism, const std::string& user,
                                const std::string& secret);
// The client's answer, not yet encoded, to a challenge that comes after its initial response.
// For the token mechanisms that challenge is the server's error, which each answers in its own
// way so that the server can finish with its -ERR; PLAIN expects none and cancels.
// Cancelled: the answer is the "*" that ends the exchange, sent as it is.
std::string SASLAnswerToChallenge(TclSASLMechanism mechanism, bool& cancelled);

// The "status" member of a token mechanism's JSON error (RFC 7628 3.2.2), as text; empty when the
// text holds none.
std::string SASLErrorStatus(std::string_view json);

std::string SASLEncode(const std::string& data);
// Empty for a text that is no base64.
std::string SASLDecode(const std::string& text);
