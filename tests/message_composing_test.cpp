/*
 * Checks that bodies put into a TclMessageParser come out as the expected message lines and
 * survive both a parse back and a store and reload. A composing test fills parser.Bodies() and
 * lets BuildBodies append lines to a LineList. It then compares those lines, or sets a message
 * header in front and feeds them to a second parser or to Python. Delivered collects attachment
 * data through the second parser's callbacks, and ExpectSameBodies walks the two body trees side
 * by side. The Storage tests go through plat::Writer and plat::Reader over a MemoryStream instead.
 * BuildBodies opens the attachment files, so a TempFiles object has to live until it has returned.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "Common/clMessageParser.h"
#include "platform/Persistent.h"

namespace plat {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of LineList. The quotes make leading and trailing blanks or an empty text visible in a failure
// message.
void PrintTo(const LineList& lines, std::ostream* os) {
    *os << '"' << lines.Text() << '"';
}
} // namespace plat

namespace {

using Lines = std::vector<std::string>;

Lines Composed(TclMessageParser& parser) {
    plat::LineList lines;
    parser.BuildBodies(lines);
    return lines.Lines();
}

// The cast on a reference throws std::bad_cast if AddBody hands back another class, so a wrong
// body ends the test at once. Tests keep the returned reference while they add further bodies, so
// they rely on a body staying where it is when the collection grows.
template <typename T> T& Add(TclMessageBodies& bodies) {
    return dynamic_cast<T&>(bodies.AddBody(&T::ClassInfo));
}

TclTextBody& AddText(TclMessageBodies& bodies, const std::string& text) {
    return bodies.AddText(text);
}

// Files the attachments of a test are made from; removed at the end.
class TempFiles {
public:
    // A file that is already gone is no error here, as std::filesystem::remove just returns false
    // for it.
    ~TempFiles() {
        for (const auto& path : FPaths) {
            std::filesystem::remove(path);
        }
    }
    // Puts the process id into the name, so test processes running side by side don't overwrite
    // each other's files. "logo.png" in process 42 becomes "vantrel_42_logo.png", and tests that
    // expect a file name in the output must build it the same way. The same name made twice in one
    // process overwrites the first file.
    std::string Make(const std::string& name, const std::string& content) {
        auto path = std::filesystem::temp_directory_path() /
                    ("vantrel_" + std::to_string(::getpid()) + "_" + name);
        // The stream is a temporary that is closed at the end of this statement, so the content is
        // on disk before the path is handed out. Binary mode keeps CR, LF and NUL bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        FPaths.push_back(path);
        return path.string();
    }

private:
    std::vector<std::filesystem::path> FPaths;
};

// The standard fixes the number sequence of mt19937, so one seed gives the same bytes in every run
// and a failure can be repeated. Each byte is the low eight bits of one 32-bit number.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) {
        b = static_cast<char>(random());
    }
    return bytes;
}

// What a parse delivers: every body's data by the body's file name (or class for texts).
struct Delivered {
    // Holds attachments only, images included, since the callback skips bodies that don't cast to
    // TclAttachmentBody. Two attachments with the same file name share one entry, and the later
    // one wins.
    std::map<std::string, std::string> data;
    // The second callback captures this object's address, so the object must neither move nor be
    // destroyed before the parse is over.
    void Connect(TclMessageParser& parser) {
        // Gives each body a memory stream of its own, owned by the parser's side through the
        // unique_ptr, so no decoded data reaches the disk.
        parser.OnGetBodyStream = [](TclMessageParser*, TclMessageBody*, const std::string&,
                                    std::unique_ptr<plat::Stream>& stream,
                                    bool&) { stream = std::make_unique<plat::MemoryStream>(); };
        parser.OnDataAdded = [this](TclMessageParser*, TclMessageBody* body, plat::Stream& s) {
            auto* attachment = dynamic_cast<TclAttachmentBody*>(body);
            if (attachment) {
                data[attachment->FileName()] = s.ReadRest();
            }
        };
    }
};

// Compares two collections body by body, nested ones too.
void ExpectSameBodies(const TclMessageBodies& expected, const TclMessageBodies& actual,
                      bool sameFileNames, const std::string& where = "") {
    // ASSERT leaves only the current call. A count mismatch in a nested multipart ends the
    // comparison at that level, and the caller goes on with its next body.
    ASSERT_EQ(expected.Count(), actual.Count()) << where;
    for (int i = 0; i < expected.Count(); ++i) {
        const TclMessageBody& e = expected.Items(i);
        const TclMessageBody& a = actual.Items(i);
        // Builds a path of indexes for the failure messages. In Sample, the HTML text is item 0 of
        // item 1 of item 3, so it is reported as "/3/1/0".
        const std::string at = where + "/" + std::to_string(i);
        // Has to stop on a mismatch, because the reference casts of the actual body below would
        // throw if its class differed from the expected one.
        ASSERT_EQ(e.BodyClass(), a.BodyClass()) << at;
        EXPECT_EQ(e.ContentType(), a.ContentType()) << at;
        EXPECT_EQ(e.GetEffectiveEncoding(), a.GetEffectiveEncoding()) << at;
        if (auto* text = dynamic_cast<const TclTextBody*>(&e)) {
            EXPECT_EQ(text->Strings(), dynamic_cast<const TclTextBody&>(a).Strings()) << at;
        }
        if (auto* file = dynamic_cast<const TclAttachmentBody*>(&e)) {
            const std::string& name = dynamic_cast<const TclAttachmentBody&>(a).FileName();
            // A composed message carries only the last path component, so after a parse
            // "/tmp/vantrel_42_logo.png" must match "vantrel_42_logo.png". Stored settings keep
            // the full path, and there the names must be equal as they are.
            EXPECT_EQ(sameFileNames ? file->FileName()
                                    : std::filesystem::path(file->FileName()).filename().string(),
                      name)
                << at;
        }
        if (auto* multipart = dynamic_cast<const TclMultipartBody*>(&e)) {
            const auto& other = dynamic_cast<const TclMultipartBody&>(a);
            EXPECT_EQ(multipart->ContentSubType(), other.ContentSubType()) << at;
            ExpectSameBodies(multipart->Bodies(), other.Bodies(), sameFileNames, at);
        }
    }
}

// A message of every class, with a multipart nested two levels deep.
struct Sample {
    // Declared before the parser and therefore destroyed after it, so the files exist for as long
    // as the bodies that name them.
    TempFiles files;
    TclMessageParser parser;
    std::string pdf = RandomBytes(5000, 1);
    std::string png = RandomBytes(300, 2);
    std::string csv = "a;b\r\n1;2\r\n";

    // Builds the tree text, PDF, image, multipart, where the multipart holds a text and a second
    // multipart with an HTML text and a CSV file. Tests reach into it by these positions, so a
    // body added in between would shift their indexes.
    Sample() {
        TclMessageBodies& bodies = parser.Bodies();
        // The literal is split because a hex escape takes in every hex digit that follows.
        // Unsplit, the "e" after \x9F would become part of the escape.
        TclTextBody& text = AddText(bodies, "Gr\xC3\xBC\xC3\x9F"
                                            "e aus K\xC3\xB6ln\r\nzweite Zeile");
        text.SetEncoding(cmMIMEQuotedPrintable);
        Add<TclAttachmentBody>(bodies).SetFileName(files.Make("report.pdf", pdf));
        Add<TclImageBody>(bodies).SetFileName(files.Make("logo.png", png));

        auto& alternative = Add<TclMultipartBody>(bodies);
        alternative.SetContentType("multipart/related");
        // The subtype of a multipart goes out as the type parameter of its Content-Type field, not
        // as the part after the slash. NestedMultipartGetsItsOwnBoundaryOrTheStoredOne checks that
        // form.
        alternative.SetContentSubType("text/html");
        AddText(alternative.Bodies(), "plain part");
        auto& inner = Add<TclMultipartBody>(alternative.Bodies());
        TclTextBody& html = AddText(inner.Bodies(), "<p>deep</p>");
        html.SetEncoding(cmMIMEBase64);
        html.SetContentType("text/html");
        auto& data = Add<TclAttachmentBody>(inner.Bodies());
        data.SetFileName(files.Make("table.csv", csv));
        data.SetContentType("text/csv");
    }
};

} // namespace

// A single body needs no boundary and gets no part header, so its text comes first and one empty
// line closes it.
TEST(Composing, OneTextBodyIsItsLineAndAnEmptyLine) {
    TclMessageParser parser;
    AddText(parser.Bodies(), "Hello");
    EXPECT_EQ(Composed(parser), (Lines{"Hello", ""}));
}

TEST(Composing, TwoBodiesGoBetweenTheParsersBoundaryLines) {
    TclMessageParser parser;
    AddText(parser.Bodies(), "Hello");
    AddText(parser.Bodies(), "Hello");
    parser.SetBoundary("=_b");
    // Both bodies are equal, so this block is expected twice. With the closing line that makes 6 +
    // 6 + 1 = 13 lines, and no empty line stands between a text and the next boundary line.
    const Lines part = {"--=_b",
                        "Content-Type: text/plain;",
                        "\tcharset=\"iso-8859-1\"",
                        "Content-Transfer-Encoding: 7bit",
                        "",
                        "Hello"};
    Lines expected = part;
    expected.insert(expected.end(), part.begin(), part.end());
    expected.push_back("--=_b--");
    EXPECT_EQ(Composed(parser), expected);
    // Composing must keep a boundary that was set beforehand, because the message header may
    // already quote it.
    EXPECT_EQ(parser.Boundary(), "=_b");
}

TEST(Composing, PartHeadersByClass) {
    TempFiles files;
    TclMessageParser parser;
    parser.SetBoundary("b");
    TclTextBody& stored = AddText(parser.Bodies(), "kept");
    // Once a body has header lines of its own, they go out as they are and nothing is generated
    // beside them. That is why no Content-Transfer-Encoding is expected for this part.
    stored.Header().Add("Content-Type: text/x-custom");
    stored.Header().Add("X-Stored: as it is");

    auto& uu = Add<TclAttachmentBody>(parser.Bodies());
    uu.SetFileName(files.Make("cat.txt", "Cat"));
    uu.SetEncoding(cmUUEncode);

    auto& image = Add<TclImageBody>(parser.Bodies());
    image.SetFileName(files.Make("dot.gif", "GIF89a"));
    image.SetImageID("dot@here");
    // The file's bytes would pass as 7bit; an image goes as base64 all the same.
    image.SetEncoding(cmMIMEBase64);

    const Lines lines = Composed(parser);
    const std::string gif = "vantrel_" + std::to_string(::getpid()) + "_dot.gif";
    const std::string cat = "vantrel_" + std::to_string(::getpid()) + "_cat.txt";
    // The UUencoded line can be worked out by hand. Its first character is the length 3 plus 32,
    // "#". The bytes 43 61 74 split into the six-bit values 16, 54, 5 and 52, and adding 32 to
    // each gives "0V%T". The six bytes of the GIF fill two base64 groups exactly, so "R0lGODlh"
    // has no padding. The image carries a Content-ID in angle brackets where the attachment has a
    // Content-Disposition.
    const Lines expected = {"--b",
                            "Content-Type: text/x-custom",
                            "X-Stored: as it is",
                            "",
                            "kept",
                            "--b",
                            "Content-Type: application/octet-stream;",
                            "\tname=\"" + cat + "\"",
                            "Content-Transfer-Encoding: x-uuencode",
                            "Content-Disposition: attachment;",
                            "\tfilename=\"" + cat + "\"",
                            "",
                            "begin 644 " + cat,
                            "#0V%T",
                            "`",
                            "end",
                            "",
                            "--b",
                            "Content-Type: image/gif;",
                            "\tname=\"" + gif + "\"",
                            "Content-Transfer-Encoding: base64",
                            "Content-ID: <dot@here>",
                            "",
                            "R0lGODlh",
                            "--b--"};
    EXPECT_EQ(lines, expected);
}

// Names are given in UTF-8 but go out in the parser's character set, iso-8859-1 here. The two
// bytes C3 A9 therefore appear as the single =E9. The underscore must be written as =5F, since a
// bare one means a blank in a "Q" word.
TEST(Composing, FileNamesBeyondAsciiAreEncodedWords) {
    TempFiles files;
    TclMessageParser parser;
    parser.SetBoundary("b");
    AddText(parser.Bodies(), "x");
    auto& attachment = Add<TclAttachmentBody>(parser.Bodies());
    attachment.SetFileName(files.Make("r\xC3\xA9sum\xC3\xA9.txt", "cv"));
    // Long enough to take several encoded words.
    auto& long_ = Add<TclAttachmentBody>(parser.Bodies());
    long_.SetFileName(files.Make("Lebenslauf und Zeugnisse f\xC3\xBCr die Bewerbung bei der "
                                 "Stadt K\xC3\xB6ln im Dezember 2026.pdf",
                                 "pdf"));
    const Lines lines = Composed(parser);
    // Only letters, digits and a few marks stand as themselves in a "Q" word.
    const std::string word =
        "=?iso-8859-1?Q?vantrel=5F" + std::to_string(::getpid()) + "=5Fr=E9sum=E9=2Etxt?=";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\tfilename=\"" + word + "\""), lines.end())
        << testing::PrintToString(lines);
    // Every fold of an encoded name is a line of its own that continues its field.
    int folds = 0;
    // Counts the continuation lines over the whole message. The short name never adds to the
    // count, because its only encoded word stands behind "\tname=" or "\tfilename=". The limit of
    // 76 characters is the one RFC 2047 sets for a line with an encoded word.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
        if (line.starts_with(" =?")) {
            ++folds;
            EXPECT_LE(line.size(), 76u) << line;
        }
    }
    EXPECT_GE(folds, 2) << testing::PrintToString(lines);

    Delivered delivered;
    TclMessageParser back;
    delivered.Connect(back);
    // BuildBodies writes no message header, so the test supplies one. Its boundary must be the one
    // set on the composing parser, or the second parser would not find the parts.
    plat::LineList message{"Content-Type: multipart/mixed; boundary=\"b\"", ""};
    for (const auto& line : lines) {
        message.Add(line);
    }
    back.ParseMessage(message);
    ASSERT_EQ(back.Bodies().Count(), 3);
    EXPECT_EQ(dynamic_cast<TclAttachmentBody&>(back.Bodies().Items(1)).FileName(),
              std::filesystem::path(attachment.FileName()).filename().string());
    EXPECT_EQ(dynamic_cast<TclAttachmentBody&>(back.Bodies().Items(2)).FileName(),
              std::filesystem::path(long_.FileName()).filename().string());
}

TEST(Composing, NestedMultipartGetsItsOwnBoundaryOrTheStoredOne) {
    TclMessageParser parser;
    AddText(parser.Bodies(), "outer text");
    auto& nested = Add<TclMultipartBody>(parser.Bodies());
    nested.SetContentSubType("text/plain");
    AddText(nested.Bodies(), "only part");
    parser.SetBoundary("outer");

    // Composing gives the nested multipart its boundary, so nested.Boundary() may only be read
    // after this call.
    Lines lines = Composed(parser);
    const std::string boundary = nested.Boundary();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(boundary.rfind("----=_NextPart_", 0), 0u) << boundary;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\tboundary=\"" + boundary + "\""),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\ttype=\"text/plain\";"), lines.end());
    // One nested part still stands between boundary lines, as its part header promises.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "--" + boundary), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "--" + boundary + "--"), lines.end());

    // A stored part header keeps its boundary, and the boundary lines follow it.
    nested.Header().Add("Content-Type: multipart/alternative; boundary=\"kept\"");
    // Composes the same bodies again. The boundary in the stored header now replaces the one
    // generated in the first pass, and nested.Boundary() must follow it.
    lines = Composed(parser);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "--kept"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "--kept--"), lines.end());
    EXPECT_EQ(nested.Boundary(), "kept");
}

TEST(Composing, ComposedBodiesParseBackToTheSameBodies) {
    Sample sample;
    // Must come before the message header is put together, as the header quotes the boundary that
    // BuildBodies then writes between the parts.
    sample.parser.GenerateBoundary();
    plat::LineList message{
        "MIME-Version: 1.0",
        "Content-Type: multipart/mixed; boundary=\"" + sample.parser.Boundary() + "\"", ""};
    sample.parser.BuildBodies(message);

    TclMessageParser back;
    Delivered delivered;
    delivered.Connect(back);
    back.ParseMessage(message);
    ExpectSameBodies(sample.parser.Bodies(), back.Bodies(), false);
    auto name = [](const std::string& path) {
        return std::filesystem::path(path).filename().string();
    };
    const auto& original = sample.parser.Bodies();
    EXPECT_EQ(delivered.data[name(dynamic_cast<TclAttachmentBody&>(original.Items(1)).FileName())],
              sample.pdf);
    EXPECT_EQ(delivered.data[name(dynamic_cast<TclAttachmentBody&>(original.Items(2)).FileName())],
              sample.png);
    // The CSV file lies two multiparts deep, and finding its data shows that the callbacks also
    // fire for nested bodies.
    auto& inner = dynamic_cast<TclMultipartBody&>(
        dynamic_cast<TclMultipartBody&>(original.Items(3)).Bodies().Items(1));
    EXPECT_EQ(
        delivered.data[name(dynamic_cast<TclAttachmentBody&>(inner.Bodies().Items(1)).FileName())],
        sample.csv);
}

namespace {

// The payloads of the round trips, by transfer encoding: 7bit data are lines ending in CR LF
// (what 7bit allows), the others any bytes.
struct Payload {
    const char* name;
    TclEncodeMethod encoding;
    std::string data;
};

std::vector<Payload> Payloads() {
    using namespace std::string_literals;
    // Each entry aims at an edge: blanks before a line end, a missing last line end, nothing but
    // empty lines, lone CR and LF, a NUL, and a line of 100 characters that quoted-printable must
    // break. The s suffix keeps the text behind the NUL, where a plain literal would stop. 1000
    // bytes leave one over after groups of three, and 500 leave two, so both kinds of incomplete
    // last group occur.
    return {
        {"lines.txt", cmNone, "first line\r\nsecond line  \r\n\r\nlast line\r\n"},
        {"open-end.txt", cmNone, "no line end at the end"},
        {"empty-lines.txt", cmNone, "\r\n\r\n"},
        {"mixed.bin", cmMIMEQuotedPrintable,
         "a=b \r\nlone LF\nlone CR\rNUL\0 caf\xE9 \r\n"s + std::string(100, 'x') + "\r\n"},
        {"blank-end.txt", cmMIMEQuotedPrintable, "ends in a blank "},
        {"random.bin", cmMIMEBase64, RandomBytes(1000, 7)},
        {"random.uue", cmUUEncode, RandomBytes(500, 8)},
    };
}

// A message of a text part and one attachment per payload, as lines with its own header.
plat::LineList PayloadMessage(TempFiles& files, TclMessageParser& parser,
                              const std::vector<Payload>& payloads) {
    // The text takes index 0, so payload i is body i + 1. The loops of the calling tests count on
    // this shift.
    AddText(parser.Bodies(), "see the attachments");
    for (const Payload& p : payloads) {
        auto& attachment = Add<TclAttachmentBody>(parser.Bodies());
        attachment.SetFileName(files.Make(p.name, p.data));
        attachment.SetEncoding(p.encoding);
    }
    parser.GenerateBoundary();
    plat::LineList message{"MIME-Version: 1.0",
                           "Content-Type: multipart/mixed; boundary=\"" + parser.Boundary() + "\"",
                           ""};
    parser.BuildBodies(message);
    return message;
}

// Used on both sides of a comparison, so that binary data stay readable in a failure message and
// fit on one line of Python's output.
std::string Hex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes must be unsigned. As a negative char, 0xE9 would give a negative index after the
    // shift, while unsigned it gives 14 and 9, hence "e9".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

} // namespace

TEST(Composing, AttachmentDataRoundTripByteForByteInEveryEncoding) {
    TempFiles files;
    TclMessageParser parser;
    const std::vector<Payload> payloads = Payloads();
    const plat::LineList message = PayloadMessage(files, parser, payloads);

    TclMessageParser back;
    Delivered delivered;
    delivered.Connect(back);
    back.ParseMessage(message);
    ASSERT_EQ(back.Bodies().Count(), static_cast<int>(payloads.size()) + 1);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const auto& body = dynamic_cast<TclAttachmentBody&>(back.Bodies().Items(int(i) + 1));
        EXPECT_EQ(body.Encoding(), payloads[i].encoding) << payloads[i].name;
        // The delivered data are filed under the bare name from the message, so the directory has
        // to be cut off the sender's path before the lookup.
        const std::string name =
            std::filesystem::path(
                dynamic_cast<TclAttachmentBody&>(parser.Bodies().Items(int(i) + 1)).FileName())
                .filename()
                .string();
        EXPECT_EQ(Hex(delivered.data[name]), Hex(payloads[i].data)) << name;
    }
}

namespace {

// What Python's email package prints for the message file with the loop body given, run for
// every part p of the message.
std::string PythonReads(const std::string& path, const std::string& perPart) {
    // The shell gets the program in single quotes and the path without quotes. So perPart may hold
    // no single quote, path no blank or shell character, and perPart must be indented by four
    // blanks to be the body of the loop. After -c, the path is sys.argv[1].
    const std::string command = "/usr/bin/python3 -c '"
                                "import sys, email, email.policy\n"
                                "m = email.message_from_binary_file(open(sys.argv[1], \"rb\"), "
                                "policy=email.policy.default)\n"
                                "for p in m.walk():\n" +
                                perPart + "' " + path;
    // The deleter closes the pipe on an early exit. It is not called when popen has failed and the
    // pointer is null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "python3 did not start";
        return {};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        output.append(buffer, got);
    }
    // The pipe is released first, so that pclose runs once and its exit status can be checked. A
    // Python error gives a nonzero status and fails the test.
    EXPECT_EQ(pclose(pipe.release()), 0) << output;
    return output;
}

} // namespace

TEST(Composing, AnotherReaderGetsTheSameNamesAndBytes) {
    TempFiles files;
    TclMessageParser parser;
    std::vector<Payload> payloads = Payloads();
    payloads.push_back({"Lebenslauf f\xC3\xBCr die Bewerbung bei der Stadt K\xC3\xB6ln im Dezember "
                        "2026 \xE2\x80\x93 Anlagen.pdf",
                        cmMIMEBase64, RandomBytes(300, 9)});
    // A name beyond Latin-1 goes out in UTF-8 words.
    parser.SetCharSet("utf-8");
    const plat::LineList message = PayloadMessage(files, parser, payloads);
    const std::string path = files.Make("message.eml", message.Text());

    // Every part with a file name, as hex of the name and the data.
    const std::string output =
        PythonReads(path, "    n = p.get_filename()\n"
                          "    if n: print(n.encode().hex(), p.get_payload(decode=True).hex())\n");

    std::string expected;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string name =
            std::filesystem::path(
                dynamic_cast<TclAttachmentBody&>(parser.Bodies().Items(int(i) + 1)).FileName())
                .filename()
                .string();
        // Python gives the line ends of data that are not base64 or UUencoded as LF.
        std::string data = payloads[i].data;
        const bool binary =
            payloads[i].encoding == cmMIMEBase64 || payloads[i].encoding == cmUUEncode;
        // Only CR LF pairs are changed, so the lone CR and the lone LF of "mixed.bin" must arrive
        // as they were sent.
        for (std::size_t at; !binary && (at = data.find("\r\n")) != std::string::npos;) {
            data.replace(at, 2, "\n");
        }
        expected += Hex(name) + " " + Hex(data) + "\n";
    }
    EXPECT_EQ(output, expected);
}

TEST(Composing, ATextBodyInUUencodeReadsBackHereAndInPython) {
    TempFiles files;
    TclMessageParser parser;
    TclTextBody& uu = AddText(parser.Bodies(), "Hello\r\nsecond line");
    uu.SetEncoding(cmUUEncode);
    // The second body is needed for the first one's sake. A single body goes out without a part
    // header, and nothing would then tell the reader that it is UUencoded.
    AddText(parser.Bodies(), "plain");
    parser.SetBoundary("=_uu");
    plat::LineList message{"MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"=_uu\"",
                           ""};
    parser.BuildBodies(message);

    TclMessageParser back;
    back.ParseMessage(message);
    ExpectSameBodies(parser.Bodies(), back.Bodies(), true);

    const std::string path = files.Make("uu.eml", message.Text());
    // The CR LF inside the first text is expected unchanged, because it travels within the encoded
    // data and not as a line end of the message.
    EXPECT_EQ(PythonReads(path, "    if p.get_content_maintype() == \"text\":\n"
                                "        print(p.get_payload(decode=True).hex())\n"),
              Hex("Hello\r\nsecond line") + "\n" + Hex("plain") + "\n");
}

TEST(Composing, OneMultipartBodyWritesEachNestedPartWithItsOwnEncoding) {
    TempFiles files;
    TclMessageParser parser;
    auto& mixed = Add<TclMultipartBody>(parser.Bodies());
    TclTextBody& text = AddText(mixed.Bodies(), "Gr\xC3\xBC\xC3\x9F"
                                                "e");
    text.SetEncoding(cmMIMEQuotedPrintable);
    // The length is given because the bytes start with a NUL, at which a plain C string would
    // already end.
    const std::string binary = std::string("\0\1\2\r\n", 5) + RandomBytes(200, 3);
    auto& attachment = Add<TclAttachmentBody>(mixed.Bodies());
    attachment.SetFileName(files.Make("data.bin", binary));
    // SetEncoding is never called for this attachment, so base64 has to come from the body itself
    // once it has its file.
    ASSERT_EQ(attachment.Encoding(), cmMIMEBase64);

    plat::LineList lines;
    parser.BuildBodies(lines);
    const Lines& composed = lines.Lines();
    for (const char* field :
         {"Content-Transfer-Encoding: quoted-printable", "Content-Transfer-Encoding: base64"}) {
        EXPECT_NE(std::find(composed.begin(), composed.end(), field), composed.end())
            << field << testing::PrintToString(composed);
    }

    // A single body goes out without a part header, so the message's header names the
    // nested boundary.
    plat::LineList message{"Content-Type: multipart/mixed; boundary=\"" + mixed.Boundary() + "\"",
                           ""};
    message.AddLines(lines);
    TclMessageParser back;
    Delivered delivered;
    delivered.Connect(back);
    back.ParseMessage(message);
    // The parts come back directly as the two bodies of the message, not wrapped in a multipart
    // body, because the message header itself now names their boundary.
    ASSERT_EQ(back.Bodies().Count(), 2);
    EXPECT_EQ(dynamic_cast<TclTextBody&>(back.Bodies().Items(0)).Strings(),
              plat::LineList{"Gr\xC3\xBC\xC3\x9F"
                             "e"});
    EXPECT_EQ(delivered.data[std::filesystem::path(attachment.FileName()).filename().string()],
              binary);
}

TEST(Composing, AMissingFileRaisesTheFileOpenError) {
    TclMessageParser parser;
    AddText(parser.Bodies(), "x");
    // Setting the name of a missing file is allowed. The error is due only when BuildBodies needs
    // the content.
    Add<TclAttachmentBody>(parser.Bodies()).SetFileName("/nonexistent/vantrel/missing.bin");
    plat::LineList lines;
    EXPECT_THROW(parser.BuildBodies(lines), plat::StreamError);
}

TEST(Composing, GeneratedBoundaryCarriesTheTimeAndARandomNumber) {
    TclMessageParser parser;
    parser.GenerateBoundary();
    const std::string& boundary = parser.Boundary();
    ASSERT_EQ(boundary.rfind("----=_NextPart_", 0), 0u);
    // The prefix is 15 characters long. The last dot parts the two numbers, since the time may
    // contain a dot too: "12345.678.42" is read as the time 12345.678 and the random number 42.
    const std::string rest = boundary.substr(15);
    const std::size_t dot = rest.rfind('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_NEAR(std::stod(rest.substr(0, dot)), plat::Now(), 0.01);
    EXPECT_LT(std::stoi(rest.substr(dot + 1)), 1000);

    // Made in a quick row, as a nested message makes them, no boundary begins another.
    std::vector<std::string> made;
    // If "x.4" were the outer boundary and "x.42" the inner one, a reader that compares only line
    // beginnings would take an inner line for an outer one. Each new boundary is checked against
    // all earlier ones in both directions, 435 pairs in all.
    for (int i = 0; i < 30; ++i) {
        parser.GenerateBoundary();
        for (const auto& other : made) {
            ASSERT_FALSE(parser.Boundary().starts_with(other) ||
                         other.starts_with(parser.Boundary()))
                << other << " / " << parser.Boundary();
        }
        made.push_back(parser.Boundary());
    }
}

// ---- Stored settings ----

namespace {

std::string StoredBodies(TclMessageBodies& bodies) {
    plat::MemoryStream stream;
    plat::Writer writer(stream);
    writer.WriteProperties(bodies);
    return stream.DataString();
}

void LoadBodies(const std::string& bytes, TclMessageBodies& bodies) {
    plat::MemoryStream stream(bytes);
    plat::Reader reader(stream);
    reader.ReadProperties(bodies);
}

} // namespace

TEST(Storage, BodiesReadBackEqual) {
    Sample sample;
    TclMessageBodies& bodies = sample.parser.Bodies();
    bodies.Items(0).Header().Add("X-Stored: header line");
    auto& image = dynamic_cast<TclImageBody&>(bodies.Items(2));
    image.SetImageID("original@1");
    const std::string stored = StoredBodies(bodies);

    TclMessageParser fresh;
    // Loading must replace what the collection holds. If it appended instead, this extra body
    // would make the count check in ExpectSameBodies fail.
    AddText(fresh.Bodies(), "replaced");
    LoadBodies(stored, fresh.Bodies());
    ExpectSameBodies(bodies, fresh.Bodies(), true);
    EXPECT_EQ(fresh.Bodies().Items(0).Header(), bodies.Items(0).Header());
    EXPECT_EQ(dynamic_cast<TclTextBody&>(fresh.Bodies().Items(0)).CharSet(), "iso-8859-1");
    // An image gets a new id when its name is read back.
    const std::string& id = dynamic_cast<TclImageBody&>(fresh.Bodies().Items(2)).ImageID();
    EXPECT_NE(id, "original@1");
    // The new id starts with the bare file name and "@". What follows is left open, as only the
    // difference from the old id matters.
    EXPECT_EQ(id.rfind(std::filesystem::path(image.FileName()).filename().string() + "@", 0), 0u);

    // The parser keeps them as "Bodies.Items".
    plat::MemoryStream stream;
    {
        plat::Writer writer(stream);
        writer.WriteProperties(sample.parser);
    }
    EXPECT_NE(stream.DataString().find("Bodies.Items"), std::string::npos);
    // Writing has left the position at the end of the data, so the reader needs it set back to the
    // start.
    stream.SetPosition(0);
    TclMessageParser viaParser;
    plat::Reader reader(stream);
    reader.ReadProperties(viaParser);
    ExpectSameBodies(bodies, viaParser.Bodies(), true);
}

TEST(Storage, NoBodiesStoreNoItems) {
    TclMessageParser parser;
    // The expected bytes end in a NUL, so the length 6 must be given or the string would stop
    // after five.
    EXPECT_EQ(StoredBodies(parser.Bodies()), std::string("VTCS\x01\x00", 6));
}

TEST(Storage, AnUnknownClassStopsReadingAndKeepsWhatWasRead) {
    TclMessageParser parser;
    AddText(parser.Bodies(), "first");
    AddText(parser.Bodies(), "second");
    std::string stored = StoredBodies(parser.Bodies());
    // Searching from the end finds the class name of the second body, so the first stays readable.
    // The replacement also has 11 characters, so no other byte of the stored data shifts.
    const std::size_t second = stored.rfind("TclTextBody");
    stored.replace(second, 11, "TclTextBodX");

    TclMessageParser fresh;
    try {
        LoadBodies(stored, fresh.Bodies());
        FAIL() << "no error";
    } catch (const plat::ClassNotFound& e) {
        EXPECT_STREQ(e.what(), "Class TclTextBodX not found.");
    }
    // The body read before the error stays in the collection, so a caller that catches the
    // exception finds a partly filled one.
    ASSERT_EQ(fresh.Bodies().Count(), 1);
    EXPECT_EQ(dynamic_cast<TclTextBody&>(fresh.Bodies().Items(0)).Strings(),
              (plat::LineList{"first"}));
}

TEST(Storage, TruncatedOrDamagedSettingsFailCleanly) {
    TclMessageParser parser;
    parser.SetBoundary("b");
    AddText(parser.Bodies(), "text");
    auto& attachment = Add<TclAttachmentBody>(parser.Bodies());
    // The file need not exist, because the settings store its name and not its content.
    attachment.SetFileName("no-such-file.bin");
    auto& nested = Add<TclMultipartBody>(parser.Bodies());
    AddText(nested.Bodies(), "inner");
    const std::string stored = StoredBodies(parser.Bodies());

    // Runs over every proper prefix, the empty one included. Wherever the data break off, the
    // reader must report it and not accept a shorter collection.
    for (std::size_t length = 0; length < stored.size(); ++length) {
        TclMessageParser fresh;
        EXPECT_THROW(LoadBodies(stored.substr(0, length), fresh.Bodies()), plat::FilerError)
            << length;
    }
    // Changes one byte at a time in three ways. Some changes still give readable settings, such as
    // another letter within a text, so a load without an error is accepted. An exception of
    // another type would escape the catch and fail the test. A damaged class name therefore has to
    // raise an error that is also a FilerError.
    for (std::size_t at = 0; at < stored.size(); ++at) {
        for (unsigned char flip : {0x01, 0x40, 0xFF}) {
            std::string damaged = stored;
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            TclMessageParser fresh;
            try {
                LoadBodies(damaged, fresh.Bodies());
            } catch (const plat::FilerError&) {
            }
        }
    }
    // An encoding number out of range is damage too.
    std::string badEncoding = stored;
    // The search starts at the first "text/plain", so it meets the data of the first body. The
    // byte behind the one found is the value that gets overwritten.
    const std::size_t integer = badEncoding.find('\x02', badEncoding.find("text/plain"));
    ASSERT_NE(integer, std::string::npos);
    badEncoding[integer + 1] = 9;
    TclMessageParser fresh;
    EXPECT_THROW(LoadBodies(badEncoding, fresh.Bodies()), plat::ReadError);
}
