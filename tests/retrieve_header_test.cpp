// The road of one header: TOP through the POP3 component into the parser, against the scripted
// server (a reply in pieces) and against the test Dovecot (real mailbox files), as the scan
// reads it: Subject, From and Date.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Common/clMessageParser.h"
#include "mail/clPOP3.h"
#include "support/date_text.h"
#include "support/dovecot.h"
#include "support/scripted_server.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::DateText;

namespace {

// Made before main runs, so the expected dates below are in Berlin time: 12:00 UTC on 14 June is
// 14:00, and 08:15 GMT on 3 February is 09:15.
const testsupport::ScopedTimeZone berlin("Europe/Berlin");

struct CountedParser {
    TclMessageParser parser;
    int changes = 0;
    CountedParser() {
        // The handler keeps the address of this object, so a copy would go on counting in the
        // original.
        parser.OnChanged = [this](plat::Component*) { ++changes; };
    }
};

// Has to run before Open, which logs in with these values; the user and password are the ones the
// script below waits for.
void Configure(TclPOP3& pop3, const std::string& host, int port) {
    pop3.SetServer(host);
    pop3.SetPort(port);
    pop3.SetUserName("alice");
    pop3.SetPassword("secret");
    pop3.SetTimeOut(3);
}

TEST(RetrieveHeader, AScriptedReplyInPiecesReachesTheParser) {
    testsupport::ScriptedServer server;
    // The script fixes the order of the whole conversation. The chunks break inside an encoded
    // word and inside the From line, so lines have to be put together across reads.
    testsupport::Capabilities(server.Send("+OK ready\r\n"))
        .Expect("USER alice")
        .Send("+OK\r\n")
        .Expect("PASS secret")
        .Send("+OK\r\n")
        .Expect("TOP 3 0")
        .SendChunks(
            {"+OK top follows\r\nReturn-Path: <j@example.org>\r\nSubject: =?UTF-8?B?",
             "R3LDvMOfZSBhdXM=?=\r\n =?UTF-8?Q?_K=C3=B6ln?=\r\nFrom: =?UTF-8?Q?J=C3=B6rg?= ",
             "<j@example.org>\r\nTo: ann@example.com, \"Doe, John\" <jdoe@example.com>\r\n"
             "..Dotted: field\r\nDate: Mon, 14 Jun 2004 12:00:00 +0000\r\n\r\n.\r\n"})
        .Expect("TOP 1 0")
        .Send("+OK\r\nSubject: second\r\nDate: Tue, 3 Feb 2004 08:15:00 GMT\r\n.\r\n")
        .Expect("QUIT")
        .Send("+OK bye\r\n");
    server.Start();

    TclPOP3 pop3;
    Configure(pop3, server.Host(), server.Port());
    CountedParser counted;
    pop3.SetMessageParser(&counted.parser);
    pop3.Open(false);

    // Messages count from 0 here and from 1 in POP3, so 2 is sent as TOP 3 0, where the 0 asks for
    // no body lines.
    pop3.RetrieveHeader(2);
    const TclMessageParser& parser = counted.parser;
    // The line break between two encoded words is dropped; the blank before the last word comes
    // from the underscore in the second one.
    EXPECT_EQ(parser.Subject(), "Gr\xC3\xBC\xC3\x9F"
                                "e aus K\xC3\xB6ln");
    EXPECT_EQ(parser.From(), "J\xC3\xB6rg <j@example.org>");
    // The comma inside the quoted name does not split the address.
    EXPECT_THAT(parser.ToList().Lines(),
                ElementsAre("ann@example.com", "\"Doe, John\" <jdoe@example.com>"));
    EXPECT_EQ(DateText(parser.Date()), "2004-06-14 14:00:00");
    // Lines are counted as received, so the folded Subject takes two of the seven.
    EXPECT_EQ(parser.Header().Count(), 7);
    // POP3 doubles a dot at the start of a line, and one of the two has been taken off again.
    EXPECT_EQ(parser.Header()[5], ".Dotted: field");
    // One event for the whole header, not one for each line.
    EXPECT_EQ(counted.changes, 1);

    pop3.RetrieveHeader(0);
    EXPECT_EQ(parser.Subject(), "second");
    // This header has no From, so an empty text shows that nothing is left of the previous
    // message.
    EXPECT_EQ(parser.From(), "");
    EXPECT_EQ(DateText(parser.Date()), "2004-02-03 09:15:00");
    EXPECT_EQ(counted.changes, 2);

    pop3.Close();
    EXPECT_TRUE(server.WaitFinished());
    EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST(RetrieveHeader, DovecotHeadersFillTheParserLastToFirst) {
    testsupport::DovecotServer server;
    server.AddMessage("From: Ann <ann@example.com>\n"
                      "To: alice@example.com\n"
                      "Subject: =?iso-8859-1?Q?Caf=E9?=\n"
                      "Date: Tue, 03 Feb 2004 09:15:00 +0100\n"
                      "MIME-Version: 1.0\n"
                      "Content-Type: text/plain; charset=iso-8859-1\n"
                      "\n"
                      "Caf\xE9.\n");
    server.AddMessage("From: \"Doe, John\" <jdoe@example.com>\n"
                      "Subject: A subject folded\n"
                      "  over two lines\n"
                      "Date: 14 Jun 2004 12:00:00 -0000 (UTC)\n"
                      "\n"
                      "Body.\n");
    server.AddMessage("From: bob@example.com\nSubject: no date\n\nBody.\n");
    server.Start();

    TclPOP3 pop3;
    Configure(pop3, server.Host(), server.Port());
    TclMessageParser parser;
    pop3.SetMessageParser(&parser);
    pop3.Open(false);
    ASSERT_EQ(pop3.GetMessageCount(), 3);

    struct Expected {
        std::string subject, from, date;
    };
    // The second date carries a trailing comment and the zone -0000, and reads as 12:00 UTC. A
    // message without a Date shows as 0.
    const Expected expected[] = {
        {"Caf\xC3\xA9", "Ann <ann@example.com>", "2004-02-03 09:15:00"},
        {"A subject folded over two lines", "\"Doe, John\" <jdoe@example.com>",
         "2004-06-14 14:00:00"},
        {"no date", "bob@example.com", "0"},
    };
    // One parser serves all three messages, so a field that was not reset would turn up in the
    // next one.
    for (int n = 2; n >= 0; --n) {
        pop3.RetrieveHeader(n);
        EXPECT_EQ(parser.Subject(), expected[n].subject) << n;
        EXPECT_EQ(parser.From(), expected[n].from) << n;
        EXPECT_EQ(DateText(parser.Date()), expected[n].date) << n;
        // Only the first message names a character set.
        EXPECT_EQ(parser.CharSet(), n == 0 ? "iso-8859-1" : "") << n;
    }
    pop3.Close();
    // Reading headers deletes nothing: the three files are still there after the session has
    // closed.
    EXPECT_EQ(server.MaildirFiles().size(), 3u);
}

} // namespace
