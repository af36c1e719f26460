// Throughput of the transfer encoder on 16 MiB of text and of random bytes, next to a plain
// memory copy (the limit) and OpenSSL's base64 (a peer). Bytes per second count the unencoded
// data in both directions.
#include <benchmark/benchmark.h>

#include <cstring>
#include <openssl/evp.h>
#include <random>

#include "Common/clEncoder.h"

namespace {

// 16,777,216 bytes. This and its base64 form of 22,369,624 characters both fit in the int that
// OpenSSL's calls take as a length.
constexpr std::size_t kSize = 16 << 20;

const std::string& Text() {
    static const std::string text = [] {
        // The \xE9 bytes and the "=" must be escaped in quoted-printable, while the plain words
        // pass through, so the text exercises both paths.
        static const char* const words[] = {"the",          "mailbox", "Subject:", "message",
                                            "r\xE9sum\xE9", "=",       "header",   "quoted",
                                            "line",         "caf\xE9", "POP3",     "\tindented"};
        std::mt19937 random(1);
        std::string s;
        // The last pass can overshoot kSize by at most 10 bytes (a word of 9 and a line break), so
        // the string does not reallocate while it grows.
        s.reserve(kSize + 128);
        std::size_t column = 0;
        while (s.size() < kSize) {
            const char* word = words[random() % std::size(words)];
            s += word;
            column += std::strlen(word);
            // The limit is drawn anew after each word, from 60 to 89. Lines therefore vary in
            // length, and some exceed the 76 characters that quoted-printable allows, which calls
            // for soft breaks.
            if (column > 60 + random() % 30) {
                s += "\r\n";
                column = 0;
            } else {
                s += ' ';
                ++column;
            }
        }
        // Cuts off the overshoot so that both data sets have exactly the same size. The cut may
        // fall inside a word.
        s.resize(kSize);
        return s;
    }();
    return text;
}

const std::string& Random() {
    static const std::string bytes = [] {
        std::mt19937 random(2);
        std::string s(kSize, '\0');
        for (auto& b : s) {
            b = static_cast<char>(random());
        }
        return s;
    }();
    return bytes;
}

// Maps the benchmark argument to its data: 0 is the text, anything else the random bytes. Finish
// labels results by the same rule, so the two must change together.
const std::string& Data(int which) {
    return which == 0 ? Text() : Random();
}

// Prepares the input for Decode before its timed loop, so the cost of encoding stays out of the
// decoding figures.
std::string EncodedWith(const std::string& data, TclEncodeMethod method) {
    TclEncoder encoder;
    plat::MemoryStream in(data), out;
    encoder.Encode(in, out, method);
    return out.DataString();
}

// Call it after the loop with the unencoded data, also when decoding. Passing the encoded form
// would inflate the decoding rates by its extra length.
void Finish(benchmark::State& state, const std::string& data) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.SetLabel(state.range(0) == 0 ? "text" : "random");
}

void MemoryCopy(benchmark::State& state) {
    const std::string& data = Data(static_cast<int>(state.range(0)));
    std::string copy(data.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), data.data(), data.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler assume the copied bytes are read. Without it, the repeated identical
        // copies could be optimized away.
        benchmark::ClobberMemory();
    }
    Finish(state, data);
}

void Encode(benchmark::State& state, TclEncodeMethod method) {
    const std::string& data = Data(static_cast<int>(state.range(0)));
    TclEncoder encoder;
    plat::MemoryStream in(data);
    for (auto _ : state) {
        in.SetPosition(0);
        // A new stream for each pass, so the time includes growing the output. The OpenSSL
        // functions below write into a buffer allocated once, before the loop.
        plat::MemoryStream out;
        encoder.Encode(in, out, method);
        benchmark::DoNotOptimize(out.DataString().data());
    }
    Finish(state, data);
}

void Decode(benchmark::State& state, TclEncodeMethod method) {
    const std::string& data = Data(static_cast<int>(state.range(0)));
    const std::string encoded = EncodedWith(data, method);
    TclEncoder encoder;
    plat::MemoryStream in(encoded);
    for (auto _ : state) {
        in.SetPosition(0);
        plat::MemoryStream out;
        encoder.Decode(in, out, method);
        benchmark::DoNotOptimize(out.DataString().data());
    }
    Finish(state, data);
}

