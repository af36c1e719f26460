// Decoding of outside bytes in every transfer encoding, and the round trip of the same bytes:
// whatever is encoded must decode to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/clEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto method = static_cast<TclEncodeMethod>(data[0] % 4);
    const int charsPerLine = data[1];
    const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

    TclEncoder decoder;
    decoder.SetEncodeMethod(method);
    std::string decoded;
    try {
        decoder.DecodeString(input, decoded, method, false);
    } catch (const EclEncoderError&) {
        // Malformed input is reported, never a crash.
    }

    TclEncoder encoder;
    encoder.SetEncodeMethod(method);
    encoder.SetCharsPerLine(charsPerLine);
    std::string encoded;
    std::string back;
    encoder.EncodeString(input, encoded, method, false);
    TclEncoder second;
    second.SetEncodeMethod(method);
    second.DecodeString(encoded, back, method, false);
    if (back != input) {
        std::abort();
    }
    return 0;
}
