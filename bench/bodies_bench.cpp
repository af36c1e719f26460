// ParseMessage of a 10 MiB multipart message whose attachment is base64, against the encoder's
// own base64 decoding of the same attachment text (the limit). Bytes per second count the
// attachment's decoded size.
#include <benchmark/benchmark.h>

#include <random>

#include "Common/clMessageParser.h"

namespace {

// 10 << 20 is 10,485,760 bytes before encoding. Both benchmarks count this size rather than the
// longer base64 text, so their rates compare directly.
constexpr std::size_t kAttachment = 10 << 20;

// Made on the first call and then kept. The fixed seed gives the same bytes in each run.
const std::string& Attachment() {
    static const std::string bytes = [] {
        std::mt19937 random(3);
        std::string s(kAttachment, '\0');
        for (auto& b : s) {
            b = static_cast<char>(random());
        }
        return s;
    }();
    return bytes;
}

// Written by the same encoder class that DecodeAttachment times, so both benchmarks decode
// identical text.
const std::string& AttachmentText() {
    static const std::string text = [] {
        TclEncoder encoder;
        plat::MemoryStream in(Attachment()), out;
        encoder.Encode(in, out, cmMIMEBase64);
        return out.DataString();
    }();
    return text;
}

const plat::LineList& Message() {
    static const plat::LineList lines = [] {
        std::string text = "From: sender@example.org\r\n"
                           "To: someone@example.org\r\n"
                           "Subject: the archive\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Type: multipart/mixed; boundary=\"=_part\"\r\n"
                           "\r\n"
                           "--=_part\r\n"
                           "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                           "\r\n"
                           "The archive is attached.\r\n"
                           "\r\n"
                           "--=_part\r\n"
                           "Content-Type: application/octet-stream; name=\"archive.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-Disposition: attachment; filename=\"archive.bin\"\r\n"
                           "\r\n";
        // The blank line above ends the part's headers, so the base64 text starts here. The line
        // break before the closing boundary belongs to the boundary, not to the attachment.
        text += AttachmentText();
        text += "\r\n--=_part--\r\n";
        plat::LineList list;
        list.SetText(text);
        return list;
    }();
    return lines;
}

void ParseMessage(benchmark::State& state) {
    const plat::LineList& lines = Message();
    TclMessageParser parser;
    std::int64_t received = 0;
    // Hands over a new memory stream through the reference on each call, so a body does not land
    // behind the bytes of an earlier iteration.
    parser.OnGetBodyStream = [](TclMessageParser*, TclMessageBody*, const std::string&,
                                std::unique_ptr<plat::Stream>& stream,
                                bool&) { stream = std::make_unique<plat::MemoryStream>(); };
    // Stores the size instead of adding it up, so the last call counts. The check after the loop
    // relies on the attachment being the message's last part.
    parser.OnDataAdded = [&](TclMessageParser*, TclMessageBody*, plat::Stream& data) {
        received = data.Size();
    };
    for (auto _ : state) {
        parser.ParseMessage(lines);
    }
    // A decode that stopped short would look fast, so any size other than the attachment's turns
    // the result into an error.
    if (received != static_cast<std::int64_t>(kAttachment)) {
        state.SkipWithError("attachment not decoded whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}

void DecodeAttachment(benchmark::State& state) {
    TclEncoder encoder;
    plat::MemoryStream in(AttachmentText());
    for (auto _ : state) {
        // One input stream serves all iterations, so each has to start again at its beginning.
        in.SetPosition(0);
        plat::MemoryStream out;
        encoder.Decode(in, out, cmMIMEBase64);
        benchmark::DoNotOptimize(out.DataString().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAttachment));
}

} // namespace

BENCHMARK(ParseMessage)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeAttachment)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
