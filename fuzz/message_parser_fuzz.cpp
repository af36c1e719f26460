// Whole headers from outside through the parser: it must never throw and must leave a
// consistent state (the header lines copied, the update counter back at 0).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/clMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    plat::LineList lines;
    lines.SetText(std::string(reinterpret_cast<const char*>(data), size));
    static TclMessageParser parser;
    int changes = 0;
    parser.OnChanged = [&](plat::Component*) { ++changes; };
    parser.ParseMessage(lines);
    if (changes != 1 || parser.UpdateCount() != 0 || parser.IsParsing() ||
        parser.Header().Count() > lines.Count()) {
        std::abort();
    }
    TclMessageParser copy;
    copy.Assign(parser);
    if (copy.Subject() != parser.Subject() || !(copy.ToList() == parser.ToList())) {
        std::abort();
    }
    return 0;
}
