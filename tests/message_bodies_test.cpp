/*
 * Feeds whole messages to the parser and checks the tree of bodies, the data its events hand out
 * and the progress it reports. Most tests go through Recorder, which installs its handlers when it
 * is built, so they are in place before Parse runs; its stream settings must likewise be changed
 * before that call. The handlers keep copies of the data next to pointers to the bodies, which the
 * tests then compare with the bodies in the parser's tree. Later tests copy trees into other
 * parsers, compose messages from them, and write a parser to a stream and read it back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Common/clMessageParser.h"
#include "platform/Persistent.h"

namespace {

// Test messages are written with bare \n and reach the parser as separate lines. The parser joins
// data lines with \r\n, which is why expected data show \r\n where the message has \n.
plat::LineList Lines(const std::string& text) {
    plat::LineList lines;
    lines.SetText(text);
    return lines;
}

// Uses the library's own encoder, so expected data can be given in plain form and the test checks
// that decoding brings the same bytes back.
std::string Base64(const std::string& data) {
    TclEncoder encoder;
    std::string out;
    encoder.EncodeString(data, out, cmMIMEBase64, false);
    return out;
}

// A parser with its events recorded. Attachments get a memory stream unless told otherwise.
struct Recorder {
    // One OnDataAdded call. The class name and the data are copies, while body points into the
    // parser's tree and holds only as long as the tree does.
    struct Added {
        TclMessageParser* sender;
        TclMessageBody* body;
        std::string className;
        std::string data;
    };
    // One OnGetBodyStream call, recorded whether or not a stream is then supplied.
    struct Asked {
        TclMessageBody* body;
        std::string fileName;
    };

    TclMessageParser parser;
    // Set to false, the request is still recorded but the stream stays null, which tells the
    // parser to drop that attachment's data.
    bool supplyStreams = true;
    std::string streamStart; // what a supplied stream already holds
    std::vector<Added> added;
    std::vector<Asked> asked;
    // Pairs of body index and percent, in the order reported.
    std::vector<std::pair<int, int>> progress;

    // The handlers capture this, so a Recorder must stay where it was built: a copy's handlers
    // would go on recording into the first object.
    Recorder() {
        parser.OnDataAdded = [this](TclMessageParser* sender, TclMessageBody* body,
                                    plat::Stream& data) {
            // The stream must be rewound before the event. ReadRest starts at the current
            // position, so otherwise the recorded data would lack their beginning.
            EXPECT_EQ(data.Position(), 0);
            added.push_back({sender, body, body->BodyClass()->ClassName(), data.ReadRest()});
        };
        parser.OnGetBodyStream = [this](TclMessageParser* sender, TclMessageBody* body,
                                        const std::string& fileName,
                                        std::unique_ptr<plat::Stream>& stream, bool& handled) {
            EXPECT_EQ(sender, &parser);
            // The parser must offer an empty slot and an unset flag; a stream left over from an
            // earlier attachment would mix the data of two bodies.
            EXPECT_EQ(stream, nullptr);
            EXPECT_FALSE(handled);
            asked.push_back({body, fileName});
            if (supplyStreams) {
                auto memory = std::make_unique<plat::MemoryStream>(streamStart);
                // Leaves the position behind the existing bytes, so the parser has to write from
                // where the stream stands. With "kept:" in it, data written from 0 would overwrite
                // that text.
                memory->Seek(0, plat::SeekOrigin::End);
                stream = std::move(memory);
            }
        };
        parser.OnEncodingProgress = [this](TclMessageParser* sender, int bodyNo, int percent) {
            EXPECT_EQ(sender, &parser);
            progress.emplace_back(bodyNo, percent);
        };
    }

    void Parse(const std::string& message) { parser.ParseMessage(Lines(message)); }

    // Lists one level only. The bodies inside a multipart are seen by passing that multipart's own
    // list.
    std::vector<std::string> Classes(const TclMessageBodies& bodies) const {
        std::vector<std::string> names;
        for (int i = 0; i < bodies.Count(); ++i) {
            names.push_back(bodies.Items(i).BodyClass()->ClassName());
        }
        return names;
    }
    std::vector<std::string> Classes() const { return Classes(parser.Bodies()); }

    // The cast to a reference throws std::bad_cast when the body is of another class, so a test
    // cannot go on with a wrongly typed body.
    template <typename T> T& Body(int index) {
        return dynamic_cast<T&>(parser.Bodies().Items(index));
    }
};

using Names = std::vector<std::string>;

// The explicit length is needed because the first \x00 would end the string after nine bytes. 24
// takes the 23 characters written and the literal's own closing zero, so the data hold two zero
// bytes, a high byte and a bare line end, all of which decoding must keep.
const std::string kPdf = std::string("%PDF-1.4\n\x00\x01\x02\xff binary \r\n", 24) + "%%EOF";

// The text part ends in an empty line, so its data end in \r\n, and its "=" at a line end joins
// two lines into one. The preamble before the first boundary and the epilogue after the last must
// not turn up in any body.
const std::string kMixed = "From: a@example.org\n"
                           "Subject: report\n"
                           "MIME-Version: 1.0\n"
                           "Content-Type: multipart/mixed; boundary=\"=_outer\"\n"
                           "\n"
                           "This is a multi-part message in MIME format.\n"
                           "\n"
                           "--=_outer\n"
                           "Content-Type: text/plain; charset=\"iso-8859-1\"\n"
                           "Content-Transfer-Encoding: quoted-printable\n"
                           "\n"
                           "Caf=E9 report, see the =\n"
                           "attachment.\n"
                           "\n"
                           "--=_outer\n"
                           "Content-Type: application/pdf; name=\"report.pdf\"\n"
                           "Content-Transfer-Encoding: base64\n"
                           "Content-Disposition: attachment;\n"
                           "\tfilename=\"report.pdf\"\n"
                           "\n" +
                           Base64(kPdf) +
                           "\n"
                           "--=_outer--\n"
                           "epilogue that is not stored\n";

} // namespace

// The list is compared by address and in order, so adding or moving a registration changes the
// expected list. Looking a class up by name must give the same object, not an equal one.
TEST(MessageBodies, ClassesAreRegisteredInOrderAndKnownByName) {
    const std::vector<TclMessageBodyClass> expected = {
        &TclTextBody::ClassInfo, &TclAttachmentBody::ClassInfo, &TclMultipartBody::ClassInfo,
        &TclImageBody::ClassInfo};
    EXPECT_EQ(BodyClasses(), expected);
    for (TclMessageBodyClass bodyClass : expected) {
        EXPECT_EQ(&plat::FindClass(bodyClass->ClassName()), bodyClass);
    }
    EXPECT_TRUE(TclImageBody::ClassInfo.InheritsFrom(TclAttachmentBody::ClassInfo));
}

// These are the values before any header or file name is applied. An image starts as base64 here,
// whereas a parsed image with no transfer encoding field ends up as cmNone, so the parser must set
// the encoding itself and not leave the default.
TEST(MessageBodies, EachClassStartsWithItsDefaults) {
    TclMessageParser parser;
    TclMessageBodies& bodies = parser.Bodies();
    auto& text = dynamic_cast<TclTextBody&>(bodies.AddBody(&TclTextBody::ClassInfo));
    EXPECT_EQ(text.ContentType(), "text/plain");
    EXPECT_EQ(text.CharSet(), "iso-8859-1");
    EXPECT_EQ(text.Encoding(), cmNone);
    auto& attachment =
        dynamic_cast<TclAttachmentBody&>(bodies.AddBody(&TclAttachmentBody::ClassInfo));
    EXPECT_EQ(attachment.ContentType(), "application/octet-stream");
    EXPECT_EQ(attachment.FileName(), "");
    auto& image = dynamic_cast<TclImageBody&>(bodies.AddBody(&TclImageBody::ClassInfo));
    EXPECT_EQ(image.ContentType(), "");
    EXPECT_EQ(image.ImageID(), "");
    EXPECT_EQ(image.Encoding(), cmMIMEBase64);
    auto& multipart = dynamic_cast<TclMultipartBody&>(bodies.AddBody(&TclMultipartBody::ClassInfo));
    EXPECT_EQ(multipart.ContentType(), "multipart/mixed");
    EXPECT_EQ(multipart.Boundary(), "");
    EXPECT_EQ(multipart.Bodies().Count(), 0);
    // The inner list refers to the outermost parser, not to one of its own; this lets nested
    // bodies report through the same events.
    EXPECT_EQ(&multipart.Bodies().Parser(), &parser);
    // Indexes count from 0 in the order of adding: text 0, attachment 1, image 2.
    EXPECT_EQ(image.Index(), 2);

    TclTextBody& added = bodies.AddText("one\r\ntwo");
    EXPECT_EQ(added.Strings(), (plat::LineList{"one", "two"}));
    // The four bodies added by class and the one that AddText made.
    EXPECT_EQ(bodies.Count(), 5);
}

// The empty line after the header separates it from the text and is not part of it, while the
// later empty line is kept as a line. A text that is not encoded gets a line end after its last
// line too, hence the closing \r\n in the data.
TEST(MessageBodies, PlainMessageIsOneTextBody) {
    Recorder r;
    r.Parse("Subject: hello\nMIME-Version: 1.0\n\nHello\n\nWorld\n");
    ASSERT_EQ(r.Classes(), Names{"TclTextBody"});
    EXPECT_EQ(r.Body<TclTextBody>(0).Strings(), (plat::LineList{"Hello", "", "World"}));
    ASSERT_EQ(r.added.size(), 1u);
    EXPECT_EQ(r.added[0].data, "Hello\r\n\r\nWorld\r\n");
    EXPECT_EQ(r.added[0].sender, &r.parser);
    EXPECT_EQ(r.progress, (std::vector<std::pair<int, int>>{{0, 0}, {0, 100}}));
}

// With no parts, the message's own header supplies the encoding and the charset. The two results
// differ on purpose: the event gets the bytes after transfer decoding, still in the message's
// charset, while Strings holds UTF-8. For Caf=E9 the data contain the byte E9 and the string
// contains C3 A9.
TEST(MessageBodies, SinglePartIsDecodedWithTheMessagesEncodingAndCharset) {
    struct Case {
        const char* what;
        std::string message;
        plat::LineList strings;
        std::string data;
    };
    // Base64 data end exactly where the encoded bytes end, so "line one\r\nline two" gets no
    // further line end, unlike the quoted-printable and plain cases.
    const Case cases[] = {
        {"base64",
         "Content-Transfer-Encoding: base64\n\n" + Base64("line one\r\nline two") + "\n",
         {"line one", "line two"},
         "line one\r\nline two"},
        {"quoted-printable latin-1",
         "Content-Type: text/plain; charset=\"iso-8859-1\"\n"
         "Content-Transfer-Encoding: quoted-printable\n\nCaf=E9 cr=E8me\n",
         {"Caf\xC3\xA9 cr\xC3\xA8me"},
         "Caf\xE9 cr\xE8me\r\n"},
        {"utf-8 text stays utf-8",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
         "Caf\xC3\xA9\n",
         {"Caf\xC3\xA9"},
         "Caf\xC3\xA9\r\n"},
        {"an image type without boundary is still text",
         "Content-Type: image/png\nContent-Disposition: attachment; filename=\"a.png\"\n\nabc\n",
         {"abc"},
         "abc\r\n"},
        {"a NUL does not end the text",
         "Content-Transfer-Encoding: base64\n\n" + Base64(std::string("a\0b\r\nc", 6)) + "\n",
         {std::string("a\0b", 3), "c"},
         std::string("a\0b\r\nc", 6)},
        {"header, empty line, nothing more", "Subject: x\n\n", {}, ""},
        {"an empty last line is dropped", "Subject: x\n\na\n\n", {"a"}, "a\r\n"},
    };
    // A new Recorder for each case keeps bodies and events of one message out of the next.
    for (const auto& c : cases) {
        Recorder r;
        r.Parse(c.message);
        ASSERT_EQ(r.Classes(), Names{"TclTextBody"}) << c.what;
        EXPECT_EQ(r.Body<TclTextBody>(0).Strings(), c.strings) << c.what;
        ASSERT_EQ(r.added.size(), 1u) << c.what;
        EXPECT_EQ(r.added[0].data, c.data) << c.what;
    }
    // Without the empty line that ends a header there is no body at all and no event. This differs
    // from the case above where the empty line is there but nothing follows, which gives one empty
    // text body.
    Recorder noBody;
    noBody.Parse("Subject: only a header\nFrom: a@b");
    EXPECT_EQ(noBody.parser.Bodies().Count(), 0);
    EXPECT_TRUE(noBody.added.empty());
}

// Follows one message through three set-ups that differ only in the attachment's stream. The text
// body needs no stream from the application, so its data are reported in each of them.
TEST(MessageBodies, MixedMessageWithTextAndPdfAttachment) {
    Recorder r;
    r.Parse(kMixed);
    ASSERT_EQ(r.Classes(), (Names{"TclTextBody", "TclAttachmentBody"}));
    auto& text = r.Body<TclTextBody>(0);
    // The = at the line end is a soft break, so two message lines become one string, and E9 is
    // converted from the part's iso-8859-1 to UTF-8.
    EXPECT_EQ(text.Strings(), (plat::LineList{"Caf\xC3\xA9 report, see the attachment."}));
    EXPECT_EQ(text.Encoding(), cmMIMEQuotedPrintable);
    // The part keeps its own header fields, here the type and the transfer encoding, apart from
    // the message's header.
    EXPECT_EQ(text.Header().Count(), 2);
    auto& pdf = r.Body<TclAttachmentBody>(1);
    EXPECT_EQ(pdf.FileName(), "report.pdf");
    EXPECT_EQ(pdf.ContentType(), "application/pdf");
    EXPECT_EQ(pdf.Encoding(), cmMIMEBase64);
    ASSERT_EQ(r.asked.size(), 1u);
    // The body that asks for a stream is the one that stays in the tree, so an application can tie
    // the stream to it.
    EXPECT_EQ(r.asked[0].body, &pdf);
    EXPECT_EQ(r.asked[0].fileName, "report.pdf");
    ASSERT_EQ(r.added.size(), 2u);
    EXPECT_EQ(r.added[0].data, "Caf\xE9 report, see the attachment.\r\n");
    EXPECT_EQ(r.added[1].body, &pdf);
    EXPECT_EQ(r.added[1].data, kPdf);
    // Every body that decodes data reports 0 and then 100 before the next one starts.
    EXPECT_EQ(r.progress, (std::vector<std::pair<int, int>>{{0, 0}, {0, 100}, {1, 0}, {1, 100}}));
    EXPECT_FALSE(r.parser.IsParsing());
    // Nothing of the last body may stay in the parser's working stream once parsing has ended.
    EXPECT_EQ(r.parser.BodyDataStream().Size(), 0);

    // Without a stream from the application the attachment's data are dropped.
    Recorder dropping;
    dropping.supplyStreams = false;
    dropping.Parse(kMixed);
    EXPECT_EQ(dropping.Classes(), (Names{"TclTextBody", "TclAttachmentBody"}));
    EXPECT_EQ(dropping.asked.size(), 1u);
    // The attachment stays in the tree with its name and type; only its data event is missing, as
    // there is nothing to hand out.
    ASSERT_EQ(dropping.added.size(), 1u);
    EXPECT_EQ(dropping.added[0].className, "TclTextBody");

    // A supplied stream receives the data at its position.
    Recorder appending;
    appending.streamStart = "kept:";
    appending.Parse(kMixed);
    ASSERT_EQ(appending.added.size(), 2u);
    // The event sees the stream from position 0, so the bytes that stood there before come first
    // and the decoded ones follow.
    EXPECT_EQ(appending.added[1].data, "kept:" + kPdf);
}

// The inner multipart becomes one body at the top level with its own list, and the attachment
// after it must land in the outer list again. That works only if the inner parse stops at
// --inner-- and leaves the outer boundary to the outer level.
TEST(MessageBodies, AlternativeNestedInMixedReportsThroughTheTopParser) {
    const std::string message = "Content-Type: multipart/mixed; boundary=\"outer\"\n"
                                "\n"
                                "--outer\n"
                                "Content-Type: multipart/alternative; boundary=\"inner\"\n"
                                "\n"
                                "--inner\n"
                                "Content-Type: text/plain; charset=\"us-ascii\"\n"
                                "\n"
                                "plain version\n"
                                "--inner\n"
                                "Content-Type: text/html; charset=\"us-ascii\"\n"
                                "Content-Transfer-Encoding: base64\n"
                                "\n" +
                                Base64("<p>html version</p>") +
                                "\n"
                                "--inner--\n"
                                "\n"
                                "--outer\n"
                                "Content-Type: application/octet-stream\n"
                                "Content-Disposition: attachment; filename=\"data.bin\"\n"
                                "\n"
                                "raw\n"
                                "--outer--\n";
    Recorder r;
    r.Parse(message);
    ASSERT_EQ(r.Classes(), (Names{"TclMultipartBody", "TclAttachmentBody"}));
    auto& alternative = r.Body<TclMultipartBody>(0);
    EXPECT_EQ(alternative.ContentType(), "multipart/alternative");
    EXPECT_EQ(alternative.Boundary(), "inner");
    // The html alternative is a text body as well: the subtype is kept in ContentType and does not
    // choose the class.
    ASSERT_EQ(r.Classes(alternative.Bodies()), (Names{"TclTextBody", "TclTextBody"}));
    auto& html = dynamic_cast<TclTextBody&>(alternative.Bodies().Items(1));
    EXPECT_EQ(html.Strings(), (plat::LineList{"<p>html version</p>"}));
    EXPECT_EQ(html.ContentType(), "text/html");
    EXPECT_EQ(dynamic_cast<TclTextBody&>(alternative.Bodies().Items(0)).Strings(),
              (plat::LineList{"plain version"}));

    // The nested text bodies report with the top parser as sender, and they are the bodies
    // the tree holds.
    ASSERT_EQ(r.added.size(), 3u);
    for (const auto& a : r.added) {
        EXPECT_EQ(a.sender, &r.parser);
    }
    // Events come in message order, the nested parts before the outer attachment. The data have no
    // closing \r\n because the line end before a boundary belongs to the boundary.
    EXPECT_EQ(r.added[0].data, "plain version");
    EXPECT_EQ(r.added[1].data, "<p>html version</p>");
    // Comparing addresses shows that the event was given the stored body and not a temporary one
    // from the nested parse.
    EXPECT_EQ(r.added[1].body, &html);
    EXPECT_EQ(r.added[2].data, "raw");
    // Only the top-level bodies that decode data report progress; the multipart decodes none.
    EXPECT_EQ(r.progress, (std::vector<std::pair<int, int>>{{1, 0}, {1, 100}}));
}

// The part names two files and an id. The image class is chosen by the image/png type although the
// disposition says attachment.
TEST(MessageBodies, InlineImageWithContentId) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    Recorder r;
    r.Parse("Content-Type: multipart/related; boundary=\"rel\"\n"
            "\n"
            "--rel\n"
            "Content-Type: text/html\n"
            "\n"
            "<img src=\"cid:logo@x\">\n"
            "--rel\n"
            "Content-Type: image/png; name=\"logo.png\"\n"
            "Content-Disposition: attachment; filename=\"other.png\"\n"
            "Content-ID: <logo@x>\n"
            "\n" +
            Base64(png) + "\n--rel--\n");
    ASSERT_EQ(r.Classes(), (Names{"TclTextBody", "TclImageBody"}));
    auto& image = r.Body<TclImageBody>(1);
    // For an image the name on the type wins over the disposition's. A plain attachment does the
    // opposite and takes the disposition's name first.
    EXPECT_EQ(image.FileName(), "logo.png");
    // The angle brackets of the Content-ID field are removed, so the id matches what a cid: link
    // in the html holds.
    EXPECT_EQ(image.ImageID(), "logo@x");
    EXPECT_EQ(image.ContentType(), "image/png");
    // No transfer encoding named is 7bit, also for an image: the data stand as they came.
    EXPECT_EQ(image.Encoding(), cmNone);
    ASSERT_EQ(r.added.size(), 2u);
    // The part holds base64 text but does not say so in its header, so that text itself is the
    // expected data and not the decoded picture.
    EXPECT_EQ(r.added[1].data, Base64(png));

    // Without a name in the type the disposition's file name stays.
    Recorder unnamed;
    unnamed.Parse("Content-Type: multipart/related; boundary=\"rel\"\n\n--rel\n"
                  "Content-Type: image/gif\nContent-Disposition: inline; filename=\"a.gif\"\n\n"
                  "R0lGODlh\n--rel--\n");
    ASSERT_EQ(unnamed.Classes(), Names{"TclImageBody"});
    EXPECT_EQ(unnamed.Body<TclImageBody>(0).FileName(), "a.gif");
    EXPECT_EQ(unnamed.Body<TclImageBody>(0).ImageID(), "");
}

// A part's lines are joined with \r\n and the last one gets none: "one" and "two" give
// "one\r\ntwo", and "one" with an empty line after it gives "one\r\n". A boundary counts only as a
// whole line, apart from blanks after it, and the closing one ends the search for parts.
TEST(MessageBodies, PartBoundariesAndTheirEdgeCases) {
    // Classes and data are compared in message order. File names are listed only for bodies that
    // ask for a stream, so text bodies add nothing there, and an unnamed attachment or image adds
    // an empty string.
    struct Case {
        const char* what;
        std::string message;
        Names classes;
        std::vector<std::string> data;
        std::vector<std::string> fileNames = {}; // asked for, in order
    };
    const std::string mixed = "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
    const Case cases[] = {
        {"preamble and epilogue give nothing; the line end before a boundary is not data",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\npreamble\n--b\n\none\ntwo\n--b--\n"
         "epilogue\n",
         {"TclTextBody"},
         {"one\r\ntwo"}},
        {"an empty last line gives the data a last line end",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n\none\n\n--b--\n",
         {"TclTextBody"},
         {"one\r\n"}},
        {"unquoted boundary",
         "Content-Type: multipart/mixed; boundary=plain\n\n--plain\nContent-Type: text/plain\n\n"
         "a\n--plain\nContent-Type: text/plain\n\nb\n--plain--\n",
         {"TclTextBody", "TclTextBody"},
         {"a", "b"}},
        {"a boundary inside a line is data",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n\nbefore\nsee --b here\nafter\n"
         "--b--\n",
         {"TclTextBody"},
         {"before\r\nsee --b here\r\nafter"}},
        {"a longer boundary that begins with this one is data",
         "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n\n--b10\n--b1x--\n--b1--\n",
         {"TclTextBody"},
         {"--b10\r\n--b1x--"}},
        {"blanks after a delimiter",
         mixed + "--b \t\n\none\n--b--  \nepilogue\n",
         {"TclTextBody"},
         {"one"}},
        {"after the closing delimiter only epilogue, no more parts",
         mixed + "--b\n\none\n--b--\n--b\n\ntwo\n--b--\n",
         {"TclTextBody"},
         {"one"}},
        {"boundary named, no boundary line",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\nx\n",
         {},
         {}},
        {"a part whose first data line is a boundary has no data",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n\n--b\n\nz\n--b--\n",
         {"TclTextBody", "TclTextBody"},
         {"", "z"}},
        {"attachment without parameters",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Disposition: attachment\n"
         "\nfile\n--b--\n",
         {"TclAttachmentBody"},
         {"file"},
         {""}},
        {"image whatever the disposition, and no transfer encoding is 7bit",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: image/png\n"
         "Content-Disposition: inline\n\nAAEC\n--b--\n",
         {"TclImageBody"},
         {"AAEC"},
         {""}},
        {"an image in base64 is decoded",
         mixed + "--b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\nAAEC\n--b--\n",
         {"TclImageBody"},
         {std::string("\0\1\2", 3)},
         {""}},
        {"an image in binary is not",
         mixed + "--b\nContent-Type: image/jpeg\nContent-Transfer-Encoding: binary\n\n"
                 "bogus jpeg data\n--b--\n",
         {"TclImageBody"},
         {"bogus jpeg data"},
         {""}},
        {"a signature without disposition is a file, named on its type",
         mixed + "--b\n\nsigned\n--b\nContent-Type: application/pgp-signature; "
                 "name=\"signature.asc\"\n\n"
                 "-----BEGIN PGP SIGNATURE-----\n--b\nContent-Type: "
                 "application/octet-stream\n\nraw\n--b--\n",
         {"TclTextBody", "TclAttachmentBody", "TclAttachmentBody"},
         {"signed", "-----BEGIN PGP SIGNATURE-----", "raw"},
         {"signature.asc", ""}},
        {"a header that runs to the end has no data",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n"
         "X-Last: line",
         {"TclTextBody"},
         {""}},
        {"a boundary on the last line",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n\nfirst\n--b",
         {"TclTextBody", "TclTextBody"},
         {"first", ""}},
        {"no closing boundary: the data run to the end",
         "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n\nx\ny\n",
         {"TclTextBody"},
         {"x\r\ny"}},
    };
    // Whole lists are compared, so a missing, extra or misplaced part fails the case, even when
    // the other parts are right.
    for (const auto& c : cases) {
        Recorder r;
        r.Parse(c.message);
        EXPECT_EQ(r.Classes(), c.classes) << c.what;
        std::vector<std::string> data;
        for (const auto& a : r.added) {
            data.push_back(a.data);
        }
        EXPECT_EQ(data, c.data) << c.what;
        std::vector<std::string> fileNames;
        for (const auto& a : r.asked) {
            fileNames.push_back(a.fileName);
        }
        // Text bodies must not ask for a stream; a request from one would show here as an extra
        // entry.
        EXPECT_EQ(fileNames, c.fileNames) << c.what;
    }
}

// The supplied stream starts with "old", which tells the two ways apart. Good base64 is added
// after it: QUJD is ABC and REVG is DEF, so "oldABCDEF". When decoding fails, "old" is gone and
// the text is there instead, as with the "!" case. In the quoted-printable case "old" is gone too,
// =41 has become A and =ZZ stands as it was.
TEST(MessageBodies, DataThatDoNotDecodeAreKeptRaw) {
    const std::string head = "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                             "Content-Type: application/octet-stream\n"
                             "Content-Disposition: attachment; filename=\"f\"\n";
    struct Case {
        const char* what;
        std::string encoding;
        std::string raw;
        std::string expected;
    };
    const Case cases[] = {
        // Decoded data go in at the supplied stream's position.
        {"a blank inside base64 is skipped", "base64", "QUJD REVG", "oldABCDEF"},
        {"a stray byte in base64", "base64", "QUJD!REVG", "QUJD!REVG"},
        // Quoted-printable decoding keeps a broken escape and goes on.
        {"a broken escape in quoted-printable", "quoted-printable", "ab=ZZcd=41", "ab=ZZcdA"},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.streamStart = "old";
        r.Parse(head + "Content-Transfer-Encoding: " + c.encoding + "\n\n" + c.raw + "\n--b--\n");
        ASSERT_EQ(r.added.size(), 1u) << c.what;
        // The fallback empties the stream before it copies.
        EXPECT_EQ(r.added[0].data, c.expected) << c.what;
    }
}

namespace {
// Puts another body next to the copied one, so the attachment is composed as one part of several.
void AddTextBody(TclMessageParser& parser) {
    parser.Bodies().AddText("text");
}
} // namespace

// A file name has one of two origins, and the body remembers which. A name from a message is only
// text; a name set by the application refers to a file that may be opened. The file here really
// exists, so any look at it would show in the encoding or in the composed lines.
TEST(MessageBodies, NamesFromMessagesAreNeverLookedUpButTheApplicationsAre) {
    // The process id in the name keeps test runs at the same time from writing or removing each
    // other's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("vantrel_bodies_" + std::to_string(::getpid()) + ".bin");
    {
        // The block closes the file before parsing starts, so its bytes are written out by then.
        // Control bytes make it binary, which leads to base64 if the file is looked at.
        std::ofstream file(path, std::ios::binary);
        file << std::string(100, '\x01');
    }
    Recorder r;
    r.Parse("Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
            "Content-Disposition: attachment; filename=\"" +
            path.string() + "\"\n\nx\n--b--\n");
    auto& parsed = r.Body<TclAttachmentBody>(0);
    EXPECT_EQ(parsed.FileName(), path.string());
    // cmNone comes from the part's header, which names no encoding. A look at the file would have
    // given cmMIMEBase64, as it does further down.
    EXPECT_EQ(parsed.Encoding(), cmNone);
    EXPECT_TRUE(parsed.FileNameReceived());

    // A copy made later, outside any parse, still holds a received name: the file is neither
    // looked at for its encoding nor read to compose the part.
    TclMessageParser copy;
    copy.SetBodies(r.parser.Bodies());
    AddTextBody(copy);
    auto& copied = dynamic_cast<TclAttachmentBody&>(copy.Bodies().Items(0));
    EXPECT_TRUE(copied.FileNameReceived());
    EXPECT_EQ(copied.Encoding(), cmNone);
    plat::LineList composed;
    try {
        copy.BuildBodies(composed);
        // This does not leave the test as FAIL would, so the file is still removed at the end.
        ADD_FAILURE() << "composed from a received name";
    } catch (const plat::StreamError& e) {
        EXPECT_NE(std::string(e.what()).find("came with a received message"), std::string::npos);
    }
    // The lines composed before the exception are searched in both forms the data could take: the
    // raw byte, and AQEB, which is base64 for three bytes of value 1.
    for (const std::string& line : composed.Lines()) {
        EXPECT_EQ(line.find('\x01'), std::string::npos) << "the file's data were read";
        EXPECT_EQ(line.find("AQEB"), std::string::npos) << "the file's data were read";
    }

    // The application naming the same file makes it its own.
    copied.SetFileName(path.string());
    EXPECT_FALSE(copied.FileNameReceived());
    EXPECT_EQ(copied.Encoding(), cmMIMEBase64);

    TclMessageParser parser;
    auto& body =
        dynamic_cast<TclAttachmentBody&>(parser.Bodies().AddBody(&TclAttachmentBody::ClassInfo));
    body.SetFileName(path.string());
    EXPECT_EQ(body.Encoding(), cmMIMEBase64);
    EXPECT_FALSE(body.FileNameReceived());
    // A name that leads to no file must not throw here, and the encoding is still base64.
    body.SetFileName("/nonexistent/vantrel/file.txt");
    EXPECT_EQ(body.Encoding(), cmMIMEBase64);
    std::filesystem::remove(path);
}

// Copying goes down into the inner list and must carry the mark along with the name. Composing
// then fails from inside the multipart, and the exception has to reach the caller of BuildBodies.
TEST(MessageBodies, NestedReceivedNamesStayReceivedInCopies) {
    Recorder r;
    r.Parse("Content-Type: multipart/mixed; boundary=\"o\"\n\n--o\n"
            "Content-Type: multipart/mixed; boundary=\"i\"\n\n--i\n"
            "Content-Disposition: attachment; filename=\"/etc/hostname\"\n\nx\n--i--\n--o--\n");
    TclMessageParser copy;
    copy.SetBodies(r.parser.Bodies());
    auto& nested = dynamic_cast<TclMultipartBody&>(copy.Bodies().Items(0));
    auto& attachment = dynamic_cast<TclAttachmentBody&>(nested.Bodies().Items(0));
    EXPECT_EQ(attachment.FileName(), "/etc/hostname");
    EXPECT_TRUE(attachment.FileNameReceived());
    plat::LineList composed;
    EXPECT_THROW(copy.BuildBodies(composed), plat::StreamError);
}

// The type is "image/" and whatever follows the last dot of the file name, its case unchanged, so
// photo.JPG gives image/JPG. Directories are cut off first, with either slash: the dot in a.b is
// not taken for an extension, and noext gives a bare "image/".
TEST(MessageBodies, ImageNamesGiveTheIdAndTheContentType) {
    struct Case {
        std::string fileName;
        std::string contentType;
        std::string idName;
    };
    const Case cases[] = {
        {"photo.JPG", "image/JPG", "photo.JPG"},
        {"dir/pic.png", "image/png", "pic.png"},
        {"c:\\pics\\a.b\\noext", "image/", "noext"},
        {"archive.tar.gz", "image/gz", "archive.tar.gz"},
    };
    for (const auto& c : cases) {
        TclMessageParser parser;
        auto& image =
            dynamic_cast<TclImageBody&>(parser.Bodies().AddBody(&TclImageBody::ClassInfo));
        image.SetFileName(c.fileName);
        EXPECT_EQ(image.ContentType(), c.contentType) << c.fileName;
        const std::string& id = image.ImageID();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix: the bare file name and an @.
        ASSERT_EQ(id.rfind(c.idName + "@", 0), 0u) << id;
        // A day count with its fraction, ".", and a number below 1000.
        const std::string rest = id.substr(c.idName.size() + 1);
        // The day count has a dot of its own, so the last dot is the one that separates the
        // number. In 45000.5.17 the parts are 45000.5 and 17.
        const std::size_t dot = rest.rfind('.');
        ASSERT_NE(dot, std::string::npos) << id;
        EXPECT_GT(std::stod(rest.substr(0, dot)), 40000.0) << id;
        EXPECT_LT(std::stoi(rest.substr(dot + 1)), 1000) << id;
    }
}

// SetBodies fills a second parser with bodies of the same classes and values, held by that parser.
// Single bodies are then copied with Assign, which takes the values its class knows and refuses a
// source that is no body.
TEST(MessageBodies, AssignCopiesByClass) {
    Recorder r;
    r.Parse(kMixed);
    TclMessageParser copy;
    copy.SetBodies(r.parser.Bodies());
    ASSERT_EQ(copy.Bodies().Count(), 2);
    auto& text = dynamic_cast<TclTextBody&>(copy.Bodies().Items(0));
    EXPECT_EQ(text.Strings(), r.Body<TclTextBody>(0).Strings());
    EXPECT_EQ(text.CharSet(), "iso-8859-1");
    EXPECT_EQ(text.Header(), r.Body<TclTextBody>(0).Header());
    // The copy takes the effective encoding: the source parser holds two bodies.
    EXPECT_EQ(text.Encoding(), cmMIMEQuotedPrintable);
    auto& pdf = dynamic_cast<TclAttachmentBody&>(copy.Bodies().Items(1));
    EXPECT_EQ(pdf.FileName(), "report.pdf");
    EXPECT_EQ(pdf.ContentType(), "application/pdf");

    TclMessageParser other;
    auto& image = dynamic_cast<TclImageBody&>(other.Bodies().AddBody(&TclImageBody::ClassInfo));
    // An id set by hand, with no file name involved, has to be copied as it is and not made anew.
    image.SetImageID("id@1");
    auto& target = dynamic_cast<TclImageBody&>(copy.Bodies().AddBody(&TclImageBody::ClassInfo));
    target.Assign(image);
    EXPECT_EQ(target.ImageID(), "id@1");
    auto& textTarget = dynamic_cast<TclTextBody&>(copy.Bodies().Items(0));
    // A parser is not something a text body can copy from, so the call throws and does not quietly
    // leave the target as it was.
    EXPECT_THROW(textTarget.Assign(copy), plat::ConvertError);
}

// The name on the type is used only when the disposition has none. Encoded names are decoded to
// UTF-8 in both notations, so =?utf-8?B?...?= and name*= give the same file name.
TEST(MessageBodies, AnAttachmentNamedOnlyOnItsTypeTakesThatName) {
    struct Case {
        const char* what;
        std::string fields;
        std::string fileName;
    };
    const Case cases[] = {
        {"the disposition's name wins",
         "Content-Type: application/pdf; name=\"type.pdf\"\n"
         "Content-Disposition: attachment; filename=\"disposition.pdf\"\n",
         "disposition.pdf"},
        {"only the type names it",
         "Content-Type: application/pdf; name=\"type.pdf\"\nContent-Disposition: attachment;\n",
         "type.pdf"},
        {"an encoded name on the type",
         "Content-Type: application/pdf; name=\"=?utf-8?B?w6l0w6kucGRm?=\"\n"
         "Content-Disposition: attachment; size=3\n",
         "\xC3\xA9t\xC3\xA9.pdf"},
        {"an RFC 2231 name on the type",
         "Content-Type: application/pdf; name*=utf-8''%C3%A9t%C3%A9.pdf\n"
         "Content-Disposition: attachment\n",
         "\xC3\xA9t\xC3\xA9.pdf"},
        {"no name at all", "Content-Disposition: attachment; size=3\n", ""},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.Parse("Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n" + c.fields +
                "\nabc\n--b--\n");
        ASSERT_EQ(r.Classes(), Names{"TclAttachmentBody"}) << c.what;
        EXPECT_EQ(r.Body<TclAttachmentBody>(0).FileName(), c.fileName) << c.what;
        // The application is asked even when there is no name at all, and it must see the same
        // decoded name that the body holds.
        ASSERT_EQ(r.asked.size(), 1u) << c.what;
        EXPECT_EQ(r.asked[0].fileName, c.fileName) << c.what;
    }
}

namespace {
// No boundary may hold another, so each ends in a character no number holds.
std::string Level(int level) {
    return "b" + std::to_string(level) + "_";
}

// Multiparts nested depth deep, the innermost holding one text part.
std::string NestedMessage(int depth) {
    std::string text = "Content-Type: multipart/mixed; boundary=\"" + Level(0) + "\"\n\n";
    for (int i = 0; i < depth; ++i) {
        text += "--" + Level(i) + "\nContent-Type: multipart/mixed; boundary=\"" + Level(i + 1) +
                "\"\n\n";
    }
    text += "--" + Level(depth) + "\nContent-Type: text/plain\n\ndeep\n";
    for (int i = depth; i >= 0; --i) {
        text += "--" + Level(i) + "--\n";
    }
    return text;
}

// The levels of multipart bodies from the top, and the first body that is not one.
int MultipartLevels(const TclMessageBodies& top, const TclMessageBody*& below) {
    int levels = 0;
    const TclMessageBodies* bodies = &top;
    for (;;) {
        EXPECT_EQ(bodies->Count(), 1) << "at level " << levels;
        below = &bodies->Items(0);
        const auto* multipart = dynamic_cast<const TclMultipartBody*>(below);
        if (!multipart) {
            return levels;
        }
        ++levels;
        bodies = &multipart->Bodies();
    }
}
} // namespace

// 10 is well within the limit, 62 is the last depth that fits, 63 is the first that does not, and
// 200 is far beyond it. The parser must not fail on the deeper ones: it stops making multiparts
// and keeps the rest as text.
TEST(MessageBodies, NestingIsParsedAsDeepAsStoredSettingsHoldAndDeeperPartsStayData) {
    // 62 levels of multipart bodies fit: with the text inside them and the parser's own object
    // that is the 64 levels stored settings read.
    for (int depth : {10, 62, 63, 200}) {
        Recorder r;
        r.Parse(NestedMessage(depth));
        const TclMessageBody* below = nullptr;
        const int levels = MultipartLevels(r.parser.Bodies(), below);
        EXPECT_EQ(levels, std::min(depth, 62)) << depth;
        const auto* text = dynamic_cast<const TclTextBody*>(below);
        ASSERT_NE(text, nullptr) << depth;
        if (depth <= 62) {
            EXPECT_EQ(text->Strings(), plat::LineList{"deep"});
            EXPECT_EQ(r.added.size(), 1u);
        } else {
            // The deepest part keeps everything below it as its text, up to its parent's end.
            EXPECT_EQ(text->ContentType(), "multipart/mixed");
            EXPECT_EQ(text->Strings()[0], "--" + Level(63)) << depth;
            EXPECT_EQ(text->Strings()[text->Strings().Count() - 1], "--" + Level(63) + "--");
            // Each unopened multipart gives three lines (boundary, type, empty line), the text
            // part four, and each closing boundary one. For depth 63 that is 0 + 4 + 1 = 5 lines;
            // for depth 200 it is 411 + 4 + 138 = 553.
            EXPECT_EQ(text->Strings().Count(), 3 * (depth - 63) + 4 + depth - 62);
        }

        plat::MemoryStream stream;
        {
            // Writing and reading back shows that whatever the parser accepts can also be stored:
            // a tree one level deeper than the reader takes would be written but could not be
            // read.
            plat::Writer writer(stream);
            writer.WriteProperties(r.parser);
        }
        // Writing leaves the position at the end, so without this the reader would find no data.
        stream.SetPosition(0);
        TclMessageParser back;
        plat::Reader reader(stream);
        ASSERT_NO_THROW(reader.ReadProperties(back)) << depth;
        // The same number of levels must come back. This call also points below into the second
        // parser's tree.
        EXPECT_EQ(MultipartLevels(back.Bodies(), below), levels) << depth;
    }
}
