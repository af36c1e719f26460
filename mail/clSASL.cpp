#include "mail/clSASL.h"

#include <algorithm>
#include <cctype>

#include "Common/clEncoder.h"

namespace {

constexpr std::string_view MechanismNames[] = {"", "PLAIN", "XOAUTH2", "OAUTHBEARER"};

// A user name inside the gs2 header: "," and "=" would end or escape the field (RFC 5801).
std::string SaslName(const std::string& user) {
    std::string result;
    for (char c : user) {
        if (c == ',') {
            result += "=2C";
        } else if (c == '=') {
            result += "=3D";
        } else {
            result += c;
        }
    }
    return result;
}

// A reader of just enough JSON to find one member of the outer object.
class JsonScanner {
public:
    explicit JsonScanner(std::string_view text) : FText(text) {}

    // The value of the outer object's member key: a string unescaped, any other value as
    // written; empty when the text is no object or has no such member.
    std::string Member(std::string_view key) {
        SkipBlanks();
        if (!Take('{')) {
            return {};
        }
        for (;;) {
            SkipBlanks();
            std::string name;
            if (!ReadString(name)) {
                return {};
            }
            SkipBlanks();
            if (!Take(':')) {
                return {};
            }
            SkipBlanks();
            std::string value;
            if (!ReadValue(value)) {
                return {};
            }
            if (name == key) {
                return value;
            }
            SkipBlanks();
            if (!Take(',')) {
                return {};
            }
        }
    }

private:
    bool AtEnd() const { return FAt >= FText.size(); }

    bool Take(char c) {
        if (AtEnd() || FText[FAt] != c) {
            return false;
        }
        ++FAt;
        return true;
    }

    void SkipBlanks() {
        while (!AtEnd() && std::isspace(static_cast<unsigned char>(FText[FAt]))) {
            ++FAt;
        }
    }

    bool ReadString(std::string& out) {
        if (!Take('"')) {
            return false;
        }
        while (!AtEnd()) {
            char c = FText[FAt++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (AtEnd()) {
                return false;
            }
            char escaped = FText[FAt++];
            switch (escaped) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
            case 'f':
                break;
            case 'u':
                // A status is plain ASCII; other characters are only kept as a mark.
                FAt = std::min(FText.size(), FAt + 4);
                out += '?';
                break;
            default:
                out += escaped;
                break;
            }
        }
        return false;
    }

    // Any value; nested objects and arrays are kept as written.
    bool ReadValue(std::string& out) {
        if (!AtEnd() && FText[FAt] == '"') {
            return ReadString(out);
        }
        const std::size_t start = FAt;
        int depth = 0;
        while (!AtEnd()) {
            char c = FText[FAt];
            if (c == '"') {
                std::string ignored;
                if (!ReadString(ignored)) {
                    return false;
                }
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) {
                    break;
                }
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
            ++FAt;
        }
        std::string_view value = FText.substr(start, FAt - start);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
            value.remove_suffix(1);
        }
        out.assign(value);
        return depth == 0 && !value.empty();
    }

    std::string_view FText;
    std::size_t FAt = 0;
};

} // namespace

std::string SASLMechanismName(TclSASLMechanism mechanism) {
    return std::string(MechanismNames[static_cast<std::size_t>(mechanism)]);
}

TclSASLMechanism SASLMechanismOfName(std::string_view name) {
    for (std::size_t i = 1; i < std::size(MechanismNames); ++i) {
        if (std::equal(
                name.begin(), name.end(), MechanismNames[i].begin(), MechanismNames[i].end(),
                [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
            return static_cast<TclSASLMechanism>(i);
        }
    }
    return TclSASLMechanism::saNone;
}

bool IsTokenMechanism(TclSASLMechanism mechanism) {
    return mechanism == TclSASLMechanism::saXOAuth2 || mechanism == TclSASLMechanism::saOAuthBearer;
}

std::string SASLInitialResponse(TclSASLMechanism mechanism, const std::string& user,
                                const std::string& secret) {
    switch (mechanism) {
    case TclSASLMechanism::saPlain:
        // No authorization identity: the server takes the one the user name gives.
        return std::string(1, '\0') + user + '\0' + secret;
    case TclSASLMechanism::saXOAuth2:
        return "user=" + user + "\x01" + "auth=Bearer " + secret + "\x01\x01";
    case TclSASLMechanism::saOAuthBearer:
        // The authorization identity is sent: servers refuse the message without it.
        return "n,a=" + SaslName(user) + ",\x01" + "auth=Bearer " + secret + "\x01\x01";
    case TclSASLMechanism::saNone:
        break;
    }
    return {};
}

std::string SASLAnswerToChallenge(TclSASLMechanism mechanism, bool& cancelled) {
    cancelled = false;
    switch (mechanism) {
    case TclSASLMechanism::saXOAuth2:
        return {}; // an empty response
    case TclSASLMechanism::saOAuthBearer:
        return "\x01"; // RFC 7628 3.2.3
    case TclSASLMechanism::saPlain:
    case TclSASLMechanism::saNone:
        break;
    }
    cancelled = true;
    return "*";
}

std::string SASLErrorStatus(std::string_view json) {
    return JsonScanner(json).Member("status");
}

std::string SASLEncode(const std::string& data) {
    if (data.empty()) {
        return {};
    }
    TclEncoder encoder;
    std::string text;
    encoder.EncodeString(data, text, cmMIMEBase64, true);
    return text;
}

std::string SASLDecode(const std::string& text) {
    TclEncoder encoder;
    std::string data;
    try {
        encoder.DecodeString(text, data, cmMIMEBase64, true);
    } catch (const EclEncoderError&) {
        // A server's challenge that is no base64 says nothing that could be read.
        return {};
    }
    return data;
}
