/*
 * Feeds hand-written mail headers to a parser and compares the fields it yields, then checks when
 * the parser notifies, what it copies and who frees it. Input reaches ParseMessage as a list of
 * lines, either written out or cut from raw CRLF text by Split. Dates are compared as text in one
 * fixed time zone, or between two readings of the clock where the parse start time is expected.
 * Many tests reuse one parser for several messages, so they also prove that a parse leaves nothing
 * of the previous message behind. Notifications are counted by a small wrapper around the parser
 * that hooks its change handler.
 */
#include <gtest/gtest.h>

#include "Common/clMessageParser.h"
#include "platform/Exception.h"
#include "support/date_text.h"

namespace plat {
// GoogleTest finds this through the namespace of its argument, so it has to stay in plat; in the
// unnamed namespace below it would not be picked up for a LineList in a failed comparison.
void PrintTo(const LineList& lines, std::ostream* os) {
    *os << '"' << lines.Text() << '"';
}
} // namespace plat

namespace {

// Header values are read in a fixed zone, whatever the machine's zone is.
const testsupport::ScopedTimeZone berlin("Europe/Berlin");

// Gives the date as local text. Headers with no Date field, or with an unrecognised month, are
// expected as "0", while the other unreadable dates keep the time the parse began and so are
// tested by range, not by text.
std::string Text(plat::DateTime value) {
    return testsupport::DateText(value);
}

// The last line needs no line end: the corpus case ending in "Subject: last" still yields that
// subject.
plat::LineList Split(const std::string& text) {
    plat::LineList lines;
    lines.SetText(text);
    return lines;
}

TEST(MessageParser, DefaultsAfterCreation) {
    // The creation time cannot be known exactly, so one reading of the clock before the
    // constructor and one after it enclose it.
    plat::DateTime before = plat::Now();
    TclMessageParser parser;
    EXPECT_EQ(parser.Subject(), "");
    EXPECT_EQ(parser.From(), "");
    EXPECT_TRUE(parser.ToList().Empty());
    EXPECT_EQ(parser.Priority(), mpNormal);
    EXPECT_GE(parser.Date(), before);
    EXPECT_LE(parser.Date(), plat::Now());
    // The charset and content type set here last only until a parse: ContentTypeFields expects
    // both to be empty after a header without a Content-Type. The same goes for mfNone, which a
    // parse there replaces with mfMIME or mfUUencode.
    EXPECT_EQ(parser.CharSet(), "iso-8859-1");
    EXPECT_EQ(parser.ContentType(), "text/plain");
    EXPECT_EQ(parser.ContentSubType(), "");
    EXPECT_EQ(parser.MessageFormat(), mfNone);
    EXPECT_EQ(parser.Encoding(), cmNone);
    EXPECT_EQ(parser.MailAgent(), "Ombrivale v 3.4");
    EXPECT_EQ(parser.Bodies().Count(), 0);
    EXPECT_EQ(parser.UpdateCount(), 0);
    EXPECT_FALSE(parser.IsParsing());
    EXPECT_FALSE(parser.IsMultipart());
}

// ---- A corpus of real-world header shapes ----

struct HeaderCase {
    const char* what;
    std::string header;
    // Expected text is UTF-8 whatever charset the header used. The koi8-r bytes F0 D2 C9, for
    // example, must come out as D0 9F D1 80 D0 B8.
    std::string subject;
    std::string from;
    std::string date;
};

// Names the case in test listings.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.what;
}

// The header text is the parameter, so a new header shape needs only another entry in the list
// below, not another test.
class HeaderCorpus : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCorpus, SubjectFromAndDate) {
    const HeaderCase& c = GetParam();
    TclMessageParser parser;
    parser.ParseMessage(Split(c.header));
    EXPECT_EQ(parser.Subject(), c.subject) << c.what;
    EXPECT_EQ(parser.From(), c.from) << c.what;
    // Compares local time: 09:15 +0100 in February stays 09:15, while 12:00 +0000 in June becomes
    // 14:00 because summer time is two hours ahead of UTC.
    EXPECT_EQ(Text(parser.Date()), c.date) << c.what;
}

