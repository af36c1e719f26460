#pragma once

// Translation between a named charset and the local code page, which is UTF-8 here.

#include <array>
#include <string>

#include "platform/Streams.h"

// One named single-byte charset: ToLocal gives the character of every byte (U+FFFD where the
// charset leaves a byte undefined).
struct TclCharSetTableEntry {
    const char* Name;
    std::array<char16_t, 256> ToLocal;

    // The byte that holds a character in this charset, or -1.
    int FromLocal(char32_t character) const;
};

class TclCharSetTranslator {
public:
    TclCharSetTranslator() = delete;

    // With toCharSet false the source is read as charSet and returned as local text; with it
    // true the source is local text returned in charSet ("?" for what charSet cannot hold).
    // Bytes that do not form a character become U+FFFD. Names that mail uses beside the C
    // library's (ks_c_5601-1987, x-gbk, x-sjis, x-mac-roman, ...) are known. A charset neither in
    // the table nor known to the C library leaves the text as it is, except that local text is
    // always well-formed UTF-8: what is not becomes U+FFFD. Never throws for bad input.
    static std::string TranslateString(const std::string& charSet, bool toCharSet,
                                       const std::string& source);
    // The same over whole streams: the destination is written from its start; both positions
    // are restored afterwards.
    static void TranslateStream(const std::string& charSet, bool toCharSet, plat::Stream& source,
                                plat::Stream& destination);
    // Case-free look-up in the table; nullptr when the name is not there.
    static const TclCharSetTableEntry* FindCharSetTable(const std::string& name);
};
