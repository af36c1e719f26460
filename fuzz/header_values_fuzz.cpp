// Header lines from outside: field look-up and unfolding, parameters, encoded words,
// addresses and dates. Only the date may fail, and only with a conversion error; the shortcut
// for the common date form must agree with the full reader.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Common/clMCUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    plat::LineList lines;
    lines.SetText(text);

    TclHeaderFieldList fields;
    GetHeaderFieldList(0, lines, fields);
    for (const char* name : {"subject", "from", "to", "date", "content-type"}) {
        const std::string value = GetHeaderFieldValue(lines, fields, name);
        GetHeaderFieldMainValue(value);
        GetHeaderFieldParameter(value, "charset");
        GetHeaderFieldParameter(value, "boundary");
        GetHeaderFieldValueItem(value, "name=", ";");
    }

    DecodeField(text, "utf-8");
    DecodeField(text, "koi8-r");
    DecodeAddress(text, "iso-8859-1");
    std::string name;
    std::string address;
    SplitAddress(text, name, address);
    try {
        // Unreadable dates raise a conversion error, which the parser catches.
        if (std::isnan(ParseMailDate(text))) {
            std::abort();
        }
    } catch (const plat::ConvertError&) {
    }
    // The shortcut for the common form reads what the full reader reads, or nothing.
    plat::DateTime quick = 0;
    if (ParseCommonMailDate(text, quick) && !(ParseAnyMailDate(text) == quick)) {
        std::abort();
    }
    return 0;
}
