/*
 * Checks how mail header values are found, read and written. Header lines are first indexed, then
 * a field is looked up and unfolded, and its parameters, encoded words, addresses or date are
 * taken from the text; ValueOf joins the first two steps. The writing tests go the other way and
 * feed what they produce back through the same readers. Dates are tested in a fixed time zone,
 * since the parser returns local time. Most cases stand in tables, and a failure names its row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>

#include "Common/clMCUtils.h"
#include "platform/Exception.h"
#include "support/date_text.h"

namespace {

plat::LineList Lines(std::initializer_list<std::string> lines) {
    return plat::LineList(lines);
}

// Builds a fresh index for each call. The index holds line numbers, so the lines must stay as they
// are between the indexing and the lookup.
std::string ValueOf(const plat::LineList& lines, const std::string& name) {
    TclHeaderFieldList index;
    GetHeaderFieldList(0, lines, index);
    return GetHeaderFieldValue(lines, index, name);
}

// ---- Finding and unfolding fields ----

struct FieldCase {
    // Names the row in test listings and in failures, where the long lines would be hard to read.
    const char* what;
    plat::LineList lines;
    std::string name;
    std::string expected;
};

// Names the case in test listings.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.what;
}

// Runs each row as a test of its own, so one failure does not hide the others.
class FieldValueTable : public ::testing::TestWithParam<FieldCase> {};

// Looks the field up by the name as the row spells it. A field that is absent and one without a
// value both give an empty text.
TEST_P(FieldValueTable, FindsAndUnfolds) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(ValueOf(c.lines, c.name), c.expected) << c.what;
}

// Folding turns the line break and the blanks around it into one blank, and a blank continuation
// line adds nothing but does not end the field. The limit of 1000 characters holds for the field's
// own line only: 1200 characters and " tail" give 1000 characters and " tail". Of two fields with
// one name the first counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldValueTable,
    ::testing::Values(
        FieldCase{"missing", Lines({"From: a", "To: b"}), "Subject", ""},
        FieldCase{"name only", Lines({"Subject:", "To: b"}), "Subject", ""},
        FieldCase{"long line", Lines({"Subject:" + std::string(1200, 'x')}), "Subject",
                  std::string(1000, 'x')},
        FieldCase{"only the field line is cut",
                  Lines({"Subject:" + std::string(1200, 'x'), " tail"}), "Subject",
                  std::string(1000, 'x') + " tail"},
        FieldCase{"blank before the colon", Lines({"Subject : x"}), "Subject", "x"},
        FieldCase{"tab and blank before the colon", Lines({"Date\t : x"}), "Date", "x"},
        FieldCase{"any case", Lines({"SUBJECT: Hi"}), "subject", "Hi"},
        FieldCase{"first of two", Lines({"Subject: one", "Subject: two"}), "Subject", "one"},
        FieldCase{"folded", Lines({"Subject: Hello", " world"}), "Subject", "Hello world"},
        FieldCase{"folded with tabs and trailing blanks",
                  Lines({"Subject: Hello  ", "\tdear  ", "  world"}), "Subject",
                  "Hello dear world"},
        FieldCase{"blank continuation line", Lines({"Subject: a", "   ", " b"}), "Subject", "a b"},
        FieldCase{"value only on the continuation", Lines({"Subject:", " Hello"}), "Subject",
                  "Hello"},
        FieldCase{"folded subject ends at the next field",
                  Lines({"Subject: a", " b", "To: c", " d"}), "Subject", "a b"},
        FieldCase{"body is not header", Lines({"From: a", "", "Subject: body"}), "Subject", ""},
        FieldCase{"colon in the value", Lines({"Subject: Re: news"}), "Subject", "Re: news"}));

// Of the seven lines three are fields. A line that starts with a blank is a continuation even if
// it has a colon, a line without a colon is skipped, and the empty line ends the header, so "To:
// body" is not reached.
TEST(HeaderFieldList, IndexesFieldLinesOfTheHeaderOnly) {
    plat::LineList lines{
        "Received: x", " continued: y", "No colon here", "Subject : s", "From: a", "", "To: body"};
    TclHeaderFieldList index;
    GetHeaderFieldList(0, lines, index);
    // The size is asserted, because the checks below read entries 0 to 2.
    ASSERT_EQ(index.size(), 3u);
    // Names are stored in lower case, and a blank before the colon is dropped.
    EXPECT_EQ(index[0].Name, "received");
    EXPECT_EQ(index[1].Name, "subject");
    EXPECT_EQ(index[1].LineIndex, 3);
    EXPECT_EQ(index[2].Name, "from");

    TclHeaderFieldList fromLine4;
    GetHeaderFieldList(4, lines, fromLine4);
    ASSERT_EQ(fromLine4.size(), 1u);
    // The number counts from the start of the list, not from the line where indexing began.
    EXPECT_EQ(fromLine4[0].LineIndex, 4);
}

// ---- Parameters ----

struct ItemCase {
    std::string value;
    std::string expected;
};

TEST(HeaderFieldItems, MainValueAndQuotedItems) {
    EXPECT_EQ(GetHeaderFieldMainValue("text/plain"), "text/plain");
    // The value is cut at the ";" but not trimmed, so the blank before it stays for the caller to
    // deal with.
    EXPECT_EQ(GetHeaderFieldMainValue("text/plain ; charset=x"), "text/plain ");
    // A ";" in first place leaves no main value, and the text comes back unchanged.
    EXPECT_EQ(GetHeaderFieldMainValue("; charset=x"), "; charset=x");
    EXPECT_EQ(GetHeaderFieldMainValue(""), "");

    // The opening text is found in any case, and the item runs up to the closing text with its own
    // case kept. If either is absent, as in the next two checks, the result is empty.
    EXPECT_EQ(GetHeaderFieldValueItem("text/plain; CHARSET=\"Koi8-R\"", "charset=\"", "\""),
              "Koi8-R");
    EXPECT_EQ(GetHeaderFieldValueItem("text/plain; charset=\"koi8-r", "charset=\"", "\""), "");
    EXPECT_EQ(GetHeaderFieldValueItem("text/plain; charset=koi8-r", "charset=\"", "\""), "");
}

// Walks the value from parameter to parameter instead of searching for the name, so a longer name
// or a quoted text that contains it does not match.
TEST(HeaderFieldParameter, QuotedOrTokenWholeNamesOnly) {
    // In name="x;charset=bad" the ";" and the name stand inside quotes and are passed over. Within
    // quotes a backslash makes the next character plain, so "k\\8" in the header gives k\8. A
    // quote that is not closed gives nothing. "charset=utf-8" alone is a main value, not a
    // parameter.
    const ItemCase cases[] = {
        {"text/plain; charset=utf-8", "utf-8"},
        {"text/plain; charset=\"utf-8\"", "utf-8"},
        {"text/plain; CharSet=UTF-8; format=flowed", "UTF-8"},
        {"text/plain;charset=utf-8 (comment)", "utf-8"},
        {"text/plain; charset = \"utf-8\"", "utf-8"},
        {"text/plain; x-charset=bad; charset=good", "good"},
        {"text/plain; name=\"x;charset=bad\"; charset=good", "good"},
        {"text/plain; name=\"a \\\"b\\\"\"; charset=\"k\\\\8\"", "k\\8"},
        {"text/plain; charset=\"utf-8", ""},
        {"text/plain; charset=", ""},
        {"text/plain; charset", ""},
        {"text/plain", ""},
        {"charset=utf-8", ""},
        {"", ""},
    };
    for (const ItemCase& c : cases) {
        EXPECT_EQ(GetHeaderFieldParameter(c.value, "charset"), c.expected) << c.value;
    }
    // Quotes let a boundary hold ";" and blanks. Without quotes, as in the next check, the later
    // "=" signs still belong to the value.
    EXPECT_EQ(GetHeaderFieldParameter("multipart/mixed; boundary=\"=_a;b c\"", "boundary"),
              "=_a;b c");
    EXPECT_EQ(GetHeaderFieldParameter("multipart/mixed; boundary=----=_Part_1", "BOUNDARY"),
              "----=_Part_1");
}

// A star after the name marks an extended value: charset, language and percent-escaped text,
// parted by apostrophes. A number after the star marks a section of a longer value.
TEST(HeaderFieldParameter, Rfc2231ExtendedValuesAndSections) {
    struct Rfc2231Case {
        const char* what;
        std::string value;
        std::string name;
        std::string expected;
    };
    // Sections are joined by number, not by place: 0 gives "caf" and the charset, 1 the escaped
    // letter and blank, 2 the rest as plain text. Joining stops at the first missing number, so 0
    // and 2 give only "a"; without 0 the sections do not count at all. In ISO-8859-2 the byte A1
    // is U+0104, thus C4 84 in UTF-8.
    const Rfc2231Case cases[] = {
        {"charset and language", "attachment; filename*=UTF-8'de'%C3%9Cbersicht.pdf", "filename",
         "\xC3\x9C"
         "bersicht.pdf"},
        {"no language, table charset", "attachment; filename*=iso-8859-2''%A1.txt", "filename",
         "\xC4\x84.txt"},
        {"wins over the plain fallback",
         "attachment; filename=\"fallback.pdf\"; filename*=utf-8''caf%C3%A9.pdf", "filename",
         "caf\xC3\xA9.pdf"},
        {"sections in any order, plain and encoded",
         "application/pdf; name*1*=%C3%A9%20; name*2=\"n\xC2\xB0 2.pdf\"; name*0*=utf-8''caf",
         "name", "caf\xC3\xA9 n\xC2\xB0 2.pdf"},
        {"plain sections only", "application/x; name*0=\"long \"; name*1=name", "name",
         "long name"},
        {"sections stop at a gap", "application/x; name*0=a; name*2=c", "name", "a"},
        {"without section 0 the plain value stands", "application/x; name=p; name*1=b", "name",
         "p"},
        {"boundary", "multipart/mixed; boundary*=us-ascii'en'%3D_Part%2F1", "boundary", "=_Part/1"},
        {"quoted extended value, bad escape kept", "text/plain; charset*=\"''utf-8%2\"", "charset",
         "utf-8%2"},
        {"no apostrophes: text in no charset", "attachment; filename*=a%20b", "filename", "a b"},
        {"another name's sections do not count", "attachment; xfilename*=utf-8''x", "filename", ""},
    };
    for (const Rfc2231Case& c : cases) {
        EXPECT_EQ(GetHeaderFieldParameter(c.value, c.name), c.expected) << c.what;
    }
}

// Compares the two ways a file name reaches this function: already turned into UTF-8 by its own
// charset, or as plain text that still has to be decoded.
TEST(HeaderFieldParameter, TextDecodesPlainValuesButNotExtendedOnesAgain) {
    // Decoding this again as ISO-8859-1 would read the two bytes of the letter as two characters.
    EXPECT_EQ(GetHeaderFieldParameterText("attachment; filename*=utf-8''caf%C3%A9", "filename",
                                          "iso-8859-1"),
              "caf\xC3\xA9");
    EXPECT_EQ(GetHeaderFieldParameterText("attachment; filename=\"=?utf-8?Q?caf=C3=A9?=\"",
                                          "filename", "iso-8859-1"),
              "caf\xC3\xA9");
    // A bare byte above ASCII is read in the charset passed as the last argument.
    EXPECT_EQ(GetHeaderFieldParameterText("attachment; filename=caf\xE9", "filename", "iso-8859-1"),
              "caf\xC3\xA9");
}

// ---- Writing fields and text ----

TEST(AddHeader, FieldsListsArraysAndText) {
    plat::LineList lines;
    // An empty value adds no line at all, so only the second call shows in the result.
    AddHeaderField(lines, "Subject", "");
    AddHeaderField(lines, "Subject", "Hi");
    // Each item gets a line of its own, the later ones indented by a tab so that they read as
    // continuations. The delimiter follows each item but the last.
    AddHeaderListField(lines, plat::LineList{"a", "b", "c"}, "To", ",");
    // An empty list writes nothing, not even the field's name.
    AddHeaderListField(lines, plat::LineList{}, "Cc", ",");
    const std::string one[] = {"x"};
    AddHeaderArrayField(lines, one, "Bcc", ",");
    // The whole list is compared, so a stray line from one of the empty values would show here.
    EXPECT_EQ(lines, (plat::LineList{"Subject: Hi", "To: a,", "\tb,", "\tc", "Bcc: x"}));
}

TEST(AddHeader, TextSplitsAtEveryLineEndAndStopsAtNul) {
    struct TextCase {
        std::string text;
        plat::LineList expected;
    };
    // CR LF, LF and CR each end one line. An end at the close of the text adds no empty line after
    // it, but "\n" alone gives one empty line. The text with the NUL is built with its length of
    // 7, since it would otherwise end at the NUL before the function saw it.
    const TextCase cases[] = {
        {"a\r\nb\nc\rd", {"old", "a", "b", "c", "d"}},
        {"a\r\n", {"old", "a"}},
        {"a\r\n\r\nb", {"old", "a", "", "b"}},
        {"\n", {"old", ""}},
        {std::string("a\nb\0c\nd", 7), {"old", "a", "b"}},
        {"", {"old"}},
    };
    for (const TextCase& c : cases) {
        // The list starts with a line of its own, which shows that the text is added and does not
        // replace what is there.
        plat::LineList lines{"old"};
        int changes = 0;
        // Counts the notices to listeners. Adding many lines may send one at most, and a text
        // without lines may send none.
        lines.OnChange = [&] { ++changes; };
        AddTextStr(lines, c.text);
        EXPECT_EQ(lines, c.expected) << c.text;
        EXPECT_LE(changes, 1) << c.text;
    }
}

// ---- Encoded words ----

struct DecodeCase {
    const char* what;
    std::string value;
    // The charset for a value in which no encoded word decodes. The words name their own.
    std::string charSet;
    std::string expected;
};

// Names the case in test listings.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.what;
}

// Gives each encoded-word case its own entry in the test listing.
class DecodeFieldTable : public ::testing::TestWithParam<DecodeCase> {};

// The result is compared as UTF-8 bytes, whatever charset went in.
TEST_P(DecodeFieldTable, Decodes) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(DecodeField(c.value, c.charSet), c.expected) << c.what;
}

// Once a word decodes, the text around it is taken as UTF-8 and bad bytes become U+FFFD; the
// passed charset serves only when no word does. So C1 turns into a Cyrillic letter beside the
// unreadable X word. Neighbouring words with the same charset and encoding are joined as bytes
// first: "ww==" gives C3 and "qQ==" gives A9, one letter together. Across encodings each half is
// bad by itself. Blanks between two words are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFieldTable,
    ::testing::Values(
        DecodeCase{"no words, koi8-r", "\xF0\xD2\xC9 1", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8 1"},
        DecodeCase{"no words, unlisted charset", "\xF0\xD2", "x-unknown",
                   "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"no words, no charset", "\xF0\xD2", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"no words, ASCII text, UTF-16 charset", "Tue, 03 Feb 2004 09:15:00 +0100",
                   "utf-16", "Tue, 03 Feb 2004 09:15:00 +0100"},
        DecodeCase{"text, base64 word, text", "\xC1 =?koi8-r?B?8NLJ?= \xC1", "utf-8",
                   "\xEF\xBF\xBD \xD0\x9F\xD1\x80\xD0\xB8 \xEF\xBF\xBD"},
        DecodeCase{"plain parts stay untranslated", "\xC3\xA9 =?utf-8?B?w6k=?= \xC1", "koi8-r",
                   "\xC3\xA9 \xC3\xA9 \xEF\xBF\xBD"},
        DecodeCase{"X word alone", "\xC1 =?utf-8?X?abc?=", "koi8-r", "\xD0\xB0 =?utf-8?X?abc?="},
        DecodeCase{"X word beside a good one", "=?utf-8?X?abc?= =?utf-8?Q?ok?=", "",
                   "=?utf-8?X?abc?= ok"},
        DecodeCase{"incomplete =? alone", "abc =?utf-8?Q", "koi8-r", "abc =?utf-8?Q"},
        DecodeCase{"incomplete =? after a word", "=?utf-8?Q?caf=C3=A9?= =?x", "",
                   "caf\xC3\xA9 =?x"},
        DecodeCase{"encoding of two letters", "=?utf-8?QQ?x?= y", "", "=?utf-8?QQ?x?= y"},
        DecodeCase{"bad base64 stays", "=?utf-8?B?@@@?=", "", "=?utf-8?B?@@@?="},
        DecodeCase{"base64 with padding inside stays", "=?utf-8?B?YW=Jj?= x", "",
                   "=?utf-8?B?YW=Jj?= x"},
        DecodeCase{"base64 one character past a group stays", "=?utf-8?B?YWJjZ?=", "",
                   "=?utf-8?B?YWJjZ?="},
        DecodeCase{"base64 without its padding", "=?utf-8?B?w6k?=", "", "\xC3\xA9"},
        DecodeCase{"a character split over two words", "=?utf-8?B?ww==?= =?UTF-8?b?qQ==?=", "",
                   "\xC3\xA9"},
        DecodeCase{"a character split over Q words, then a word of its own",
                   "=?utf-8?Q?caf=C3?=\t=?utf-8?Q?=A9?= =?iso-8859-1?Q?=E9?=", "",
                   "caf\xC3\xA9\xC3\xA9"},
        DecodeCase{"no join across encodings", "=?utf-8?Q?=C3?= =?utf-8?B?qQ==?=", "",
                   "\xEF\xBF\xBD\xEF\xBF\xBD"},
        DecodeCase{"a broken escape in a Q word stands as written",
                   "=?utf-8?Q?=ZZ?= =?utf-8?Q?a?=", "", "=ZZa"},
        DecodeCase{"UTF-8 Q word", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=", "",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e aus K\xC3\xB6ln"},
        DecodeCase{"ISO-8859-1 word, lower-case letter", "Re: =?iso-8859-1?q?caf=E9?=", "",
                   "Re: caf\xC3\xA9"},
        DecodeCase{"underscore and escaped underscore", "=?utf-8?Q?a_b=5Fc?=", "", "a b_c"},
        DecodeCase{"blank between words dropped", "=?utf-8?B?SGVsbG8g?= =?utf-8?B?d29ybGQ=?=", "",
                   "Hello world"},
        DecodeCase{"tabs and blanks between words dropped", "=?utf-8?Q?a?= \t =?utf-8?Q?b?=", "",
                   "ab"},
        DecodeCase{"blank after a word kept", "=?utf-8?Q?a?= b =?utf-8?Q?c?=", "", "a b c"},
        DecodeCase{"adjacent words", "=?utf-8?Q?a?==?utf-8?Q?b?=", "", "ab"},
        DecodeCase{"language suffix", "=?utf-8*en?Q?hi?=", "", "hi"},
        DecodeCase{"empty value", "", "koi8-r", ""}));

// Mail programs write charset names that a converter may not know by that spelling, so these
// subjects need the names mapped first.
TEST(DecodeField, SubjectsInCharsetsKnownByOtherNames) {
    // In the UTF-7 row "+APwA3w-" holds the 16-bit codes 00FC and 00DF in Base64, the two special
    // letters of the word; the "e" after the "-" is plain again.
    const std::pair<const char*, const char*> cases[] = {
        {"=?ks_c_5601-1987?B?vsiz5w==?=", "\xEC\x95\x88\xEB\x85\x95"},
        {"=?x-gbk?B?1tDOxA==?=", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"=?iso-8859-8-i?B?+ezl7Q==?=", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        {"=?x-sjis?B?k/qWew==?=", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"=?shift-jis?Q?=93=FA=96=7B?=", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"=?unicode-1-1-utf-7?Q?Gr+APwA3w-e?=", "Gr\xC3\xBC\xC3\x9F"
                                                "e"},
        {"=?windows-874?B?5LfC?=", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2"},
        {"Re: =?x-mac-roman?Q?caf=8E?=", "Re: caf\xC3\xA9"},
        // A byte that is no character there.
        {"=?x-sjis?Q?=93=FA=FF?=", "\xE6\x97\xA5\xEF\xBF\xBD"},
    };
    // The passed charset differs from those of the words, so a word read by it would give another
    // text.
    for (const auto& [value, subject] : cases) {
        EXPECT_EQ(DecodeField(value, "iso-8859-1"), subject) << value;
    }
}

// Runs the whole path from header lines through index and unfolding to decoding.
TEST(DecodeField, WordsSplitOverFoldedLinesReadAsOneText) {
    plat::LineList header{
        "Subject: =?utf-8?B?VHLDpHVtZSB2b24g?=", " =?utf-8?B?S8O2bG4=?=", "From: a"};
    // The blank in front of the city comes from inside the first word, whose text ends with one.
    // The blank left by the fold stands between two words and is dropped.
    EXPECT_EQ(DecodeField(ValueOf(header, "subject"), "iso-8859-1"),
              "Tr\xC3\xA4ume von K\xC3\xB6ln");
    plat::LineList plain{"Subject: Meeting notes for the", "  quarterly review"};
    // Between plain words the fold counts: the line break and both blanks become one blank.
    EXPECT_EQ(DecodeField(ValueOf(plain, "subject"), "iso-8859-1"),
              "Meeting notes for the quarterly review");
}

// Adds whole pieces until the text has at least the wanted bytes, so the last piece is not cut and
// the text may run over. The piece must not be empty, or the loop would not end. With a two-byte
// letter, 120 bytes make 60 letters.
std::string Repeat(const std::string& piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
        text += piece;
    }
    return text;
}

// Words that fail one after another while a far "?=" would close each of them: none may be read
// again up to that end. Far below a second each; a blow-up takes minutes.
TEST(DecodeField, ManyUnclosedWordsTakeLinearTime) {
    // 600000 bytes of this 8-byte piece make 75000 openings, none of which closes.
    const std::string qWords = Repeat("=?a?Q?b ", 600'000);
    // An empty second text means that the value must come back as it went in. In the last row the
    // first "=?a?Q?", 6 characters, opens a word that ends at the far "?=", so the result is the
    // rest without those 6 characters and without the "?=".
    const std::pair<std::string, std::string> cases[] = {
        {Repeat("=?utf-8?B?@ ", 600'000) + "?=", ""},       // base64 that fails at once
        {Repeat("=?x?X?", 600'000) + "?=", ""},             // no such encoding
        {Repeat("=?utf-8?B?", 600'000) + "@?=", ""},        // base64 holding the next word's "?"
        {qWords + "x?= tail", qWords.substr(6) + "x tail"}, // one Q word up to the far end
    };
    for (const auto& [value, decoded] : cases) {
        // The steady clock does not jump when the system's time is set.
        auto start = std::chrono::steady_clock::now();
        std::string result = DecodeField(value, "utf-8");
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
        // The bound is generous, so a slow machine passes while quadratic work still fails.
        EXPECT_LT(seconds.count(), 5.0) << value.substr(0, 12);
        // Words that fail stay as received.
        EXPECT_TRUE(result == (decoded.empty() ? value : decoded)) << value.substr(0, 12);
    }
}

// Checks both which encoding is chosen and that the reader gets the same text back, also when the
// value is folded.
TEST(EncodeField, RoundTripsWithBothLetters) {
    // The letter is the encoding expected when the caller leaves the choice open with cmNone. Here
    // mostly ASCII text gives Q; mostly Cyrillic or umlaut text and text with a tab give B.
    struct RoundTrip {
        std::string text;
        std::string charSet;
        char letter;
    };
    const RoundTrip cases[] = {
        {"Gr\xC3\xBC\xC3\x9F"
         "e aus K\xC3\xB6ln = ? _ ok",
         "utf-8", 'Q'},
        {"caf\xC3\xA9 a_b?c=d e", "iso-8859-1", 'Q'},
        {"\xC3\x84\xC3\x96\xC3\x9C", "utf-8", 'B'},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 _?= x", "koi8-r", 'B'},
        {"tab\there?", "utf-8", 'B'},
        {Repeat("\xD0\x96", 120), "utf-8", 'B'},
    };
    for (const RoundTrip& c : cases) {
        std::string encoded = EncodeField(c.text, c.charSet, cmNone);
        std::string prefix = "=?" + c.charSet + "?" + c.letter + "?";
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the value begins with the prefix.
        EXPECT_EQ(encoded.rfind(prefix, 0), 0u) << encoded;
        // The Q texts are short enough for one word. A second word would bring in the blank of the
        // fold and more "?" signs, and the search would find those.
        if (c.letter == 'Q') {
            // Between "?Q?" and "?=" no blank, "?" or "_" may stand as itself.
            std::string text = encoded.substr(prefix.size(), encoded.size() - prefix.size() - 2);
            EXPECT_EQ(text.find_first_of(" ?"), std::string::npos) << encoded;
        }
        // A folded field: the words of a long value read as one text again.
        plat::LineList header;
        // Splits the folded value into header lines at its line breaks, just as a message would
        // carry it.
        AddTextStr(header, "Subject: " + encoded);
        EXPECT_EQ(DecodeField(ValueOf(header, "subject"), ""), c.text) << encoded;
    }
}

// A long value has to become several words, each on its own line and each readable without the
// others.
TEST(EncodeField, LongValuesFoldIntoWordsOfAtMost75Characters) {
    // Mixes letters of one, two and three bytes. Eight copies of these 12 bytes put the possible
    // cuts at many places, also inside a letter, where no word may end.
    const std::string name = "Gr\xC3\xBC\xC3\x9F"
                             "e \xE2\x82\xAC ";
    const std::string latin = "r\xC3\xA9sum\xC3\xA9 ";
    struct Case {
        std::string text;
        std::string charSet;
    };
    const Case cases[] = {
        {Repeat("\xD0\x96", 120), "utf-8"},                               // B
        {name + name + name + name + name + name + name + name, "utf-8"}, // Q, whole characters
        {latin + latin + latin + latin + latin + latin + latin + latin + latin, "iso-8859-1"},
        {std::string(200, 'x'), "us-ascii"}, // a line too long to stand as it is
    };
    for (const Case& c : cases) {
        const std::string encoded = EncodeField(c.text, c.charSet, cmNone);
        plat::LineList lines;
        AddTextStr(lines, encoded);
        // Makes sure that the value was folded at all, as the checks in the loop would mean little
        // with one line.
        ASSERT_GT(lines.Count(), 1) << encoded;
        for (int i = 0; i < lines.Count(); ++i) {
            std::string word(lines[i]);
            // The blank at the start marks the continuation and is not part of the word, so it is
            // removed before the length is measured.
            if (i > 0) {
                ASSERT_EQ(word[0], ' ') << encoded;
                word.erase(0, 1);
            }
            EXPECT_LE(word.size(), 75u) << word;
            // A word carries its own charset, so each line has to repeat the prefix.
            EXPECT_EQ(word.rfind("=?" + c.charSet + "?", 0), 0u) << word;
            // A blank here would mean a second word on the line or a blank left unescaped.
            EXPECT_EQ(word.find(' '), std::string::npos) << word;
            // Every word decodes alone: it holds whole characters and whole groups.
            EXPECT_EQ(DecodeField(word, "").find("=?"), std::string::npos) << word;
        }
        plat::LineList header;
        // Puts the same folded value between the quotes of a parameter. Unfolding, taking off the
        // quotes and decoding must still give the text, line breaks included.
        AddTextStr(header, "Content-Type: text/plain; name=\"" + encoded + "\"");
        EXPECT_EQ(DecodeField(GetHeaderFieldParameter(ValueOf(header, "content-type"), "name"),
                              "iso-8859-1"),
                  c.text)
            << encoded;
    }
}

TEST(EncodeField, PlainEmptyAndUUEncodeValues) {
    EXPECT_EQ(EncodeField("", "utf-8", cmNone), "");
    // Plain ASCII short enough for a line needs no encoded word and stays readable.
    EXPECT_EQ(EncodeField("plain words", "utf-8", cmNone), "plain words");
    // Without a charset there is no name to write into a word, so the text stays as it is.
    EXPECT_EQ(EncodeField("caf\xC3\xA9", "", cmNone), "caf\xC3\xA9");
    // With cmUUEncode the text is converted to the charset but not wrapped: the two UTF-8 bytes of
    // the letter become the one byte E9.
    EXPECT_EQ(EncodeField("caf\xC3\xA9", "iso-8859-1", cmUUEncode), "caf\xE9");
}

// Only the first letter counts, in either case, so "Bx" still means Base64. Other letters and an
// empty text give cmNone.
TEST(EncodingLetter, NamesTheMethod) {
    EXPECT_EQ(EncodingLetterToMethod("B"), cmMIMEBase64);
    EXPECT_EQ(EncodingLetterToMethod("b"), cmMIMEBase64);
    EXPECT_EQ(EncodingLetterToMethod("q"), cmMIMEQuotedPrintable);
    EXPECT_EQ(EncodingLetterToMethod("Bx"), cmMIMEBase64);
    EXPECT_EQ(EncodingLetterToMethod("X"), cmNone);
    EXPECT_EQ(EncodingLetterToMethod(""), cmNone);
}

// ---- Addresses ----

struct AddressCase {
    std::string text;
    // Whether SplitAddress found an address in brackets or parentheses. Name and address are
    // filled in either case.
    bool splits;
    std::string name;
    std::string address;
    // What DecodeAddress makes of the same text: encoded words read, and the name quoted again
    // where it needs quotes.
    std::string decoded;
};

TEST(Addresses, SplitAndDecode) {
    // A bare address comes back as both name and address. An unclosed "<" gives false, with the
    // name in front of it but the whole text as the address. Encoded names are split first and
    // decoded afterwards, so the comma hidden in "=2C" cannot part the text; once decoded, it
    // makes the name need quotes. A route such as "@a.example,@b.example:" is dropped.
    const AddressCase cases[] = {
        {"jdoe@example.com", false, "jdoe@example.com", "jdoe@example.com", "jdoe@example.com"},
        {"<jdoe@example.com>", true, "", "jdoe@example.com", "jdoe@example.com"},
        {" John Doe  < jdoe@example.com > ", true, "John Doe", "jdoe@example.com",
         "\"John Doe\" <jdoe@example.com>"},
        {"\"Doe, John\" <jdoe@example.com>", true, "Doe, John", "jdoe@example.com",
         "\"Doe, John\" <jdoe@example.com>"},
        {"'Ann' <ann@example.com>", true, "Ann", "ann@example.com", "Ann <ann@example.com>"},
        {"John Doe (jdoe@example.com)", true, "John Doe", "jdoe@example.com",
         "\"John Doe\" <jdoe@example.com>"},
        {"harley@example.org (Robert Harley)", true, "Robert Harley", "harley@example.org",
         "\"Robert Harley\" <harley@example.org>"},
        {"root (Cron Daemon (daily))", true, "Cron Daemon (daily)", "root",
         "\"Cron Daemon \\(daily\\)\" <root>"},
        {"\"Doe <Work>\" <jdoe@example.com>", true, "Doe <Work>", "jdoe@example.com",
         "\"Doe <Work>\" <jdoe@example.com>"},
        {"<@a.example,@b.example:user@c.example>", true, "", "user@c.example", "user@c.example"},
        {"\"Ann <ann@example.com>", true, "Ann", "ann@example.com", "Ann <ann@example.com>"},
        {"Ann <ann@example.com", false, "Ann", "Ann <ann@example.com", "Ann <ann@example.com"},
        {"=?utf-8?Q?J=C3=B6rg?= <j@example.com>", true, "=?utf-8?Q?J=C3=B6rg?=", "j@example.com",
         "J\xC3\xB6rg <j@example.com>"},
        {"=?utf-8?Q?M=C3=BCller=2C_Hans?= <h@example.com>", true, "=?utf-8?Q?M=C3=BCller=2C_Hans?=",
         "h@example.com", "\"M\xC3\xBCller, Hans\" <h@example.com>"},
    };
    for (const AddressCase& c : cases) {
        std::string name;
        std::string address;
        // Has to run before the next two checks, as it fills both strings.
        EXPECT_EQ(SplitAddress(c.text, name, address), c.splits) << c.text;
        EXPECT_EQ(name, c.name) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(DecodeAddress(c.text, "iso-8859-1"), c.decoded) << c.text;
    }
}

// Covers the writing side: when a name gets quotes, which characters get a backslash, and how both
// are taken off again.
TEST(Addresses, QuotingAndFormatting) {
    // Parentheses would start a comment, so they are escaped as well as put in quotes.
    EXPECT_EQ(FormatAddress("Doe (Work)", "jdoe"), "\"Doe \\(Work\\)\" <jdoe>");
    EXPECT_EQ(FormatAddress("", "jdoe"), "jdoe");
    // A name that only repeats the address is left out, as is an empty one.
    EXPECT_EQ(FormatAddress("jdoe", "jdoe"), "jdoe");
    EXPECT_EQ(FormatAddress("Ann", "ann@x"), "Ann <ann@x>");
    EXPECT_EQ(QuoteDisplayName("say \"hi\""), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(QuoteDisplayName("a\\b"), "\"a\\\\b\"");
    // Quotes already in the name are taken as part of it and escaped, so a caller must pass the
    // name without its outer quotes.
    EXPECT_EQ(QuoteDisplayName("\"already quoted\""), "\"\\\"already quoted\\\"\"");
    // A bare quote becomes a blank, while a backslash goes and leaves the character after it.
    // Hence the two blanks after "Doe": one for the quote and one that was there.
    EXPECT_EQ(UnquoteText("\"Doe\" \\\"J\\\\\\x"), " Doe  \"J\\x");
    // A backslash with nothing after it is dropped.
    EXPECT_EQ(UnquoteText("trailing\\"), "trailing");
}

// Positions count from 1, so 0 is free to mean "not found".
TEST(Addresses, PositionsAndCounts) {
    EXPECT_EQ(PosFrom("b", "abcb", 1), 2);
    EXPECT_EQ(PosFrom("b", "abcb", 3), 4);
    // "cb" starts at 3, and a search from 4 must not find it. A start of 0 or past the end, as in
    // the next checks, gives 0 too and no error.
    EXPECT_EQ(PosFrom("cb", "abcb", 4), 0);
    EXPECT_EQ(PosFrom("b", "abcb", 5), 0);
    EXPECT_EQ(PosFrom("b", "abcb", 0), 0);
    EXPECT_EQ(PosFrom("x", "abcb", 1), 0);
    // The two parentheses, the quote and the backslash count, each once for each time it occurs.
    EXPECT_EQ(CountCharsInSet("a(b)\"c\\", "\"()\\"), 4);
    EXPECT_EQ(CountCharsInSet("abc", "\"()\\"), 0);
}

// ---- Dates ----

// Dates are read in a fixed zone with daylight saving, whatever the machine's zone is.
class MailDate : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so all its tests share one zone.
    static void SetUpTestSuite() {
        zone = std::make_unique<testsupport::ScopedTimeZone>("Europe/Berlin");
    }
    // Lets go of the zone after the last test, so that it does not reach the suites that follow.
    static void TearDownTestSuite() { zone.reset(); }
    static std::string Text(plat::DateTime value) { return testsupport::DateText(value); }
    // Static because the two suite hooks are static and have no object to keep it in.
    static inline std::unique_ptr<testsupport::ScopedTimeZone> zone;
};

// The instant (UTC) of a local value, through the C library's own conversion.
std::string Instant(plat::DateTime local) {
    int y, m, d, h, mi, s, ms;
    plat::DecodeDate(local, y, m, d);
    plat::DecodeTime(local, h, mi, s, ms);
    std::tm fields{};
    // The C structure counts years from 1900 and months from 0.
    fields.tm_year = y - 1900;
    fields.tm_mon = m - 1;
    fields.tm_mday = d;
    fields.tm_hour = h;
    fields.tm_min = mi;
    fields.tm_sec = s;
    // -1 lets the library decide whether summer time holds on that day. A 0 would put summer dates
    // an hour off.
    fields.tm_isdst = -1;
    // The value is widened to 64 bits before it is turned into milliseconds, so the product cannot
    // overflow a narrower type.
    return testsupport::DateText(plat::UnixMsToDateTime(std::int64_t{std::mktime(&fields)} * 1000));
}

TEST_F(MailDate, ReadsTheInstantOfEveryForm) {
    // The second text is the moment in UTC, which does not depend on the zone of the test.
    // "06:09:22 PM EDT" is 18:09:22, and four hours more give 22:09:22. Years of two digits up to
    // 49 fall after 2000 and from 50 on before it; with three digits 1900 is added, so 104 is
    // 2004.
    struct DateCase {
        std::string text;
        std::string utc;
    };
    // Winter dates are read at UTC+1 here, summer dates at UTC+2.
    const DateCase cases[] = {
        {"Tue, 03 Feb 2004 09:15:00 +0100", "2004-02-03 08:15:00"},
        {"03 Feb 2004 09:15:00 +0100", "2004-02-03 08:15:00"},
        {"  Tue, 3 feb 2004 09:15:00 +0100  ", "2004-02-03 08:15:00"},
        {"Tue,13 Feb 2004 09:15:00 +0100", "2004-02-13 08:15:00"}, // no blank after the comma
        {"Mon, 14 Jun 2004 12:00:00 +0000", "2004-06-14 12:00:00"},
        {"29 Feb 2004 12:00:00 +0000", "2004-02-29 12:00:00"},
        {"3 Feb 2004 23:59:60 +0000", "2004-02-04 00:00:00"}, // a leap second
        {"3 Feb 2004 08:15 +0000", "2004-02-03 08:15:00"},
        {"3 Feb 2004 08:15:00", "2004-02-03 08:15:00"}, // ends with its time: UTC
        {"3 Feb 2004", "2004-02-03 00:00:00"},          // ends with its year: 00:00 UTC
        // A numeric zone followed by a comment, also on a folded line, also with a comma or
        // parentheses inside.
        {"Tue, 3 Feb 2004 09:15:00 +0100 (CET)", "2004-02-03 08:15:00"},
        {"Wed, 16 Jun 2004 13:00:00 -0400 (EDT)", "2004-06-16 17:00:00"},
        {"Tue, 3 Feb 2004 01:15:00 -0800\r\n (PST)", "2004-02-03 09:15:00"},
        {"3 Feb 2004 09:15:00 +0100 (Central Europe, (Berlin))", "2004-02-03 08:15:00"},
        {"3 Feb 2004 (a comment, with a comma) 09:15:00 +0100", "2004-02-03 08:15:00"},
        // Zone names.
        {"3 Feb 2004 08:15:00 GMT", "2004-02-03 08:15:00"},
        {"3 Feb 2004 08:15:00 UT", "2004-02-03 08:15:00"},
        {"3 Feb 2004 03:15:00 EST", "2004-02-03 08:15:00"},
        {"Mon, 14 Jun 2004 05:00:00 PDT", "2004-06-14 12:00:00"},
        {"Mon, 14 Jun 2004 12:00:00 Z", "2004-06-14 12:00:00"},
        {"3 Feb 2004 08:15:00 M", "2004-02-03 08:15:00"}, // a military letter
        {"3 Feb 2004 08:15:00 XYZ", "2004-02-03 08:15:00"},
        {"3 Feb 2004 08:15:00 -0000", "2004-02-03 08:15:00"},
        {"3 Feb 2004 03:15:00 -0500", "2004-02-03 08:15:00"},
        // Years of two and three digits.
        {"22 Dec 26 10:00:00 +0000", "2026-12-22 10:00:00"},
        {"3 Feb 04 09:15:00 +0100", "2004-02-03 08:15:00"},
        {"3 Feb 49 08:15:00 +0000", "2049-02-03 08:15:00"},
        {"3 Feb 50 08:15:00 +0000", "1950-02-03 08:15:00"},
        {"3 Feb 98 08:15:00 +0000", "1998-02-03 08:15:00"},
        {"14 Jun 104 12:00:00 +0000", "2004-06-14 12:00:00"},
        // Folding white space between every token, around the comma and the colons.
        {"Tue,  3\tFeb  2004 \t 09:15:00\t\t+0100", "2004-02-03 08:15:00"},
        {"Mon , 14 Jun\r\n 2004 12 : 00 : 00 +0200", "2004-06-14 10:00:00"},
        // Full month names, with and without a day name.
        {"3 February 2004 09:15:00 +0100", "2004-02-03 08:15:00"},
        {"Mon, 14 june 2004 12:00:00 +0000", "2004-06-14 12:00:00"},
        // Forms outside RFC 5322 that mailers write: asctime with and without a zone (without
        // one it is local time), a 12-hour clock, the month before the day, offsets written
        // with a colon or after GMT, and UTC.
        {"Thu Dec  4 16:00:00 2008 -0800", "2008-12-05 00:00:00"},
        {"Wed Feb  1 19:06:09 2006", "2006-02-01 18:06:09"},
        {"Thu Dec  4 16:00:00 PST 2008", "2008-12-05 00:00:00"},
        {"Wed 29 May 2019 06:09:22 PM EDT", "2019-05-29 22:09:22"},
        {"Sat, 1 Jan 2005 12:30:00 am +0000", "2005-01-01 00:30:00"},
        {"Fri, Nov 01 02 01:50:58", "2002-11-01 01:50:58"},
        {"Tue, 3 Feb 2004 09:15:00 +01:00", "2004-02-03 08:15:00"},
        {"Tue, 3 Feb 2004 09:15:00 GMT+0100", "2004-02-03 08:15:00"},
        {"Tue, 3 Feb 2004 08:15:00 UTC", "2004-02-03 08:15:00"},
    };
    // The parser returns local time, and Instant turns it back into UTC for the comparison. The
    // name of the day is not held against the date: 13 Feb 2004 was a Friday, and the row with
    // "Tue," still passes.
    for (const DateCase& c : cases) {
        EXPECT_EQ(Instant(ParseMailDate(c.text)), c.utc) << c.text;
    }
}

// The offset added is the one in force on the date read, not the one of the day the test runs.
TEST_F(MailDate, ReadsLocalTimeWithTheOffsetOfThatDay) {
    // The zone in the text equals the local one in winter, so the time comes out as written. The
    // June time in the next line gains two hours.
    EXPECT_EQ(Text(ParseMailDate("Tue, 03 Feb 2004 09:15:00 +0100")), "2004-02-03 09:15:00");
    EXPECT_EQ(Text(ParseMailDate("Mon, 14 Jun 2004 12:00:00 +0000")), "2004-06-14 14:00:00");
    // The hour that the end of summer time repeats.
    EXPECT_EQ(Text(ParseMailDate("Sun, 31 Oct 2004 00:30:00 +0000")), "2004-10-31 02:30:00");
    // An hour later than the line above, but the same local time. Within this hour a local value
    // no longer tells which moment was meant.
    EXPECT_EQ(Text(ParseMailDate("Sun, 31 Oct 2004 01:30:00 +0000")), "2004-10-31 02:30:00");
    // Without a zone the asctime form is local time as written, in summer too.
    EXPECT_EQ(Text(ParseMailDate("Wed Jun  1 19:06:09 2005")), "2005-06-01 19:06:09");
}

// Separates two kinds of failure: a text that lacks a part or a known month gives 0.0, while one
// with its parts in place but a bad number raises.
TEST_F(MailDate, IncompleteDatesGiveZeroAndBadNumbersRaise) {
    for (const char* text :
         {"", "Tue,", "3 Fbr 2004 09:15:00 +0100", "garbage", "3 Feb", "Tue, 3"}) {
        // 0.0 is also the value of 30 December 1899, so it can stand for "no date" in mail.
        EXPECT_EQ(ParseMailDate(text), 0.0) << text;
    }
    for (const char* text :
         {"3 Feb 2004 xx:15:00 +0100", "x Feb 2004 09:15:00 +0100", "3 Feb 2oo4 09:15:00 +0100",
          "31 Feb 2004 10:00:00 +0000", "3 Feb 2004 25:00:00 +0000", "3 Feb 2004 10:00:00 +2400",
          "3 Feb 2004 10:00:00 +0160", "3 Feb 2004 10:00:00 +01x0", "3 Feb 2004 9.15 +0000"}) {
        // Letters within numbers, a day the month does not have, an hour of 25 and zones beyond 23
        // hours or 59 minutes must raise. None may roll over into a neighbouring date.
        EXPECT_THROW(ParseMailDate(text), plat::ConvertError) << text;
    }
}

// Offsets are fractions of a day, so an hour is 1/24.
TEST_F(MailDate, ZoneOffsetsAndMonthLookup) {
    EXPECT_DOUBLE_EQ(ParseTimeZoneOffset("+0100"), 1.0 / 24);
    // The sign covers hours and minutes together: -0530 is -5.5 hours, not -5 hours plus 30
    // minutes.
    EXPECT_DOUBLE_EQ(ParseTimeZoneOffset("-0530"), -5.5 / 24);
    EXPECT_DOUBLE_EQ(ParseTimeZoneOffset("+0100 (CET)"), 1.0 / 24);
    EXPECT_DOUBLE_EQ(ParseTimeZoneOffset("-05:30"), -5.5 / 24);
    EXPECT_DOUBLE_EQ(ParseTimeZoneOffset("UTC-0530"), -5.5 / 24);
    EXPECT_DOUBLE_EQ(ParseTimeZoneOffset("gmt+01:00"), 1.0 / 24);
    EXPECT_EQ(ParseTimeZoneOffset(""), 0.0);
    // Unknown names, military letters and a name in parentheses count as 0, the same as UTC, and
    // do not raise. Names are matched in any case.
    const std::pair<const char*, int> zones[] = {
        {"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
        {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"pdt", -7},
        {"A", 0},    {"J", 0},    {"CET", 0},  {"(PST)", 0}};
    for (const auto& [name, hours] : zones) {
        EXPECT_DOUBLE_EQ(ParseTimeZoneOffset(name), hours / 24.0) << name;
    }
    const std::string names[] = {"Jan", "Feb"};
    // Counts from 0 and ignores case. An unknown text gives -1, so a caller has to test for it
    // before using the result as an index.
    EXPECT_EQ(IndexOfText("fEB", names), 1);
    EXPECT_EQ(IndexOfText("Fbr", names), -1);
    // Midnight UTC becomes 02:00 in July and 01:00 in January, which shows that the offset follows
    // the date.
    EXPECT_EQ(Text(UTCToLocalDateTime(plat::EncodeDate(2020, 7, 1))), "2020-07-01 02:00:00");
    EXPECT_EQ(Text(UTCToLocalDateTime(plat::EncodeDate(2020, 1, 1))), "2020-01-01 01:00:00");
}

// The shortcut for the common form gives what the full reader gives, to the last bit, and
// leaves every other form to it.
TEST_F(MailDate, CommonFormShortcutAgreesWithTheFullReader) {
    // Pairs a text with the answer expected from the shortcut. False does not mean that the date
    // is bad, only that the full reader has to take it.
    struct ShortcutCase {
        const char* text;
        bool common; // read by the shortcut
    };
    // The true rows go to the edges: the repeated and the skipped hour, zones up to 23:59 and the
    // years 1 and 9999. The false rows often differ from a true one by a single character, such as
    // a second blank, a one-digit hour or a trailing blank.
    const ShortcutCase cases[] = {
        {"Tue, 01 Jan 2030 10:00:00 +0000", true},
        {"01 Jan 2030 10:00:00 +0000", true},
        {"1 Jan 2030 10:00:00 +0000", true},
        {"sun, 31 OCT 2004 01:30:00 +0000", true}, // the hour summer time repeats
        {"Sun, 28 Mar 2004 01:30:00 +0000", true}, // the hour it skips
        {"Wed, 16 Jun 2004 13:00:00 -0400 (EDT)", true},
        {"Tue, 3 Feb 2004 09:15:00 +0100 (Central European Time, Berlin)", true},
        {"Tue, 3 Feb 2004 09:15:00 +0100 ()", true},
        {"3 Feb 2004 08:15:00 -0000", true},
        {"3 Feb 2004 08:15:00 +2359", true},
        {"29 Feb 2004 12:00:00 +0000", true},
        {"Fri, 31 Dec 9999 23:59:59 -2359", true},
        {"Mon, 01 Jan 0001 00:00:00 +2359", true},
        // Leap second, missing seconds, two- and three-digit years.
        {"3 Feb 2004 23:59:60 +0000", false},
        {"3 Feb 2004 10:59:60 +0100", false},
        {"3 Feb 2004 08:15 +0000", false},
        {"22 Dec 26 10:00:00 +0000", false},
        {"14 Jun 104 12:00:00 +0000", false},
        {"3 Feb 02004 08:15:00 +0000", false},
        // Zones with colons or names, obsolete and military zones, no zone.
        {"Tue, 3 Feb 2004 09:15:00 +01:00", false},
        {"Tue, 3 Feb 2004 09:15:00 GMT+0100", false},
        {"3 Feb 2004 03:15:00 EST", false},
        {"Mon, 14 Jun 2004 05:00:00 PDT", false},
        {"3 Feb 2004 08:15:00 GMT", false},
        {"3 Feb 2004 08:15:00 UT", false},
        {"3 Feb 2004 08:15:00 Z", false},
        {"3 Feb 2004 08:15:00 M", false},
        {"3 Feb 2004 08:15:00", false},
        {"3 Feb 2004 08:15:00 +100", false},
        {"3 Feb 2004 08:15:00 +01000", false},
        // Comments the full reader reads differently, or nests, or that decoding could change.
        {"3 Feb 2004 09:15:00 +0100 (Central Europe, (Berlin))", false},
        {"3 Feb 2004 09:15:00 +0100 (a \\) b)", false},
        {"3 Feb 2004 09:15:00 +0100 (=?utf-8?Q?=29?=)", false},
        {"3 Feb 2004 09:15:00 +0100 (CET", false},
        {"3 Feb 2004 09:15:00 +0100(CET)", false},
        {"3 Feb 2004 09:15:00 +0100 (CET) x", false},
        {"3 Feb 2004 09:15:00 +0100 ", false},
        {"3 Feb 2004 (a comment) 09:15:00 +0100", false},
        // Invalid days, months, times and zones, and other spacing.
        {"31 Feb 2004 10:00:00 +0000", false},
        {"29 Feb 2003 10:00:00 +0000", false},
        {"00 Feb 2004 10:00:00 +0000", false},
        {"32 Jan 2004 10:00:00 +0000", false},
        {"123 Jan 2004 10:00:00 +0000", false},
        {"3 Fbr 2004 09:15:00 +0100", false},
        {"3 February 2004 09:15:00 +0100", false},
        {"3 Feb 0000 09:15:00 +0100", false},
        {"3 Feb 2004 24:00:00 +0000", false},
        {"3 Feb 2004 10:60:00 +0000", false},
        {"3 Feb 2004 10:00:00 +2400", false},
        {"3 Feb 2004 10:00:00 +0160", false},
        {"3 Feb 2004 10:00:00 +01x0", false},
        {"3 Feb 2004 9:15:00 +0000", false},
        {"Tue,13 Feb 2004 09:15:00 +0100", false},
        {"Xyz, 13 Feb 2004 09:15:00 +0100", false},
        {"Tuesday, 13 Feb 2004 09:15:00 +0100", false},
        {"Tue 13 Feb 2004 09:15:00 +0100", false},
        {"Tue,  3 Feb 2004 09:15:00 +0100", false},
        {"3\tFeb 2004 09:15:00 +0100", false},
        {" 3 Feb 2004 09:15:00 +0100", false},
        {"Thu Dec  4 16:00:00 2008 -0800", false},
        {"Wed 29 May 2019 06:09:22 PM EDT", false},
        {"", false},
        {"Tue,", false},
    };
    for (const ShortcutCase& c : cases) {
        // Set afresh for each row, so a result from the row before cannot pass for this one.
        plat::DateTime quick = -1;
        EXPECT_EQ(ParseCommonMailDate(c.text, quick), c.common) << c.text;
        if (c.common) {
            // The doubles are compared exactly on purpose. A tolerance would hide a different
            // order of the sums, and the same message could get two slightly different dates.
            EXPECT_EQ(quick, ParseAnyMailDate(c.text)) << c.text;
            // The public entry must give the same value, whichever of the two readers it used.
            EXPECT_EQ(ParseMailDate(c.text), ParseAnyMailDate(c.text)) << c.text;
        }
    }
    // Every day of a leap year and the next, at times and zones across the range, with and
    // without day names; impossible days and out-of-range numbers among them.
    const char* const zones[] = {"+0000", "-0000", "+0100", "-0930", "+1400", "-2359", "+2400"};
    const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Counts the texts that the shortcut took, for the check after the loops.
    int read = 0;
    // 2004 and 2000 are leap years; 2005 and 1900 are not, 1900 because full centuries count only
    // when 400 divides them.
    for (int year : {2004, 2005, 1900, 2000}) {
        for (int month = 0; month < 12; ++month) {
            // Runs past both ends of a month, so days 0 and 32 and dates such as 31 Feb are tried
            // too.
            for (int day = 0; day <= 32; ++day) {
                // The longest text built here has under 40 characters, so it fits with its closing
                // NUL.
                char text[80];
                // With 33 days to a month, n grows by one from text to text within a year, so the
                // remainders below pass through all their values.
                const int n = year + month * 33 + day;
                // For 3 Feb 2004, n is 2004 + 33 + 3 = 2040, which gives "03 Feb 2004 15:27:56
                // -0930 (note)". The remainders reach one step too far on purpose: hour 24, minute
                // 60 and seconds 60 and 61 occur, as does the zone +2400.
                std::snprintf(text, sizeof text, "%s%02d %s %04d %02d:%02d:%02d %s%s",
                              n % 3 ? "Mon, " : "", day, months[month], year, n % 25, n % 61,
                              n % 62, zones[n % std::size(zones)], n % 5 ? "" : " (note)");
                // -1 marks the value as not written, so a refusal that still changed it would show
                // below.
                plat::DateTime quick = -1;
                if (ParseCommonMailDate(text, quick)) {
                    ++read;
                    // Exact again, and only for accepted texts; the full reader is not asked about
                    // the others, on which it may raise.
                    EXPECT_EQ(quick, ParseAnyMailDate(text)) << text;
                } else {
                    // Whatever the full reader makes of it, the shortcut claimed none of it.
                    EXPECT_EQ(quick, -1) << text;
                }
            }
        }
    }
    // Of the 4 * 12 * 33 = 1584 texts more than 1000 must have been taken. Without this check, a
    // shortcut that refuses everything would pass the loops.
    EXPECT_GT(read, 1000);
}

// A date is a count of days and the time of day its fraction, so the two can simply be added.
TEST(DateTimeValue, CountsDaysFromTheEndOf1899) {
    EXPECT_EQ(plat::EncodeDate(1899, 12, 30), 0.0);
    // The constant that converts to and from Unix time has to agree with the calendar used for
    // dates.
    EXPECT_EQ(plat::EncodeDate(1970, 1, 1), plat::UnixEpochDays);
    EXPECT_EQ(plat::EncodeDate(2004, 2, 3), 38020.0);
    // 18 of 24 hours are three quarters of a day.
    EXPECT_DOUBLE_EQ(plat::EncodeTime(18, 0, 0, 0), 0.75);
    // A day or an hour out of range raises and does not run over into the next month or day.
    EXPECT_THROW(plat::EncodeDate(2003, 2, 29), plat::ConvertError);
    EXPECT_THROW(plat::EncodeTime(24, 0, 0, 0), plat::ConvertError);
    int y, m, d, h, mi, s, ms;
    // The second at which a signed 32-bit count of Unix seconds ends, plus 250 ms. It shows that
    // later moments are not cut and that the milliseconds survive the fraction of a day.
    plat::DateTime value = plat::EncodeDate(2038, 1, 19) + plat::EncodeTime(3, 14, 7, 250);
    plat::DecodeDate(value, y, m, d);
    plat::DecodeTime(value, h, mi, s, ms);
    // Comparing the seven parts as one list shows them together if one is wrong.
    EXPECT_EQ((std::vector<int>{y, m, d, h, mi, s, ms}),
              (std::vector<int>{2038, 1, 19, 3, 14, 7, 250}));
    // The way through whole milliseconds and back must give the very same double, not just one
    // close to it.
    EXPECT_EQ(plat::UnixMsToDateTime(plat::DateTimeToUnixMs(value)), value);
}

} // namespace
