/*
 * Turns text in a named charset into UTF-8 and back. A request goes down a fixed ladder: empty
 * text and names that mean UTF-8 or ASCII need no conversion, five single-byte charsets are served
 * from 256-entry tables, and other names go to iconv. When iconv refuses the name too, the text is
 * handed back, made well-formed if it was on its way to UTF-8. The stream call wraps the string
 * call, and nothing is kept between calls.
 */
#include "Common/clCharSetTranslator.h"

#include <cerrno>
#include <iconv.h>

namespace {

// ISO-8859-2, bytes 80 to FF.
constexpr char16_t Iso8859_2High[128] = {
    0x0080, 0x0081, 0x0082, 0x0083, 0x0084, 0x0085, 0x0086, 0x0087, 0x0088, 0x0089, 0x008A, 0x008B,
    0x008C, 0x008D, 0x008E, 0x008F, 0x0090, 0x0091, 0x0092, 0x0093, 0x0094, 0x0095, 0x0096, 0x0097,
    0x0098, 0x0099, 0x009A, 0x009B, 0x009C, 0x009D, 0x009E, 0x009F, 0x00A0, 0x0104, 0x02D8, 0x0141,
    0x00A4, 0x013D, 0x015A, 0x00A7, 0x00A8, 0x0160, 0x015E, 0x0164, 0x0179, 0x00AD, 0x017D, 0x017B,
    0x00B0, 0x0105, 0x02DB, 0x0142, 0x00B4, 0x013E, 0x015B, 0x02C7, 0x00B8, 0x0161, 0x015F, 0x0165,
    0x017A, 0x02DD, 0x017E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Windows-1250, bytes 80 to FF.
constexpr char16_t Windows1250High[128] = {
    0x20AC, 0xFFFD, 0x201A, 0xFFFD, 0x201E, 0x2026, 0x2020, 0x2021, 0xFFFD, 0x2030, 0x0160, 0x2039,
    0x015A, 0x0164, 0x017D, 0x0179, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141,
    0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB,
    0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Windows-1251, bytes 80 to FF.
constexpr char16_t Windows1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// KOI8-R, bytes 80 to FF.
constexpr char16_t Koi8RHigh[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524, 0x252C, 0x2534, 0x253C, 0x2580,
    0x2584, 0x2588, 0x258C, 0x2590, 0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248,
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7, 0x2550, 0x2551, 0x2552, 0x0451,
    0x2553, 0x2554, 0x2555, 0x2556, 0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E,
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565, 0x2566, 0x2567, 0x2568, 0x2569,
    0x256A, 0x256B, 0x256C, 0x00A9, 0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433,
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x044F, 0x0440, 0x0441,
    0x0442, 0x0443, 0x0436, 0x0432, 0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A,
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413, 0x0425, 0x0418, 0x0419, 0x041A,
    0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412,
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A,
};

// Bytes below 0x80 map to themselves and the upper half comes from high, which must hold 128
// entries. A null high maps every byte to the code point of the same number, which is ISO-8859-1.
// With Iso8859_2High, byte 0xA1 (161) reads high[33] and becomes 0x0104.
constexpr std::array<char16_t, 256> MakeMap(const char16_t* high) {
    std::array<char16_t, 256> map{};
    for (int i = 0; i < 256; ++i) {
        map[i] = i < 128 || !high ? static_cast<char16_t>(i) : high[i - 128];
    }
    return map;
}

// FindCharSetTable hands out pointers into this array, so it has to live as long as the program. A
// charset added here must agree with ASCII in its lower half, because FromLocal returns characters
// below 0x80 without consulting the map.
const TclCharSetTableEntry CharSetTable[] = {
    {"ISO-8859-1", MakeMap(nullptr)},
    {"ISO-8859-2", MakeMap(Iso8859_2High)},
    {"Windows-1250", MakeMap(Windows1250High)},
    {"Windows-1251", MakeMap(Windows1251High)},
    {"koi8-r", MakeMap(Koi8RHigh)},
};

constexpr char32_t Replacement = 0xFFFD;

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case is folded for ASCII letters only, so the result does not depend on the locale. The loop
// stops at the end of the shorter text, and the last line demands that both end there: UTF-8 does
// not match UTF-80.
bool SameText(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return i == a.size() && !b[i];
}

// The first byte carries the top bits under a length mark, each later one six bits under 0x80.
// U+0104 gives 0xC0 | 4 and 0x80 | 4, so C4 84. The value is not checked, so c must be a valid
// code point.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Reads one character at pos and moves past it. A byte that does not start a well-formed
// sequence (overlong forms and surrogates included) is one U+FFFD.
char32_t NextUtf8(const std::string& s, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(pos);
    if (b < 0x80) {
        ++pos;
        return b;
    }
    // C0 and C1 could only start overlong forms, F5 and above only values past U+10FFFF, and 80 to
    // BF are continuation bytes, so none of them may lead.
    int length = b >= 0xC2 && b <= 0xDF   ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 0;
    // A sequence cut off by the end of the text gives up only its first byte, so E2 82 at the end
    // yields two replacements.
    if (length == 0 || pos + static_cast<std::size_t>(length) > s.size()) {
        ++pos;
        return Replacement;
    }
    char32_t c = b & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        unsigned char next = byte(pos + static_cast<std::size_t>(i));
        if ((next & 0xC0) != 0x80) {
            // Only the lead byte is given up, so the byte that broke the sequence is read afresh:
            // C4 41 gives U+FFFD and then A.
            ++pos;
            return Replacement;
        }
        c = (c << 6) | (next & 0x3F);
    }
    // Indexed by length, the smallest value that needs that many bytes. E0 80 80 decodes to 0,
    // below 0x800, and is refused as overlong.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return Replacement;
    }
    pos += static_cast<std::size_t>(length);
    return c;
}

std::string TableToLocal(const TclCharSetTableEntry& table, const std::string& source) {
    std::string result;
    result.reserve(source.size() + source.size() / 2);
    for (char c : source) {
        // Without the cast, bytes from 0x80 up would become negative indexes where char is signed.
        AppendUtf8(result, table.ToLocal[static_cast<unsigned char>(c)]);
    }
    return result;
}

// NextUtf8 moves on by at least one byte for each byte written here, so the loop ends and the
// result never outgrows the source. A malformed byte arrives as U+FFFD, for which FromLocal
// returns -1, and so becomes a question mark.
std::string TableFromLocal(const TclCharSetTableEntry& table, const std::string& source) {
    std::string result;
    result.reserve(source.size());
    std::size_t pos = 0;
    while (pos < source.size()) {
        int b = table.FromLocal(NextUtf8(source, pos));
        result += b < 0 ? '?' : static_cast<char>(b);
    }
    return result;
}

bool PassesUnchanged(const std::string& charSet) {
    return SameText(charSet, "UTF-8") || SameText(charSet, "UTF8") ||
           SameText(charSet, "US-ASCII") || SameText(charSet, "ASCII");
}

// Names that mail gives charsets the C library knows by another name.
struct CharSetAlias {
    const char* Name;
    const char* LibraryName;
};
constexpr CharSetAlias CharSetAliases[] = {
    {"ks_c_5601-1987", "CP949"},    {"x-gbk", "GBK"},
    {"iso-8859-8-i", "ISO-8859-8"}, {"x-sjis", "SHIFT_JIS"},
    {"shift-jis", "SHIFT_JIS"},     {"unicode-1-1-utf-7", "UTF-7"},
    {"windows-874", "CP874"},       {"x-mac-roman", "MACINTOSH"},
};

std::string LibraryName(const std::string& charSet) {
    for (const CharSetAlias& alias : CharSetAliases) {
        if (SameText(charSet, alias.Name)) {
            return alias.LibraryName;
        }
    }
    return charSet;
}

// Local text as it is where it is well-formed UTF-8, every byte that is not part of a character
// made U+FFFD.
std::string ValidUtf8(const std::string& source) {
    std::string result;
    std::size_t copied = 0; // the source up to here is in result
    std::size_t pos = 0;
    while (pos < source.size()) {
        if (static_cast<unsigned char>(source[pos]) < 0x80) {
            ++pos; // the bulk of header text
            continue;
        }
        std::size_t start = pos;
        // A real U+FFFD in the source takes three bytes, so a step of just one tells a malformed
        // byte from it.
        if (NextUtf8(source, pos) == Replacement && pos == start + 1) {
            result.append(source, copied, start - copied);
            AppendUtf8(result, Replacement);
            copied = pos;
        }
    }
    // copied leaves 0 only after a bad byte, so 0 here means that the source was well-formed
    // throughout.
    if (copied == 0) {
        return source;
    }
    result.append(source, copied, std::string::npos);
    return result;
}

// A charset name as it stands in a mail header goes to iconv only in the plain form of a
// registered name: no "//" suffix can switch on transliteration or other conversion options.
bool IsPlainCharSetName(const std::string& name) {
    if (name.empty() || name.size() > 40) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Owns one iconv descriptor and closes it when it goes out of scope. Copying is barred because two
// owners would close the same descriptor twice. Callers have to ask Valid before Convert.
class Iconv {
public:
    Iconv(const char* to, const char* from) : FHandle(iconv_open(to, from)) {}
    ~Iconv() {
        if (Valid()) {
            iconv_close(FHandle);
        }
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }

    // Converts as much of in as possible into out; returns false with errno set when it stops
    // early. A null in flushes the shift state.
    bool Convert(const char*& in, std::size_t& inLeft, std::string& out) {
        char buffer[1024];
        // iconv moves in and inLeft past what it consumed, so when the buffer is full (E2BIG) the
        // next turn resumes where this one stopped. On another error in points at the sequence
        // that could not be converted.
        for (;;) {
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            char** inPtr = in ? const_cast<char**>(&in) : nullptr;
            std::size_t r = iconv(FHandle, inPtr, in ? &inLeft : nullptr, &outPtr, &outLeft);
            // Saved at once, since growing the string may change errno. What was converted before
            // the stop is kept on failure too.
            int error = errno;
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            if (r != static_cast<std::size_t>(-1)) {
                return true;
            }
            if (error != E2BIG) {
                errno = error;
                return false;
            }
        }
    }

private:
    iconv_t FHandle;
};

// Converts with the C library. Returns false when it does not know the charset.
bool IconvTranslate(const std::string& charSetName, bool toCharSet, const std::string& source,
                    std::string& result) {
    if (!IsPlainCharSetName(charSetName)) {
        return false;
    }
    const std::string charSet = LibraryName(charSetName);
    Iconv cd(toCharSet ? charSet.c_str() : "UTF-8", toCharSet ? "UTF-8" : charSet.c_str());
    if (!cd.Valid()) {
        return false;
    }
    // Cleared only once the descriptor is open, so a false return leaves result untouched.
    result.clear();
    const char* in = source.data();
    std::size_t left = source.size();
    // Each turn skips at least one byte, so even text that is wholly unconvertible comes to an
    // end.
    while (!cd.Convert(in, left, result)) {
        // A byte sequence that is not a character of the source, or a character the target
        // cannot hold: put a replacement in its place and go on after it.
        std::size_t pos = static_cast<std::size_t>(in - source.data());
        std::size_t next = pos + 1;
        // Towards a charset the source is UTF-8, so the whole character is skipped: a euro sign
        // the target lacks gives one question mark, not three.
        if (toCharSet) {
            std::size_t p = pos;
            NextUtf8(source, p);
            next = p;
            // The mark goes through the converter rather than straight into result, so that it
            // comes out in the target's own form and shift state, as UTF-16 or ISO-2022-JP need.
            const char* mark = "?";
            std::size_t markLeft = 1;
            cd.Convert(mark, markLeft, result);
        } else {
            AppendUtf8(result, Replacement);
        }
        in = source.data() + next;
        left = source.size() - next;
    }
    // Stateful charsets such as ISO-2022-JP must end in their initial state; this call writes the
    // closing escape sequence where one is due.
    const char* flush = nullptr;
    std::size_t none = 0;
    cd.Convert(flush, none, result);
    return true;
}

} // namespace

// Takes the first match in the upper half of the map: in the Windows-1250 table U+0104 sits at
// index 37 of the high part, so the result is 0x80 + 37 = 0xA5. U+FFFD is refused because it marks
// bytes the charset leaves undefined and would otherwise match the first of them.
int TclCharSetTableEntry::FromLocal(char32_t character) const {
    if (character < 0x80) {
        return static_cast<int>(character);
    }
    for (int b = 0x80; b < 256; ++b) {
        if (ToLocal[static_cast<std::size_t>(b)] == character && character != Replacement) {
            return b;
        }
    }
    return -1;
}

const TclCharSetTableEntry* TclCharSetTranslator::FindCharSetTable(const std::string& name) {
    for (const auto& entry : CharSetTable) {
        if (SameText(name, entry.Name)) {
            return &entry;
        }
    }
    return nullptr;
}

std::string TclCharSetTranslator::TranslateString(const std::string& charSet, bool toCharSet,
                                                  const std::string& source) {
    // Local text is always well-formed, also where nothing is translated.
    auto unchanged = [&] { return toCharSet ? source : ValidUtf8(source); };
    if (source.empty() || charSet.empty() || PassesUnchanged(charSet)) {
        return unchanged();
    }
    // The tables come before iconv, so these five charsets give the same result whatever the C
    // library offers.
    if (const TclCharSetTableEntry* table = FindCharSetTable(charSet)) {
        return toCharSet ? TableFromLocal(*table, source) : TableToLocal(*table, source);
    }
    std::string result;
    if (IconvTranslate(charSet, toCharSet, source, result)) {
        return result;
    }
    return unchanged();
}

void TclCharSetTranslator::TranslateStream(const std::string& charSet, bool toCharSet,
                                           plat::Stream& source, plat::Stream& destination) {
    std::int64_t sourcePosition = source.Position();
    std::int64_t destinationPosition = destination.Position();
    // The whole source is translated, not just the part after its current position, and is read
    // into one string before anything is written.
    source.SetPosition(0);
    destination.SetPosition(0);
    destination.WriteString(TranslateString(charSet, toCharSet, source.ReadRest()));
    source.SetPosition(sourcePosition);
    destination.SetPosition(destinationPosition);
}
