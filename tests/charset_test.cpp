/*
 * Checks the translation of mail text between a named charset and local text, which is UTF-8. The
 * table of cases sends single strings through TranslateString, and a round trip over the 256 byte
 * values of five charsets compares its results with the entries FindCharSetTable returns. The last
 * test covers whole streams and where their positions end up. In the string cases, what cannot be
 * translated becomes "?" on the way to a charset and U+FFFD on the way to local text.
 */
#include <gtest/gtest.h>

#include "Common/clCharSetTranslator.h"

namespace {

// The strings are built from literals, so a NUL byte in a row would cut it short; the round-trip
// test covers byte 0.
struct TranslateCase {
    const char* charSet;
    // True takes source as UTF-8 and expects bytes in charSet; false goes the other way. With
    // koi8-r and false, the byte C1 becomes D0 B0.
    bool toCharSet;
    std::string source;
    std::string expected;
};

// Names the case in test listings.
void PrintTo(const TranslateCase& c, std::ostream* os) {
    *os << c.charSet << (c.toCharSet ? " from local" : " to local");
    // Goes through unsigned char because a signed char would widen to a negative int, and byte E9
    // would print as ffffffe9.
    for (unsigned char byte : c.source) {
        *os << ' ' << std::hex << static_cast<int>(byte);
    }
}

class TranslateStringTable : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateStringTable, Translates) {
    const TranslateCase& c = GetParam();
    EXPECT_EQ(TclCharSetTranslator::TranslateString(c.charSet, c.toCharSet, c.source), c.expected)
        << c.charSet << (c.toCharSet ? " from local" : " to local");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranslateStringTable,
    ::testing::Values(
        // The table's charsets, both directions.
        TranslateCase{"ISO-8859-2", false, "\xA1", "\xC4\x84"},             // Ą
        TranslateCase{"ISO-8859-2", true, "\xC4\x84", "\xA1"},              // Ą
        TranslateCase{"iso-8859-2", false, "\xB6\xBC", "\xC5\x9B\xC5\xBA"}, // śź, case-free
        TranslateCase{"koi8-r", false, "\xC1", "\xD0\xB0"},                 // а
        TranslateCase{"KOI8-R", false, "\xE1\xB3\xA3", "\xD0\x90\xD0\x81\xD1\x91"}, // АЁё
        TranslateCase{"koi8-r", true, "\xD0\x9F\xD1\x80\xD0\xB8", "\xF0\xD2\xC9"},  // При
        TranslateCase{"ISO-8859-1", false, "caf\xE9", "caf\xC3\xA9"},
        TranslateCase{"ISO-8859-1", true, "caf\xC3\xA9", "caf\xE9"},
        TranslateCase{"Windows-1250", false, "\x8C\xB9", "\xC5\x9A\xC4\x85"}, // Śą
        TranslateCase{"Windows-1251", false, "\xC0\xFF", "\xD0\x90\xD1\x8F"}, // Ая
        // What a charset cannot hold becomes "?"; bytes it leaves undefined, U+FFFD.
        TranslateCase{"ISO-8859-1", true, "1\xE2\x82\xAC", "1?"},
        TranslateCase{"koi8-r", true, "\xC3\xA9t\xC3\xA9", "?t?"},
        TranslateCase{"Windows-1250", false, "\x81", "\xEF\xBF\xBD"},
        TranslateCase{"Windows-1251", false, "\x98", "\xEF\xBF\xBD"},
        // Malformed local text: each bad byte is one "?", nothing more is lost.
        TranslateCase{"ISO-8859-2", true, "a\xC3(b", "a?(b"},
        TranslateCase{"ISO-8859-1", true, "\xE0\x80\xAF", "???"}, // overlong "/"
        TranslateCase{"ISO-8859-1", true, "\xED\xA0\x80", "???"}, // a surrogate
        TranslateCase{"ISO-8859-1", true, "x\xC3", "x?"},         // cut at the end
        // Charsets outside the table go through the C library.
        TranslateCase{"windows-1252", false, "\x80 \x93x\x94",
                      "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D"},
        TranslateCase{"windows-1252", true, "\xE2\x82\xAC", "\x80"},
        TranslateCase{"iso-8859-15", false, "\xA4", "\xE2\x82\xAC"},
        TranslateCase{"shift_jis", false, "\x82\xA0", "\xE3\x81\x82"}, // あ
        TranslateCase{"shift_jis", false, "a\x82", "a\xEF\xBF\xBD"},   // incomplete at the end
        TranslateCase{"iso-8859-15", true, "\xD0\x96z", "?z"},         // Ж has no byte there
        TranslateCase{"iso-8859-15", true, "\xC3z", "?z"},
        // Names mail uses that the C library knows by another name.
        TranslateCase{"ks_c_5601-1987", false, "\xBE\xC8\xB3\xE7", "\xEC\x95\x88\xEB\x85\x95"},
        TranslateCase{"x-gbk", false, "\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
        TranslateCase{"ISO-8859-8-I", false, "\xF9\xEC\xE5\xED",
                      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        TranslateCase{"x-sjis", false, "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
        TranslateCase{"shift-jis", false, "\x93\xFA\xFF", "\xE6\x97\xA5\xEF\xBF\xBD"},
        TranslateCase{"unicode-1-1-utf-7", false, "Gr+APwA3w-e",
                      "Gr\xC3\xBC\xC3\x9F"
                      "e"},
        TranslateCase{"windows-874", false, "\xE4\xB7\xC2", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2"},
        TranslateCase{"x-mac-roman", false, "caf\x8E", "caf\xC3\xA9"},
        TranslateCase{"x-mac-roman", true, "caf\xC3\xA9", "caf\x8E"},
        // Not translated: empty and unknown names, UTF-8 and US-ASCII, names with options. Local
        // text still comes out as well-formed UTF-8.
        TranslateCase{"", false, "\xC1\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        TranslateCase{"x-no-such-charset", false, "a\xC1\xC3\xA9", "a\xEF\xBF\xBD\xC3\xA9"},
        TranslateCase{"x-no-such-charset", true, "\xC3\xA9", "\xC3\xA9"},
        TranslateCase{"UTF-8", false, "\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},
        TranslateCase{"UTF-8", false, "\xEF\xBF\xBD ok", "\xEF\xBF\xBD ok"},
        TranslateCase{"us-ascii", false, "caf\xC3\xA9", "caf\xC3\xA9"},
        TranslateCase{"us-ascii", true, "\xC3\xA9", "\xC3\xA9"},
        TranslateCase{"ISO-8859-1//TRANSLIT", true, "\xE2\x82\xAC", "\xE2\x82\xAC"},
        TranslateCase{"../../tmp/x", false, "\xE9", "\xEF\xBF\xBD"},
        TranslateCase{"koi8-r", false, "", ""}));

TEST(CharSetTable, EveryDefinedByteSurvivesTheRoundTrip) {
    for (const char* name :
         {"ISO-8859-1", "ISO-8859-2", "Windows-1250", "Windows-1251", "koi8-r"}) {
        const TclCharSetTableEntry* table = TclCharSetTranslator::FindCharSetTable(name);
        ASSERT_NE(table, nullptr) << name;
        for (int b = 0; b < 256; ++b) {
            // Built with an explicit length, so byte 0 gives a string of one character and not an
            // empty one.
            std::string byte(1, static_cast<char>(b));
            std::string local = TclCharSetTranslator::TranslateString(name, false, byte);
            std::string back = TclCharSetTranslator::TranslateString(name, true, local);
            // 0xFFFD in ToLocal marks a byte the charset leaves undefined. Byte 98 of Windows-1251
            // becomes U+FFFD, which that charset cannot hold on the way back, so "?" returns.
            if (table->ToLocal[static_cast<std::size_t>(b)] == 0xFFFD) {
                EXPECT_EQ(back, "?") << name << " byte " << b;
            } else {
                EXPECT_EQ(back, byte) << name << " byte " << b;
            }
        }
    }
}

TEST(CharSetTable, FoundByNameInOrderWithoutRegardToCase) {
    const TclCharSetTableEntry* table = TclCharSetTranslator::FindCharSetTable("windows-1251");
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->Name, "Windows-1251");
    // Being absent here does not mean untranslatable: the string cases above translate
    // windows-1252 through the C library.
    EXPECT_EQ(TclCharSetTranslator::FindCharSetTable("windows-1252"), nullptr);
    EXPECT_EQ(TclCharSetTranslator::FindCharSetTable(""), nullptr);
    // A name that merely begins with an entry's name is no match.
    EXPECT_EQ(TclCharSetTranslator::FindCharSetTable("koi8-r2"), nullptr);
}

TEST(TranslateStream, TranslatesWholeStreamsAndKeepsPositions) {
    plat::MemoryStream source("\xF0\xD2\xC9");
    plat::MemoryStream destination;
    // Starting at 2 shows that translation covers the source from its beginning: all three bytes
    // come out, and the position is still 2 afterwards. The destination is left at 0, ready to be
    // read.
    source.SetPosition(2);
    TclCharSetTranslator::TranslateStream("koi8-r", false, source, destination);
    EXPECT_EQ(destination.DataString(), "\xD0\x9F\xD1\x80\xD0\xB8");
    EXPECT_EQ(source.Position(), 2);
    EXPECT_EQ(destination.Position(), 0);

    plat::MemoryStream unknown("\xF0\xD2");
    plat::MemoryStream copy;
    TclCharSetTranslator::TranslateStream("x-unknown", true, unknown, copy);
    // With an unknown charset the stream is copied byte for byte: F0 D2 is not well-formed UTF-8,
    // yet it passes unchanged.
    EXPECT_EQ(copy.DataString(), "\xF0\xD2");
}

} // namespace