// Folding is undone in two ways. Between encoded words the line break and its blank vanish, so the
// blank before "et" comes from the underscore in "_et_cr=E8me"; in plain text the blank stays,
// giving "Hello world". The October date lies half an hour before summer time ends, so 00:30 UTC
// is still 02:30 local. The literals are split before "e aus" because a hex escape would otherwise
// swallow the "e" as another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderCorpus,
    ::testing::Values(
        HeaderCase{"UTF-8 encoded subject and sender",
                   "Return-Path: <j@example.org>\r\n"
                   "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n"
                   "\tby pop.example.com with ESMTPS id 4F2; Tue, 03 Feb 2004 09:15:02 +0100\r\n"
                   "From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <j@example.org>\r\n"
                   "To: ann@example.com\r\n"
                   "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n"
                   "Date: Tue, 03 Feb 2004 09:15:00 +0100\r\n"
                   "MIME-Version: 1.0\r\n"
                   "Content-Type: text/plain; charset=UTF-8\r\n"
                   "Content-Transfer-Encoding: 8bit\r\n"
                   "\r\n"
                   "Body line\r\n",
                   "Gr\xC3\xBC\xC3\x9F"
                   "e aus K\xC3\xB6ln",
                   "\"J\xC3\xB6rg M\xC3\xBCller\" <j@example.org>", "2004-02-03 09:15:00"},
        HeaderCase{"folded subject of several encoded words",
                   "Subject: =?iso-8859-1?Q?Caf=E9_au_lait?=\r\n"
                   " =?iso-8859-1?Q?_et_cr=E8me?=\r\n"
                   "From: \"Doe, John\" <jdoe@example.com>\r\n"
                   "Date: 14 Jun 2004 12:00:00 +0000\r\n",
                   "Caf\xC3\xA9 au lait et cr\xC3\xA8me", "\"Doe, John\" <jdoe@example.com>",
                   "2004-06-14 14:00:00"},
        HeaderCase{"folded plain subject", "Subject: Hello\r\n world\r\nFrom: ann@example.com\r\n",
                   "Hello world", "ann@example.com", "0"},
        HeaderCase{"date with a day name and a zone comment",
                   "Date: Sun, 31 Oct 2004 00:30:00 +0000 (UTC)\r\nSubject: x\r\n", "x", "",
                   "2004-10-31 02:30:00"},
        HeaderCase{"date without a day name, in a folded field",
                   "Date: 3 Feb 2004\r\n 08:15:00 -0000\r\nSubject: y\r\n", "y", "",
                   "2004-02-03 09:15:00"},
        HeaderCase{"no empty line at the end", "From: Ann <ann@example.com>\r\nSubject: last",
                   "last", "Ann <ann@example.com>", "0"},
        HeaderCase{"plain subject in the message charset",
                   "Content-Type: text/plain; charset=\"koi8-r\"\r\nSubject: \xF0\xD2\xC9\r\n",
                   "\xD0\x9F\xD1\x80\xD0\xB8", "", "0"},
        HeaderCase{"a charset that does not keep ASCII leaves ASCII fields as they are",
                   "Content-Type: text/plain; charset=\"utf-16\"\r\nSubject: Hello there\r\n"
                   "From: Ann <ann@example.com>\r\nDate: Tue, 03 Feb 2004 09:15:00 +0100\r\n",
                   "Hello there", "Ann <ann@example.com>", "2004-02-03 09:15:00"},
        HeaderCase{"field names in capitals, first of two",
                   "SUBJECT: first\r\nSubject: second\r\nFROM: a@b\r\n", "first", "a@b", "0"},
        HeaderCase{"the body is not header",
                   "Subject: s\r\n\r\nDate: 3 Feb 2004 08:15:00 +0000\r\n", "s", "", "0"},
        HeaderCase{"unrecognised month", "Date: Tue, 03 Fbr 2004 09:15:00 +0100\r\n", "", "", "0"},
        HeaderCase{"empty message", "", "", "", "0"}));

TEST(MessageParser, UnreadableDateKeepsTheParseStartTime) {
    TclMessageParser parser;
    // Each value fails in another place: an hour that is no number, a day that February lacks, and
    // a zone whose minutes reach 99.
    for (const char* date : {"Tue, 03 Feb 2004 xx:15:00 +0100", "31 Feb 2004 10:00:00 +0000",
                             "3 Feb 2004 10:00:00 +0199"}) {
        // Read anew in each round, because the parser is shared and a date kept from the round
        // before must not pass for the new start time.
        plat::DateTime before = plat::Now();
        parser.ParseMessage(plat::LineList{std::string("Date: ") + date, "Subject: s"});
        EXPECT_GE(parser.Date(), before) << date;
        EXPECT_LE(parser.Date(), plat::Now()) << date;
        // A date that cannot be read does not stop the parse; the field after it is still taken.
        EXPECT_EQ(parser.Subject(), "s") << date;
    }
}