void Base64Encode(benchmark::State& state) {
    Encode(state, cmMIMEBase64);
}
void Base64Decode(benchmark::State& state) {
    Decode(state, cmMIMEBase64);
}
void QuotedPrintableEncode(benchmark::State& state) {
    Encode(state, cmMIMEQuotedPrintable);
}
void QuotedPrintableDecode(benchmark::State& state) {
    Decode(state, cmMIMEQuotedPrintable);
}

// OpenSSL's block form: one line, no line breaks.
void OpenSSLBlockEncode(benchmark::State& state) {
    const std::string& data = Data(static_cast<int>(state.range(0)));
    // Four characters for each started group of three bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes: 5,592,406 groups make 22,369,624 characters and one more byte.
    std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
    for (auto _ : state) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    Finish(state, data);
}

void OpenSSLBlockDecode(benchmark::State& state) {
    const std::string& data = Data(static_cast<int>(state.range(0)));
    std::string encoded((data.size() + 2) / 3 * 4 + 1, '\0');
    // The returned length leaves out the NUL, so it is a multiple of four, as EVP_DecodeBlock
    // requires.
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size()));
    // EVP_DecodeBlock writes three bytes for every four characters and turns padding into zero
    // bytes. Here that is 16,777,218 bytes, two more than the data, hence the spare room.
    std::string out(data.size() + 3, '\0');
    for (auto _ : state) {
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(encoded.data()), length);
        benchmark::DoNotOptimize(out.data());
    }
    Finish(state, data);
}

// OpenSSL's streaming form: lines of 64 characters, as in mail.
void OpenSSLLinesEncode(benchmark::State& state) {
    const std::string& data = Data(static_cast<int>(state.range(0)));
    // Each 48 bytes become 64 characters and a newline, 65 in all. The 256 spare bytes take the
    // last short line, here from the 16 bytes left after 349,525 full ones, and the NUL.
    std::string out(data.size() / 48 * 65 + 256, '\0');
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    for (auto _ : state) {
        auto* p = reinterpret_cast<unsigned char*>(out.data());
        int length = 0;
        // One context serves all passes, so each must reset it before encoding.
        EVP_EncodeInit(context);
        EVP_EncodeUpdate(context, p, &length, reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size()));
        int tail = 0;
        // Writes the partial line that the update call held back, directly behind the length bytes
        // already written.
        EVP_EncodeFinal(context, p + length, &tail);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_ENCODE_CTX_free(context);
    Finish(state, data);
}

void OpenSSLLinesDecode(benchmark::State& state) {
    const std::string& data = Data(static_cast<int>(state.range(0)));
    std::string encoded(data.size() / 48 * 65 + 256, '\0');
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    int length = 0;
    int tail = 0;
    // Points into the string's buffer and is read again in the timed loop, so the string must not
    // be resized after this.
    auto* e = reinterpret_cast<unsigned char*>(encoded.data());
    EVP_EncodeInit(context);
    EVP_EncodeUpdate(context, e, &length, reinterpret_cast<const unsigned char*>(data.data()),
                     static_cast<int>(data.size()));
    EVP_EncodeFinal(context, e + length, &tail);
    // The decoder needs the whole text, so the final short line is added to the length from the
    // update call.
    length += tail;
    std::string out(data.size() + 256, '\0');
    for (auto _ : state) {
        auto* p = reinterpret_cast<unsigned char*>(out.data());
        int written = 0;
        EVP_DecodeInit(context);
        EVP_DecodeUpdate(context, p, &written, e, length);
        int last = 0;
        EVP_DecodeFinal(context, p + written, &last);
        benchmark::DoNotOptimize(out.data());
    }
    EVP_ENCODE_CTX_free(context);
    Finish(state, data);
}

} // namespace

// Each benchmark runs twice, with 0 for the text and 1 for the random bytes, as Data expects.
BENCHMARK(MemoryCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSLBlockEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSLLinesEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSLBlockDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSLLinesDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(QuotedPrintableDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
