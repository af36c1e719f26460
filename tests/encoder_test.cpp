/*
 * Checks TclEncoder by comparing exact bytes: tables of short sources for Base64, quoted-printable
 * and UUEncode, then random data sent through encoding and back. Encoded and Decoded build a fresh
 * encoder for each call, so their cases share no state. Other tests keep one encoder over several
 * calls, because its method, line length and string flags outlast a call or must be reset by it.
 * Streams are read from their position, hence the rewinding between an encoding and the decoding
 * of its result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <unistd.h>

#include "Common/clEncoder.h"

using plat::MemoryStream;

namespace {

// The methods for which the tests of empty input and of progress reports must hold alike.
const TclEncodeMethod kAllMethods[] = {cmNone, cmMIMEQuotedPrintable, cmMIMEBase64, cmUUEncode};

// Encodes in one call and returns the whole destination. A charsPerLine of 0 keeps the method's
// default line length, 76 for the three real encodings.
std::string Encoded(const std::string& source, TclEncodeMethod method, int charsPerLine = 0) {
    TclEncoder encoder;
    if (charsPerLine > 0) {
        // The method has to be set before the length, since SetCharsPerLine clamps by the current
        // method. On a fresh encoder, which stands at cmNone, a length of 80 would be stored as
        // 76.
        encoder.SetEncodeMethod(method);
        encoder.SetCharsPerLine(charsPerLine);
    }
    MemoryStream in(source), out;
    encoder.Encode(in, out, method);
    return out.DataString();
}

// Decodes with a fresh encoder from the start of the source. An EclEncoderError passes on to the
// caller.
std::string Decoded(const std::string& source, TclEncodeMethod method) {
    TclEncoder encoder;
    MemoryStream in(source), out;
    encoder.Decode(in, out, method);
    return out.DataString();
}

// Takes the generator by reference, so successive calls continue one sequence and give different
// data, while a fixed seed repeats the whole run.
std::string RandomBytes(std::mt19937& random, std::size_t size) {
    // Weighted towards the bytes the encoders treat specially.
    static const char special[] = {'\r', '\n', ' ', '\t', '=', '\0', '`', '.'};
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        // One byte in four is drawn from the special ones and the rest from all 256 values. The
        // array is a brace list without a closing NUL, so its size is exactly its 8 entries.
        unsigned pick = random() % 4;
        b = pick == 0 ? special[random() % sizeof special] : static_cast<char>(random() % 256);
    }
    return bytes;
}

std::string Repeat(char c, std::size_t n) {
    return std::string(n, c);
}

} // namespace

// An empty source must leave the destination alone even for quoted-printable, which otherwise
// empties it before writing.
TEST(Encoder, EmptySourceWritesNothingAndReportsNoProgress) {
    for (TclEncodeMethod method : kAllMethods) {
        TclEncoder encoder;
        int reports = 0;
        encoder.SetOnProgress([&](TclEncoder*, int) { ++reports; });
        MemoryStream empty, dest("kept");
        // A position in the middle shows a stray write as well as a moved or reset position.
        dest.SetPosition(2);
        encoder.Encode(empty, dest, method);
        encoder.Decode(empty, dest, method);
        EXPECT_EQ(dest.DataString(), "kept") << int(method);
        EXPECT_EQ(dest.Position(), 2) << int(method);
        EXPECT_EQ(reports, 0) << int(method);

        // The string forms differ from the stream forms here: an empty source replaces the old
        // text with an empty one.
        std::string out = "old";
        encoder.EncodeString("", out, method, false);
        EXPECT_EQ(out, "") << int(method);
        out = "old";
        encoder.DecodeString("", out, method, true);
        EXPECT_EQ(out, "") << int(method);
    }
}

// The count of reports does not grow with the source: 200000 bytes still give just 0 and 100, in
// either direction.
TEST(Encoder, EveryCallReportsZeroThenHundred) {
    for (TclEncodeMethod method : kAllMethods) {
        TclEncoder encoder;
        std::vector<int> reports;
        TclEncoder* sender = nullptr;
        // The callback also receives the encoder that reports, which is kept here to be compared
        // with the one called.
        encoder.SetOnProgress([&](TclEncoder* s, int percent) {
            sender = s;
            reports.push_back(percent);
        });
        MemoryStream in(std::string(200000, 'a')), out;
        encoder.Encode(in, out, method);
        EXPECT_EQ(reports, (std::vector<int>{0, 100})) << int(method);
        EXPECT_EQ(sender, &encoder);
        reports.clear();
        // Encoding wrote up to the end of this stream, so it is rewound before it serves as the
        // source.
        out.SetPosition(0);
        MemoryStream back;
        encoder.Decode(out, back, method);
        EXPECT_EQ(reports, (std::vector<int>{0, 100})) << int(method);
        EXPECT_EQ(back.DataString(), in.DataString()) << int(method);
    }
}

// The method is checked in both directions, and a refused call must not spoil the next valid one
// on the same encoder.
TEST(Encoder, UnsupportedMethodRaisesAndLeavesTheEncoderUsable) {
    TclEncoder encoder;
    MemoryStream in("abc"), out;
    // A value outside the four in kAllMethods; the cast gets it past the compiler.
    const auto bad = static_cast<TclEncodeMethod>(7);
    try {
        encoder.Encode(in, out, bad);
        FAIL() << "no error";
    } catch (const EclEncoderError& e) {
        EXPECT_STREQ(e.what(), "Unsupported format.");
    }
    // The refused call may have read from the source, so it is rewound to give Decode the same
    // bytes.
    in.SetPosition(0);
    EXPECT_THROW(encoder.Decode(in, out, bad), EclEncoderError);
    std::string text;
    // The three bytes of "abc" make one full group of four characters, so no padding follows. The
    // line length afterwards is the default 76, untouched by the two errors.
    encoder.EncodeString("abc", text, cmMIMEBase64, false);
    EXPECT_EQ(text, "YWJj");
    EXPECT_EQ(encoder.CharsPerLine(), 76);
}

// Shows that the stored length depends on the method in force when it is set, and that a later
// call with another method clamps it again.
TEST(Encoder, CharsPerLineIsClampedByTheCurrentMethod) {
    TclEncoder fresh;
    // With cmNone the length is fixed: 70 is stored as 76.
    fresh.SetCharsPerLine(70);
    EXPECT_EQ(fresh.CharsPerLine(), 76);
    EXPECT_EQ(fresh.EncodeMethod(), cmNone);

    struct Case {
        TclEncodeMethod method;
        int written;
        int stored;
    };
    // Quoted-printable keeps values from 4 to 76. Base64 stores multiples of 4 and at least 76,
    // and the step can go either way: 77 becomes 80, but so does 81. The largest int goes down to
    // 2147483644, as the next multiple would overflow. UUEncode stops at 3 below and 84 above.
    const Case cases[] = {
        {cmMIMEQuotedPrintable, 70, 70},
        {cmMIMEQuotedPrintable, 100, 76},
        {cmMIMEQuotedPrintable, 3, 4},
        {cmMIMEQuotedPrintable, -5, 4},
        {cmMIMEBase64, 70, 76},
        {cmMIMEBase64, 76, 76},
        {cmMIMEBase64, 77, 80},
        {cmMIMEBase64, 80, 80},
        {cmMIMEBase64, 81, 80},
        {cmMIMEBase64, 82, 84},
        {cmMIMEBase64, 85, 88},
        {cmMIMEBase64, 1001, 1000},
        {cmMIMEBase64, 2147483647, 2147483644},
        {cmUUEncode, 60, 60},
        {cmUUEncode, 90, 84},
        {cmUUEncode, 2, 3},
    };
    for (const auto& c : cases) {
        TclEncoder encoder;
        // Set first, because the clamp in the next call looks at it.
        encoder.SetEncodeMethod(c.method);
        encoder.SetCharsPerLine(c.written);
        EXPECT_EQ(encoder.CharsPerLine(), c.stored) << int(c.method) << " " << c.written;
    }

    // The clamped value of one call is where the next one starts.
    TclEncoder encoder;
    MemoryStream in("x"), out;
    // Encoding leaves its method behind in the encoder, so the lengths set next are clamped as for
    // quoted-printable: 100 to 76, while 60 stays.
    encoder.Encode(in, out, cmMIMEQuotedPrintable);
    encoder.SetCharsPerLine(100);
    EXPECT_EQ(encoder.CharsPerLine(), 76);
    encoder.SetCharsPerLine(60);
    EXPECT_EQ(encoder.CharsPerLine(), 60);
    // The first call used up the source; rewound, it gives the second one a byte to encode.
    in.SetPosition(0);
    // The 60 kept from quoted-printable is below what Base64 takes, so this call raises it to 76.
    encoder.Encode(in, out, cmMIMEBase64);
    EXPECT_EQ(encoder.CharsPerLine(), 76);
    EXPECT_EQ(encoder.EncodeMethod(), cmMIMEBase64);
}

// A line of 76 characters holds 57 bytes, as three bytes make four characters. Three 0xFF bytes
// give "////", so full lines are easy to write down.
TEST(Base64, EncodesInLinesOfTheLineLength) {
    const std::string line57 = Repeat('\xff', 57);
    struct Case {
        std::string source;
        int charsPerLine;
        std::string encoded;
    };
    // A line break is written only when more data follows: 58 bytes give a full line and "/w==",
    // while 114 bytes give two full lines with one break between them and none at the end. The NUL
    // source needs its length, or it would be empty.
    const Case cases[] = {
        {"f", 0, "Zg=="},
        {"fo", 0, "Zm8="},
        {"foo", 0, "Zm9v"},
        {"foobar", 0, "Zm9vYmFy"},
        {std::string("\0\0\0\0", 4), 0, "AAAAAA=="},
        {line57, 0, Repeat('/', 76)},
        {line57 + "\xff", 0, Repeat('/', 76) + "\r\n/w=="},
        {line57 + "\xff\xff", 0, Repeat('/', 76) + "\r\n//8="},
        {Repeat('\xff', 60) + "\xff", 80, Repeat('/', 80) + "\r\n/w=="},
        {Repeat('\xff', 114), 0, Repeat('/', 76) + "\r\n" + Repeat('/', 76)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encoded(c.source, cmMIMEBase64, c.charsPerLine), c.encoded)
            << c.source.size() << " bytes";
    }
    TclEncoder encoder;
    std::string out;
    // With the last argument true the text stays on one line: 120 bytes become 160 characters with
    // no break at 76. Both flags must be down again after the call.
    encoder.EncodeString(Repeat('\xff', 120), out, cmMIMEBase64, true);
    EXPECT_EQ(out, Repeat('/', 160));
    EXPECT_FALSE(encoder.OneLine());
    EXPECT_FALSE(encoder.StringMode());
}

// Base64 adds to what the destination holds, unlike quoted-printable, which empties it first. A
// caller can therefore write a head and encode behind it.
TEST(Base64, WritesAtTheDestinationsPosition) {
    TclEncoder encoder;
    MemoryStream in("foo"), out("head:");
    // The stream is moved to its end so that the head is not overwritten.
    out.Seek(0, plat::SeekOrigin::End);
    encoder.Encode(in, out, cmMIMEBase64);
    EXPECT_EQ(out.DataString(), "head:Zm9v");
}

TEST(Base64, DecodesIgnoringLineBreaksAndBlanksAndStopsAtPadding) {
    struct Case {
        std::string source;
        std::string decoded;
    };
    // Each character carries 6 bits and only whole bytes count: in a cut group three characters
    // give 18 bits, thus two bytes, two give one byte and a single one gives none. After the first
    // "=" nothing is checked any more, so even "!!!" passes there.
    const Case cases[] = {
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9vYmFy", "foobar"},
        // A group that was cut off gives the whole bytes it carries.
        {"Zm9", "fo"},
        {"Zm", "f"},
        {"Z", ""},
        // Wrapping at any width, with any line ends, gives the same bytes.
        {"Zm9vY\r\nmFy", "foobar"},
        {"Z\nm\r9\r\nv\n\nYmFy\r\n", "foobar"},
        {"Zm9v YmFy", "foobar"},
        {"\tZm9v\tYm Fy ", "foobar"},
        // Decoding ends at the first "=".
        {"Zg==Zm8=", "f"},
        {"Zm9v=!!! anything", "foo"},
        {"=Zm9v", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decoded(c.source, cmMIMEBase64), c.decoded) << c.source;
    }
}

// One wrong byte refuses the whole source. "Zm9v" ahead of the "!" would decode to "foo", yet the
// destination must still hold just what it held before the call.
TEST(Base64, StrayByteRaisesAndWritesNothing) {
    for (std::string source : {"Zm9v!mFy", "Zm9vYmF\x01", "Zm9-", "Zm9v\xC3\xA9", "Zm9v.YmFy"}) {
        TclEncoder encoder;
        MemoryStream in(source), out("before");
        out.Seek(0, plat::SeekOrigin::End);
        try {
            encoder.Decode(in, out, cmMIMEBase64);
            // Unlike FAIL, this does not leave the test, so the remaining sources are still tried.
            ADD_FAILURE() << "no error for " << source;
        } catch (const EclEncoderError& e) {
            EXPECT_STREQ(e.what(), "Wrong symbols in source stream.");
        }
        EXPECT_EQ(out.DataString(), "before") << source;
    }
}

// Printable ASCII other than "=" stands as itself, and the other bytes become "=" with two
// upper-case hex digits, a tab included. CR LF passes as a line break, but a CR or LF on its own
// is data and is escaped.
TEST(QuotedPrintable, EncodesEachByteByItsRule) {
    struct Case {
        std::string source;
        std::string encoded;
    };
    // Of several blanks ahead of a line break only the last is escaped: "a", two blanks and CR LF
    // give "a =20". Ahead of a lone LF the blank stays, because the "=" of "=0A" follows it.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"=", "=3D"},
        {"a\tb", "a=09b"},
        {"caf\xE9", "caf=E9"},
        {std::string("\0\x7f\x80\xff~!<>", 8), "=00=7F=80=FF~!<>"},
        {"a\nb", "a=0Ab"},
        {"a\r\nb", "a\r\nb"},
        {"a\rb", "a=0Db"},
        {"a\r", "a=0D"},
        {"a\r\r\nb", "a=0D\r\nb"},
        // A blank stays a blank unless a line break or the end follows it.
        {"a b", "a b"},
        {"a ", "a=20"},
        {"a  \r\nb", "a =20\r\nb"},
        {"a \nb", "a =0Ab"},
        {"a \r", "a =0D"},
        {" ", "=20"},
    };
    // The sources are far shorter than the default line, so no soft break gets into the results.
    for (const auto& c : cases) {
        EXPECT_EQ(Encoded(c.source, cmMIMEQuotedPrintable), c.encoded) << c.source;
    }
}

// A soft break is "=" and CR LF; it goes in only when another byte has to follow, so the last line
// has none.
TEST(QuotedPrintable, BreaksLongLinesSoftly) {
    // The count is checked before each byte: a line takes 71 literal characters and "=".
    EXPECT_EQ(Encoded(Repeat('x', 150), cmMIMEQuotedPrintable),
              Repeat('x', 71) + "=\r\n" + Repeat('x', 71) + "=\r\n" + Repeat('x', 8));
    // An escape can take a line to 73 characters plus the "=".
    EXPECT_EQ(Encoded(Repeat('x', 70) + "==", cmMIMEQuotedPrintable),
              Repeat('x', 70) + "=3D=\r\n=3D");
    // A blank ahead of a soft break is followed by the "=", so it stays literal.
    EXPECT_EQ(Encoded(Repeat('x', 70) + " y", cmMIMEQuotedPrintable), Repeat('x', 70) + " =\r\ny");
    // A hard line break restarts the count.
    EXPECT_EQ(Encoded(Repeat('x', 60) + "\r\n" + Repeat('x', 60), cmMIMEQuotedPrintable),
              Repeat('x', 60) + "\r\n" + Repeat('x', 60));
    // No room left on a line still takes one byte per line.
    EXPECT_EQ(Encoded("abc", cmMIMEQuotedPrintable, 4), "a=\r\nb=\r\nc");
    // Five less than the line length is the count at which a line breaks: 71 at 76, and 0 here.
    // Each line then takes one byte, and an escape is kept whole, giving "=3D=" in 4 characters.
    EXPECT_EQ(Encoded("a=c", cmMIMEQuotedPrintable, 5), "a=\r\n=3D=\r\nc");
    // 8 - 5 leaves room for three characters before the break.
    EXPECT_EQ(Encoded("abcdef", cmMIMEQuotedPrintable, 8), "abc=\r\ndef");
}

// Unlike Base64, both directions drop the old content and the position of the destination. To keep
// a head, the result has to be made in a stream of its own.
TEST(QuotedPrintable, EmptiesTheDestinationFirst) {
    TclEncoder encoder;
    MemoryStream in("abc"), out("old content");
    out.SetPosition(4);
    encoder.Encode(in, out, cmMIMEQuotedPrintable);
    EXPECT_EQ(out.DataString(), "abc");
    MemoryStream encoded("a=3Db"), decoded("old content");
    encoder.Decode(encoded, decoded, cmMIMEQuotedPrintable);
    EXPECT_EQ(decoded.DataString(), "a=b");
}

// Soft breaks are left out with the last argument false as well as true. Hard line breaks stay and
// "=" is still escaped.
TEST(QuotedPrintable, EncodeStringWritesNoSoftBreaks) {
    TclEncoder encoder;
    std::string out;
    encoder.EncodeString(Repeat('x', 200) + "\r\n" + Repeat('y', 100) + "=", out,
                         cmMIMEQuotedPrintable, false);
    EXPECT_EQ(out, Repeat('x', 200) + "\r\n" + Repeat('y', 100) + "=3D");
    EXPECT_FALSE(encoder.StringMode());
    encoder.EncodeString(Repeat('x', 200), out, cmMIMEQuotedPrintable, true);
    EXPECT_EQ(out, Repeat('x', 200));
    // A stream call afterwards is back to soft breaks.
    MemoryStream in(Repeat('x', 100)), dest;
    // If the string call left its mode on, these 100 characters would come out as one line instead
    // of 71 and 29.
    encoder.Encode(in, dest, cmMIMEQuotedPrintable);
    EXPECT_EQ(dest.DataString(), Repeat('x', 71) + "=\r\n" + Repeat('x', 29));
}

// Long sources are read in chunks; a CR LF pair or a blank ahead of one may straddle a chunk
// border and must read as if the text came in one piece.
TEST(QuotedPrintable, LineEndsAcrossReadChunks) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
        std::string text = Repeat('z', shift);
        std::string encoded = text;
        for (int line = 0; line < 12000; ++line) {
            text += "abc \r\n";
            encoded += "abc=20\r\n";
        }
        EXPECT_EQ(Encoded(text, cmMIMEQuotedPrintable), encoded) << "shift " << shift;
        EXPECT_EQ(Decoded(encoded, cmMIMEQuotedPrintable), text) << "shift " << shift;
    }
}

TEST(QuotedPrintable, Decodes) {
    struct Case {
        std::string source;
        std::string decoded;
    };
    // In "==41" the first "=" has no two hex digits after it and stays, then "=41" gives "A". In
    // "cd==" the first stays likewise, and the second, at the end of the source, is a soft break
    // and goes.
    const Case cases[] = {
        {"plain", "plain"},
        {"a=3Db=3db=E9", "a=b=b\xE9"},
        {"=00=ff", std::string("\0\xff", 2)},
        // A trailing "=" is a soft line break.
        {"abc=\r\ndef", "abcdef"},
        {"abc=\ndef", "abcdef"},
        {"abc=\r\n", "abc"},
        {"abc=\r\n\r\ndef", "abc\r\ndef"},
        {"a=\r\n=3D", "a="},
        // Every lone CR or LF is a line break, written as CR LF.
        {"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"},
        {"a\r\n\r\nb\n\n", "a\r\n\r\nb\r\n\r\n"},
        {"a\n\rb", "a\r\n\r\nb"},
        {"\r\na", "\r\na"},
        // Trailing blanks are kept.
        {"a  \r\nb ", "a  \r\nb "},
        // An escape cut by a line end stands as written.
        {"a=4\r\nb", "a=4\r\nb"},
        {"a=4", "a=4"},
        // Blanks between "=" and the line end still make a soft break.
        {"abc= \r\ndef", "abcdef"},
        {"abc=\t \ndef", "abcdef"},
        {"abc=  ", "abc"},
        // "=" without two hex digits after it is kept as it stands.
        {"abc=XYdef", "abc=XYdef"},
        {"abc=4Gdef", "abc=4Gdef"},
        {"ab\r\ncd==", "ab\r\ncd="},
        {"a= b", "a= b"},
        {"==41", "=A"},
        {"100%=", "100%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decoded(c.source, cmMIMEQuotedPrintable), c.decoded) << c.source;
    }
}

// After "=" the decoder cannot tell a soft break from plain text until the blanks end.
TEST(QuotedPrintable, ALongRunOfBlanksAfterEqualsIsReadWhole) {
    // Longer than a read chunk, so the decision falls after a refill.
    const std::string blanks(70000, ' ');
    // The line end makes it a soft break, and the 70000 blanks vanish with it. In the next line a
    // "b" follows instead, so "=" and all the blanks must come out again.
    EXPECT_EQ(Decoded("a=" + blanks + "\r\nb", cmMIMEQuotedPrintable), "ab");
    EXPECT_EQ(Decoded("a=" + blanks + "b", cmMIMEQuotedPrintable), "a=" + blanks + "b");
}

// A line starts with its byte count plus 32, then holds 6 bits to a character, with a back-quote
// for 0; a line of just a back-quote ends the data.
TEST(UUEncode, Encodes) {
    struct Case {
        std::string source;
        int charsPerLine;
        std::string encoded;
    };
    // "Cat" is 43 61 74 in hex, or 16, 54, 5 and 52 in groups of 6 bits; plus 32 these are "0V%T",
    // after "#" for three bytes. A short last group writes only the characters it needs: two for
    // one byte, three for two.
    const Case cases[] = {
        {"Cat", 0, "#0V%T\r\n`\r\n"},
        {"C", 0, "!0P\r\n`\r\n"},
        {"Ca", 0, "\"0V$\r\n`\r\n"},
        {std::string(3, '\0'), 0, "#````\r\n`\r\n"},
        {"CatCat", 4, "#0V%T\r\n#0V%T\r\n`\r\n"},
        {"CatC", 4, "#0V%T\r\n!0P\r\n`\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encoded(c.source, cmUUEncode, c.charsPerLine), c.encoded) << c.source;
    }
    // 57 bytes per line at the default 76 characters: length character "Y".
    std::string lines = Encoded(std::string(60, 'x'), cmUUEncode);
    EXPECT_EQ(lines.substr(0, 1), "Y");
    // One length character and 76 data characters come before the first line break. The next line
    // starts at 79 and holds the 3 bytes left of 60.
    EXPECT_EQ(lines.find("\r\n"), 77u);
    EXPECT_EQ(lines.substr(79, 1), "#");

    TclEncoder encoder;
    std::string out;
    // On one line the count is 6, thus "&", and both the line break and the closing back-quote
    // line are left out.
    encoder.EncodeString("CatCat", out, cmUUEncode, true);
    EXPECT_EQ(out, "&0V%T0V%T");
}

TEST(UUEncode, Decodes) {
    struct Case {
        std::string source;
        std::string decoded;
    };
    // A later "begin" is read as data: "b" is 98, and 98 - 32 = 66, modulo 64, gives a count of 2.
    // "egi" then yields the bytes 0x14 and "r". In the short line "#0V" the missing characters
    // count as 0, so "C", 0x60 and a NUL come out.
    const Case cases[] = {
        {"#0V%T\r\n`\r\n", "Cat"},
        {"begin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n", "Cat"},
        {"\r\n\r\nbegin 644 cat.txt\n\n#0V%T\n`\nend\n", "Cat"},
        {"#0V%T", "Cat"},
        // Blank and back-quote both stand for 0; characters past the count are ignored.
        {"#    \r\n", std::string(3, '\0')},
        {"!0P!!!!\r\n", "C"},
        // Only the first line may be a begin line; a zero count ends decoding.
        {"#0V%T\r\nbegin\r\n", "Cat\x14r"},
        {"#0V%T\r\n`\r\n#0V%T\r\n", "Cat"},
        {"#0V%T\r\n \r\n#0V%T\r\n", "Cat"},
        // A short line yields its count anyway.
        {"#0V", std::string("C`\0", 3)},
        {"`", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Decoded(c.source, cmUUEncode), c.decoded) << c.source;
    }
}

// Plain ASCII with lines of up to 76 characters needs no encoding. Beyond that the choice goes by
// the kind and share of the special bytes.
TEST(Encoder, PreferredEncoding) {
    struct Case {
        std::string text;
        TclEncodeMethod expected;
    };
    // One byte above ASCII out of two still gives quoted-printable, but two out of three give
    // Base64. A tab, NUL or escape character gives Base64 at once, and a line of 77 characters
    // quoted-printable.
    const Case cases[] = {
        {"", cmNone},
        {"Short lines\r\nof plain text.\r\n", cmNone},
        {Repeat('x', 76), cmNone},
        {Repeat('x', 77), cmMIMEQuotedPrintable},
        {Repeat('x', 77) + "\r\nshort", cmMIMEQuotedPrintable},
        {"caf\xE9 au lait", cmMIMEQuotedPrintable},
        {"\xE9\xE9x", cmMIMEBase64},
        {"\xE9x", cmMIMEQuotedPrintable},
        {"\xE9", cmMIMEBase64},
        {"a\tb", cmMIMEBase64},
        {std::string("a\0b", 3), cmMIMEBase64},
        {"\x1b[0m", cmMIMEBase64},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TclEncoder::GetPreferredEncoding(c.text), c.expected) << c.text;
    }
    // The stream form looks from the position on.
    MemoryStream stream("a\tb" + Repeat('x', 80));
    // Skips the tab, which would ask for Base64; the 80 characters left are just too long for a
    // line.
    stream.SetPosition(3);
    EXPECT_EQ(TclEncoder::GetPreferredEncoding(stream), cmMIMEQuotedPrintable);
}

// The string calls switch the flags on for their own run, and an exception must not leave them on
// for the next call.
TEST(Encoder, StringFlagsAreClearedWhenAnErrorEscapes) {
    TclEncoder encoder;
    std::string out = "unchanged";
    EXPECT_THROW(encoder.DecodeString("Zm9v!", out, cmMIMEBase64, true), EclEncoderError);
    EXPECT_FALSE(encoder.OneLine());
    // The result is handed over only on success, so the caller's old text survives the error.
    EXPECT_EQ(out, "unchanged");
    EXPECT_THROW(encoder.EncodeString("x", out, static_cast<TclEncodeMethod>(4), true),
                 EclEncoderError);
    EXPECT_FALSE(encoder.OneLine());
    EXPECT_FALSE(encoder.StringMode());
}

// Feeds random bytes to each method at narrow, usual and wide lines, through the streams and then
// through the strings, and wants the same bytes back.
TEST(Encoder, RoundTripsRandomData) {
    struct Case {
        TclEncodeMethod method;
        std::vector<int> charsPerLine;
    };
    const Case cases[] = {
        {cmNone, {76}},
        {cmMIMEQuotedPrintable, {4, 5, 6, 7, 20, 76}},
        {cmMIMEBase64, {76, 80, 100, 1000}},
        {cmUUEncode, {3, 4, 5, 60, 84}},
    };
    // A fixed seed, so a failing round comes again on the next run.
    std::mt19937 random(20261222);
    for (const auto& c : cases) {
        for (int width : c.charsPerLine) {
            for (int round = 0; round < 25; ++round) {
                // Sizes run from 0 to 1999 bytes, which includes empty data and cut groups.
                std::string data = RandomBytes(random, random() % 2000);
                TclEncoder encoder;
                // Again the method comes before the width, which it clamps.
                encoder.SetEncodeMethod(c.method);
                encoder.SetCharsPerLine(width);
                MemoryStream in(data), encoded, decoded;
                encoder.Encode(in, encoded, c.method);
                encoded.SetPosition(0);
                encoder.Decode(encoded, decoded, c.method);
                ASSERT_EQ(decoded.DataString(), data)
                    << "method " << int(c.method) << " width " << width;
                // UUEncode is left out because its lines are one character longer than the width,
                // for the count.
                if (c.method == cmMIMEQuotedPrintable || c.method == cmMIMEBase64) {
                    // No line longer than allowed, and no blank ahead of a line end.
                    for (std::size_t at = 0, end; at < encoded.DataString().size(); at = end + 2) {
                        end = encoded.DataString().find("\r\n", at);
                        // The last line has no break after it. Its end is then the size of the
                        // text, and the step of end + 2 takes the loop past its limit.
                        if (end == std::string::npos) {
                            end = encoded.DataString().size();
                        }
                        std::string line = encoded.DataString().substr(at, end - at);
                        ASSERT_LE(line.size(), std::max<std::size_t>(width, 4));
                        ASSERT_TRUE(line.empty() || line.back() != ' ') << line;
                    }
                }
                std::string viaStrings, back;
                // Uses the encoder that has just served the streams, so this also covers the
                // change from one mode to the other.
                encoder.EncodeString(data, viaStrings, c.method, false);
                encoder.DecodeString(viaStrings, back, c.method, false);
                ASSERT_EQ(back, data) << "strings, method " << int(c.method);
            }
        }
    }
}

TEST(Encoder, WorksOnFileStreams) {
    // The process id in the name keeps test runs at the same time from writing to one file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("vantrel_encoder_" + std::to_string(::getpid()) + ".b64");
    std::mt19937 random(7);
    const std::string data = RandomBytes(random, 300000);
    {
        TclEncoder encoder;
        MemoryStream in(data);
        // The stream lives only in this block, so the file is closed before the next block opens
        // it to read.
        plat::FileStream file(path.string(), plat::FileMode::Create);
        encoder.Encode(in, file, cmMIMEBase64);
    }
    {
        TclEncoder encoder;
        plat::FileStream file(path.string(), plat::FileMode::OpenRead);
        MemoryStream out;
        encoder.Decode(file, out, cmMIMEBase64);
        // A mismatch does not end the test here, so the file is still removed below.
        EXPECT_EQ(out.DataString(), data);
    }
    std::filesystem::remove(path);
}