TEST(MessageParser, RecipientsSplitBetweenAddressesOnly) {
    TclMessageParser parser;
    // A comma splits only outside quotes, comments and encoded words. In the Cc line, "<a@x>"
    // loses its brackets, the two commas in a row leave an empty item, the comment "(Bee, Ltd)"
    // becomes a quoted name, and =2C turns into a comma without splitting; the comma at the end
    // adds no item. In the Bcc line the escaped quote does not close the string, so the comma
    // after it still belongs to the name.
    parser.ParseMessage(plat::LineList{
        "To: ann, \"Doe, John\" <jdoe>",
        "Cc: <a@x>,,b@x (Bee, Ltd), =?utf-8?Q?M=C3=BCller=2C_H?= <h@x>,",
        "Bcc: \"a \\\" , b\" <q@x>",
    });
    EXPECT_EQ(parser.ToList(), (plat::LineList{"ann", "\"Doe, John\" <jdoe>"}));
    EXPECT_EQ(parser.CCList(),
              (plat::LineList{"a@x", "", "\"Bee, Ltd\" <b@x>", "\"M\xC3\xBCller, H\" <h@x>"}));
    EXPECT_EQ(parser.BCCList(), (plat::LineList{"\"a \\\" , b\" <q@x>"}));

    // The lists filled by the first message must be emptied by a parse that finds no recipients,
    // not merely left alone.
    parser.ParseMessage(plat::LineList{"Subject: none"});
    EXPECT_TRUE(parser.ToList().Empty());
    EXPECT_TRUE(parser.CCList().Empty());
}

TEST(MessageParser, PriorityFromTheFirstFieldThatDecides) {
    struct PriorityCase {
        plat::LineList header;
        TclMessagePriority expected;
    };
    // Only a value that means high or low decides. "Importance: normal" and an empty Importance
    // both pass the choice on to the next field, so the first with "X-Priority: 5" gives low. The
    // whole value counts: "1" is high, but "1 (Highest)" matches nothing and stays normal. Letter
    // case is ignored, as "LOW" and "high" show.
    const PriorityCase cases[] = {
        {{"X-Priority: 1"}, mpHigh},
        {{"X-Priority: 5"}, mpLow},
        {{"X-Priority: 1 (Highest)"}, mpNormal},
        {{"X-Priority: 3"}, mpNormal},
        {{"Importance: high", "X-Priority: 5"}, mpHigh},
        {{"Importance: normal", "X-Priority: 5"}, mpLow},
        {{"X-MSMail-Priority: LOW"}, mpLow},
        {{"Importance:", "X-MSMail-Priority: High"}, mpHigh},
        {{"Subject: none"}, mpNormal},
    };
    // One parser serves all cases, so each parse must reset the priority: the last case expects
    // mpNormal straight after one that gave mpHigh.
    TclMessageParser parser;
    for (const PriorityCase& c : cases) {
        parser.ParseMessage(c.header);
        EXPECT_EQ(parser.Priority(), c.expected) << c.header.Text();
    }
}

