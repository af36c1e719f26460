// Words of a reply line, the dotted-address test and the APOP digest.
#include <gtest/gtest.h>

#include "Common/clMCUtils.h"
#include "platform/IntConvert.h"

namespace {

// Expected results for one text. Start positions count from 1, so 0 means there is no second word;
// in "+OK 2 320" the 2 is the fifth character, giving 5.
struct WordCase {
    std::string text;
    std::string delimiters;
    int count;
    int secondStart;
    std::string second;
};

TEST(Words, CountStartAndExtract) {
    const WordCase cases[] = {
        {"+OK 2 320\r\n", " ", 3, 5, "2"},
        {"  +OK   7    1200\r\n", " ", 3, 9, "7"},
        {"+OK 2 320 octets\r\n", " ", 4, 5, "2"},
        {"", " ", 0, 0, ""},
        {"     ", " ", 0, 0, ""},
        {"single", " ", 1, 0, ""},
        {"a..b.", ".", 2, 4, "b"},
        {"a,b;c", ",;", 3, 3, "b"},
        {"ab", "", 1, 0, ""},
    };
    // A run of delimiters separates words just as one does, and delimiters at the ends add none:
    // "a..b." holds two words, the second at position 4.
    for (const WordCase& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        EXPECT_EQ(CountWords(c.text, c.delimiters), c.count);
        EXPECT_EQ(WordStart(2, c.text, c.delimiters), c.secondStart);
        EXPECT_EQ(GetNthWord(2, c.text, c.delimiters), c.second);
    }
}

TEST(Words, OutOfRangeIndexesGiveNothing) {
    EXPECT_EQ(WordStart(0, "a b", " "), 0);
    EXPECT_EQ(WordStart(-1, "a b", " "), 0);
    EXPECT_EQ(WordStart(3, "a b", " "), 0);
    // The leading blank counts in the position but makes no word, so the first word starts at 2.
    EXPECT_EQ(WordStart(1, " a b", " "), 2);
    EXPECT_EQ(GetNthWord(0, "a b", " "), "");
    EXPECT_EQ(GetNthWord(3, "a b", " "), "");
    // The last word runs to the end of the text, line end included.
    EXPECT_EQ(GetNthWord(3, "+OK 1 2\r\n", " "), "2\r\n");
}

// A number above 255, a sign, a letter or a blank refuses the text, and so does 99999999999, which
// does not fit a 32-bit int.
TEST(IsIPAddress, AcceptsOnlyFourNumbersUpTo255) {
    const std::pair<std::string, bool> cases[] = {
        {"192.168.1.10", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"127.0.0.1", true},
        {"192.168.1.300", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"mail.example.org", false},
        {"localhost", false},
        {"", false},
        {"1.2.3.-1", false},
        {"1.2.3.4x", false},
        {"1.2.3. 4", false},
        {"1.2.256.4", false},
        {"99999999999.1.1.1", false},
        // Empty runs between dots are no words.
        {"1..2.3.4", true},
        {".1.2.3.4.", true},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(IsIPAddress(text), expected) << text;
    }
}

// Digests are compared as text, so the 32 hex digits must come in lower case.
TEST(MD5HexDigest, MatchesTheReferenceDigests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        // The APOP example of RFC 1939: time stamp with brackets, then the secret.
        {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"},
        // Bytes as they are: a zero byte and 8-bit characters count.
        {std::string("a\0\xff\xe9"
                     "b",
                     5),
         "83a12ec573200aa4caea9afa927247df"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(MD5HexDigest(text), digest);
    }
}

// One sign at most, then digits to the end of the text; 2147483648 is one above the largest 32-bit
// int and is refused, while its negative just fits.
TEST(IntConvert, WholeDecimalTextOnly) {
    int value = 0;
    EXPECT_TRUE(plat::TryStrToInt("42", value));
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(plat::TryStrToInt("+7", value));
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(plat::TryStrToInt("-2147483648", value));
    EXPECT_EQ(value, -2147483648);
    for (const char* bad : {"", "+", "-", "+-1", "2147483648", "1 ", " 1", "0x10", "12a"}) {
        EXPECT_FALSE(plat::TryStrToInt(bad, value)) << bad;
    }
    // The line end that GetNthWord leaves on a last word makes this no number, so the default 0
    // comes back and not 320.
    EXPECT_EQ(plat::StrToIntDef("320\r\n", 0), 0);
}

} // namespace
