// A server's challenge within AUTH, as the token mechanisms read it: the base64 text decoded
// and the JSON error's status found. The input is tried both as the base64 text and as the
// JSON itself. A status is never longer than the text it came from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail/clSASL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string json = SASLDecode(text);
    if (SASLErrorStatus(json).size() > json.size() || SASLErrorStatus(text).size() > text.size())
        std::abort();
    return 0;
}