TEST(MessageParser, ContentTypeFields) {
    struct ContentCase {
        plat::LineList header;
        std::string contentType, charSet, boundary, subType;
        TclMessageFormat format;
    };
    // An opening quote without its closing one yields no charset at all. The split boundary is put
    // together by section number, not by order: section 0 is ''%3D_, where the two quotes enclose
    // an empty language after an empty charset and %3D decodes to "=", so "=_" plus "Part_1" gives
    // "=_Part_1". The type keeps its letter case. MIME-Version alone is enough for mfMIME; with
    // neither field the format is mfUUencode.
    const ContentCase cases[] = {
        {{"Content-Type: text/plain; charset=koi8-r"}, "text/plain", "koi8-r", "", "", mfMIME},
        {{"Content-Type: text/plain; charset=\"koi8-r\""}, "text/plain", "koi8-r", "", "", mfMIME},
        {{"Content-Type: text/plain; charset=\"koi8-r"}, "text/plain", "", "", "", mfMIME},
        {{"Content-Type: multipart/related;",
          "\tboundary=\"----=_NextPart_000\"; type=\"text/html\""},
         "multipart/related",
         "",
         "----=_NextPart_000",
         "text/html",
         mfMIME},
        {{"Content-type: Multipart/Mixed; boundary=simple"},
         "Multipart/Mixed",
         "",
         "simple",
         "",
         mfMIME},
        {{"Content-Type: multipart/mixed;", "\tboundary*1=\"Part_1\"; boundary*0*=''%3D_"},
         "multipart/mixed",
         "",
         "=_Part_1",
         "",
         mfMIME},
        {{"MIME-Version: 1.0"}, "", "", "", "", mfMIME},
        {{"Subject: old style"}, "", "", "", "", mfUUencode},
    };
    TclMessageParser parser;
    // The cases run in order on one parser, so an empty expected value also proves that the
    // charset or boundary of an earlier case is gone.
    for (const ContentCase& c : cases) {
        parser.ParseMessage(c.header);
        EXPECT_EQ(parser.ContentType(), c.contentType) << c.header.Text();
        EXPECT_EQ(parser.CharSet(), c.charSet) << c.header.Text();
        EXPECT_EQ(parser.Boundary(), c.boundary) << c.header.Text();
        EXPECT_EQ(parser.ContentSubType(), c.subType) << c.header.Text();
        EXPECT_EQ(parser.MessageFormat(), c.format) << c.header.Text();
    }
}

TEST(MessageParser, EveryFieldIsFoundWithBlanksBeforeItsColon) {
    TclMessageParser parser;
    // Both a space and a tab before the colon are covered, and each field the parser looks up has
    // its own line, since one lookup that missed the blank would go unnoticed behind the others.
    parser.ParseMessage(plat::LineList{
        "Date : Tue, 03 Feb 2004 09:15:00 -0800 (PST)", "Subject\t: s", "From : a@b",
        "To : c@d, e@f", "Cc\t: g@h", "Bcc : i@j", "MIME-Version : 1.0",
        "Content-Type : multipart/mixed; charset=\"koi8-r\"; boundary=\"b\"; type=\"t\"",
        "Content-Transfer-Encoding : base64", "X-Priority : 1"});
    // 09:15 at -0800 is 17:15 UTC, which is 18:15 in the winter time of the fixed zone; the zone
    // comment "(PST)" adds nothing.
    EXPECT_EQ(Text(parser.Date()), "2004-02-03 18:15:00");
    EXPECT_EQ(parser.Subject(), "s");
    EXPECT_EQ(parser.From(), "a@b");
    // A plain address keeps the blank that followed the comma. An address with a quoted or encoded
    // name comes back without it, as RecipientsSplitBetweenAddressesOnly shows.
    EXPECT_EQ(parser.ToList(), (plat::LineList{"c@d", " e@f"}));
    EXPECT_EQ(parser.CCList(), plat::LineList{"g@h"});
    EXPECT_EQ(parser.BCCList(), plat::LineList{"i@j"});
    EXPECT_EQ(parser.MessageFormat(), mfMIME);
    EXPECT_EQ(parser.ContentType(), "multipart/mixed");
    EXPECT_EQ(parser.CharSet(), "koi8-r");
    EXPECT_EQ(parser.Boundary(), "b");
    EXPECT_EQ(parser.ContentSubType(), "t");
    EXPECT_EQ(parser.Encoding(), cmMIMEBase64);
    EXPECT_EQ(parser.Priority(), mpHigh);
}

TEST(MessageParser, BoundaryInRfc2231FormSplitsTheParts) {
    TclMessageParser parser;
    parser.ParseMessage(Split("Content-Type: multipart/mixed; boundary*=utf-8''%3D_b\r\n\r\n"
                              "--=_b\r\n\r\none\r\n--=_b\r\n\r\ntwo\r\n--=_b--\r\n"));
    EXPECT_EQ(parser.Boundary(), "=_b");
    // The parts are found with the decoded boundary: "--" plus "=_b" matches the delimiter lines,
    // which the raw "%3D_b" would not. The closing "--=_b--" ends the second part and starts no
    // third.
    EXPECT_EQ(parser.Bodies().Count(), 2);
}

