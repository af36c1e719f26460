// Whole messages from outside through the body step, with the application taking every
// attachment; the bodies then go through stored settings and must read back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/clMessageParser.h"

// Parses the input as one message, totals the bytes delivered for its attachments, then writes the
// parsed bodies to memory and reads them into a second parser. Nothing is caught here, so an
// exception from parsing, writing or reading ends the run just as a failed check does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    plat::LineList lines;
    lines.SetText(std::string(reinterpret_cast<const char*>(data), size));
    TclMessageParser parser;
    std::size_t delivered = 0;
    parser.OnGetBodyStream = [](TclMessageParser*, TclMessageBody*, const std::string&,
                                std::unique_ptr<plat::Stream>& stream,
                                bool&) { stream = std::make_unique<plat::MemoryStream>(); };
    parser.OnDataAdded = [&](TclMessageParser*, TclMessageBody*, plat::Stream& stream) {
        delivered += static_cast<std::size_t>(stream.Size());
    };
    parser.ParseMessage(lines);
    // The bound covers all attachments together: a 10-byte input may deliver at most 36 bytes, an
    // empty one 16.
    if (parser.IsParsing() || parser.BodyDataStream().Size() != 0 || delivered > 2 * size + 16) {
        std::abort();
    }

    plat::MemoryStream stored;
    {
        plat::Writer writer(stored);
        writer.WriteProperties(parser.Bodies());
    }
    // Writing moved the position forward; the reader must start at the first byte.
    stored.SetPosition(0);
    TclMessageParser back;
    plat::Reader reader(stored);
    reader.ReadProperties(back.Bodies());
    // Only the number of bodies is compared, not their contents.
    if (back.Bodies().Count() != parser.Bodies().Count()) {
        std::abort();
    }
    return 0;
}