TEST(MessageParser, TransferEncoding) {
    // Neither letter case nor a blank after the value matters. 7bit, 8bit and binary all give
    // cmNone, since they name no transformation of the body.
    const std::pair<const char*, TclEncodeMethod> cases[] = {
        {"BASE64", cmMIMEBase64},
        {"base64 ", cmMIMEBase64},
        {"Quoted-Printable", cmMIMEQuotedPrintable},
        {"7bit", cmNone},
        {"8bit", cmNone},
        {"binary", cmNone},
        {"x-uuencode", cmUUEncode},
    };
    TclMessageParser parser;
    for (const auto& [value, expected] : cases) {
        parser.ParseMessage(plat::LineList{std::string("Content-Transfer-Encoding: ") + value});
        EXPECT_EQ(parser.Encoding(), expected) << value;
    }
}

TEST(MessageParser, HeaderKeepsTheLinesAsReceived) {
    TclMessageParser parser;
    // Header() keeps the folded line " b" apart, although the subject is read from both lines, and
    // it stops before the empty line, which is not part of it.
    parser.ParseMessage(plat::LineList{"Subject: a", " b", "From: c", "", "body", ""});
    EXPECT_EQ(parser.Header(), (plat::LineList{"Subject: a", " b", "From: c"}));
    parser.ParseMessage(plat::LineList{"Subject: a", "From: c"});
    EXPECT_EQ(parser.Header(), (plat::LineList{"Subject: a", "From: c"}));
    // An empty first line ends the header at once, so the line that looks like a subject is body
    // text.
    parser.ParseMessage(plat::LineList{"", "Subject: body"});
    EXPECT_TRUE(parser.Header().Empty());
    EXPECT_EQ(parser.Subject(), "");
}

TEST(MessageParser, CopyHeaderLinesReturnsWhereTheHeaderEnds) {
    TclMessageParser parser;
    plat::LineList lines{"a", "b", "", "c"};
    plat::LineList copy;
    // The result is the index of the empty line that ends the header; the line itself is not
    // copied.
    EXPECT_EQ(parser.CopyHeaderLines(0, lines, copy), 2);
    EXPECT_EQ(copy, (plat::LineList{"a", "b"}));
    plat::LineList tail;
    // No empty line follows, so copying runs to the end of the list and the result is 3, the index
    // of the last line.
    EXPECT_EQ(parser.CopyHeaderLines(3, lines, tail), 3);
    EXPECT_EQ(tail, plat::LineList{"c"});
    plat::LineList none;
    // A start past the last line copies nothing and gives 0, which lies below the start and so is
    // no position in the rest of the list.
    EXPECT_EQ(parser.CopyHeaderLines(4, lines, none), 0);
    EXPECT_TRUE(none.Empty());
}

// ---- Change notification ----

struct Counted {
    TclMessageParser parser;
    int changes = 0;
    // The handler captures the address of this object, so a Counted must stay where it was
    // created; a copy would carry a handler that counts for the first one.
    Counted() {
        parser.OnChanged = [this](plat::Component* sender) {
            EXPECT_EQ(sender, &parser);
            ++changes;
        };
    }
};

TEST(MessageParserChanges, OnChangedFiresOncePerParse) {
    Counted c;
    plat::LineList header{"Subject: s", "To: a, b", "Date: 3 Feb 2004 08:15:00 +0000"};
    // The parse fills subject, recipients and date, yet these changes reach the handler as one
    // call.
    c.parser.ParseMessage(header);
    EXPECT_EQ(c.changes, 1);
    c.parser.ParseMessage(header); // the same message again
    EXPECT_EQ(c.changes, 2);

    // The count goes from 0 to 1 here, and the parse, the setter and the direct change to the list
    // are all held back. EndUpdate brings it to 0 again and makes one call for the three of them.
    c.parser.BeginUpdate();
    c.parser.ParseMessage(header);
    c.parser.SetSubject("other");
    c.parser.ToList().Add("x");
    EXPECT_EQ(c.changes, 2);
    c.parser.EndUpdate();
    EXPECT_EQ(c.changes, 3);
    c.parser.EndUpdate(); // never below 0, but it still notifies
    EXPECT_EQ(c.parser.UpdateCount(), 0);
    EXPECT_EQ(c.changes, 4);
}

TEST(MessageParserChanges, SettersNotifyOnlyWhenTheValueChanges) {
    Counted c;
    c.parser.SetSubject("a");
    c.parser.SetSubject("a");
    c.parser.SetSubject("A");
    c.parser.SetPriority(mpNormal);
    c.parser.SetPriority(mpHigh);
    c.parser.SetDate(c.parser.Date());
    c.parser.SetDate(1.5);
    c.parser.SetBoundary("b");
    c.parser.SetMailAgent("Ombrivale v 3.4");
    // The five are subject "a", subject "A" (the comparison minds letter case), the high priority,
    // the date 1.5 and the boundary. Repeating "a", and setting the normal priority, the current
    // date or the default agent, changes nothing and is silent.
    EXPECT_EQ(c.changes, 5);
    c.parser.CCList().Add("x");
    c.parser.SetHeader(plat::LineList{"h"});
    EXPECT_EQ(c.changes, 7);
    // Clear resets many fields but notifies once.
    c.parser.Clear();
    EXPECT_EQ(c.changes, 8);
}

TEST(MessageParserChanges, SilentWhileLoadingAndDesigning) {
    Counted c;
    c.parser.BeginLoading();
    // Neither the parse nor the setter is heard while loading; the single call at EndLoading
    // stands for both.
    c.parser.ParseMessage(plat::LineList{"Subject: s"});
    c.parser.SetSubject("t");
    EXPECT_EQ(c.changes, 0);
    c.parser.EndLoading(); // Loaded notifies once
    EXPECT_EQ(c.changes, 1);

    // The earlier call came from EndLoading, so the count staying at 1 shows that a parse while
    // designing adds none.
    c.parser.SetDesigning(true);
    c.parser.ParseMessage(plat::LineList{"Subject: s"});
    EXPECT_EQ(c.changes, 1);
}

// ---- Assign, ownership, body classes ----

TEST(MessageParser, AssignCopiesTheMessageButNotTheAgent) {
    TclMessageParser source;
    // Each field that Assign copies gets a value a new parser does not have, so a field left out
    // of the copy shows up below as a default.
    source.ParseMessage(Split("Subject: s\r\nFrom: f@x\r\nTo: a@x, b@x\r\nCc: c@x\r\nBcc: d@x\r\n"
                              "X-Priority: 1\r\nDate: 3 Feb 2004 08:15:00 +0000\r\n"
                              "Content-Type: multipart/alternative; boundary=\"b1\"; type=\"t\"; "
                              "charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n"));
    source.SetMailAgent("Other agent");
    Counted target;
    target.parser.Assign(source);
    const TclMessageParser& t = target.parser;
    // Copying all fields counts as one change.
    EXPECT_EQ(target.changes, 1);
    EXPECT_EQ(t.Subject(), "s");
    EXPECT_EQ(t.From(), "f@x");
    EXPECT_EQ(t.ToList(), (plat::LineList{"a@x", " b@x"})); // items are not trimmed
    EXPECT_EQ(t.CCList(), plat::LineList{"c@x"});
    EXPECT_EQ(t.BCCList(), plat::LineList{"d@x"});
    EXPECT_EQ(t.Priority(), mpHigh);
    EXPECT_EQ(t.Date(), source.Date());
    EXPECT_EQ(t.CharSet(), "utf-8");
    EXPECT_EQ(t.Header(), source.Header());
    EXPECT_EQ(t.MessageFormat(), mfMIME);
    EXPECT_EQ(t.Encoding(), cmMIMEBase64);
    EXPECT_EQ(t.Boundary(), "b1");
    EXPECT_EQ(t.ContentType(), "multipart/alternative");
    EXPECT_EQ(t.ContentSubType(), "t");
    // The source said "Other agent"; the target keeps the agent it was created with.
    EXPECT_EQ(t.MailAgent(), "Ombrivale v 3.4");
}

TEST(MessageParser, ClearAndEveryParseRestoreTheAgent) {
    TclMessageParser parser;
    parser.SetMailAgent("Other agent");
    parser.Clear();
    EXPECT_EQ(parser.MailAgent(), "Ombrivale v 3.4");
    parser.SetMailAgent("Other agent");
    // The X-Mailer line of the message is not taken as the agent: the parse puts the default back
    // instead.
    parser.ParseMessage(plat::LineList{"Subject: s", "X-Mailer: Another"});
    EXPECT_EQ(parser.MailAgent(), "Ombrivale v 3.4");
}

TEST(MessageParser, AssignFromAnotherKindRaisesAndRestoresTheCounter) {
    TclMessageParser parser;
    TclMessageParser other;
    EXPECT_THROW(parser.Assign(other.Bodies()), plat::ConvertError);
    // The exception must not leave the update count raised, or the parser would hold back its
    // notifications from then on.
    EXPECT_EQ(parser.UpdateCount(), 0);
    EXPECT_THROW(parser.Bodies().Assign(other), plat::ConvertError);
}

TEST(MessageParser, OwnerFreesItAndReferencesAreDropped) {
    struct Holder : plat::Component {
        using plat::Component::Component;
        void Notification(plat::Component* component, plat::Operation operation) override {
            // Notification may report other components too, so the pointer is dropped only when
            // the one being removed is the parser held here.
            if (operation == plat::Operation::opRemove && component == Parser) {
                Parser = nullptr;
            }
        }
        TclMessageParser* Parser = nullptr;
    };
    // Declared outside the block so that it outlives the parser and its pointer can be looked at
    // after the parser is gone.
    Holder holder(nullptr);
    {
        plat::Component owner(nullptr);
        // The owner passed in frees the parser, so the test never deletes it.
        auto* parser = new TclMessageParser(&owner);
        int changes = 0;
        parser->OnChanged = [&](plat::Component*) { ++changes; };
        holder.Parser = parser;
        // Asks the parser to tell the holder when it is destroyed. The holder does not own it, so
        // without this call its pointer would dangle after the block.
        parser->FreeNotification(&holder);
        EXPECT_EQ(owner.ComponentCount(), 1);
        // owner goes out of scope here and frees the parser, which notifies nothing.
        (void)changes;
    }
    EXPECT_EQ(holder.Parser, nullptr);
}

TEST(MessageParser, ChoosesTheBodyClass) {
    struct ClassCase {
        const char* contentType;
        const char* disposition;
        TclMessageBodyClass expected;
    };
    // The content type decides, without regard to letter case: a multipart marked as attachment is
    // still a multipart, and a PDF is an attachment even when marked inline. An empty type counts
    // as text. Classes are compared by the address of their ClassInfo.
    const ClassCase cases[] = {
        {"Multipart/Mixed", "attachment", &TclMultipartBody::ClassInfo},
        {"IMAGE/png", "", &TclImageBody::ClassInfo},
        {"application/pdf", "Attachment", &TclAttachmentBody::ClassInfo},
        {"application/pdf", "inline", &TclAttachmentBody::ClassInfo},
        {"application/pgp-signature", "", &TclAttachmentBody::ClassInfo},
        {"text/plain", "", &TclTextBody::ClassInfo},
        {"Text/HTML", "inline", &TclTextBody::ClassInfo},
        {"", "", &TclTextBody::ClassInfo},
    };
    TclMessageParser parser;
    for (const ClassCase& c : cases) {
        EXPECT_EQ(parser.ChooseBodyClass(c.contentType, c.disposition), c.expected)
            << c.contentType;
    }
}

TEST(MessageBodies, CountAndClearNotifyTheParser) {
    Counted c;
    // This reference stays good across a parse: ParseMessage empties the collection but does not
    // replace it, and the count is read through it again below.
    TclMessageBodies& bodies = c.parser.Bodies();
    TclMessageBody& body = bodies.AddBody(&TclImageBody::ClassInfo);
    EXPECT_EQ(&body.Owner(), &bodies);
    EXPECT_EQ(body.BodyClass(), &TclImageBody::ClassInfo);
    bodies.AddBody(&TclTextBody::ClassInfo);
    EXPECT_EQ(bodies.Count(), 2);
    // Two bodies are enough for this; no Content-Type has been parsed or set.
    EXPECT_TRUE(c.parser.IsMultipart());
    // Adding a body and setting its defaults each notify.
    EXPECT_GE(c.changes, 2);
    // How many calls the additions made is left open, so the check at the end counts from here.
    const int before = c.changes;

    TclMessageParser copy;
    copy.SetBodies(bodies);
    ASSERT_EQ(copy.Bodies().Count(), 2);
    // The copy keeps each body's class, so an image does not come back as a plain body.
    EXPECT_EQ(copy.Bodies().Items(0).BodyClass(), &TclImageBody::ClassInfo);

    c.parser.ParseMessage(plat::LineList{"Subject: s"});
    EXPECT_EQ(bodies.Count(), 0);
    // Removing two bodies and reading the new subject still make only one call.
    EXPECT_EQ(c.changes, before + 1);
}

} // namespace
