/*
 * Pins down how a list of text lines and an in-memory byte stream behave at their edges. The line
 * list turns text into lines and back and reports changes through a callback. The stream keeps one
 * position that reads, writes and seeks share, so the steps in each test depend on the ones
 * before.
 */
#include <gtest/gtest.h>

#include "platform/LineList.h"
#include "platform/Streams.h"

using plat::LineList;
using plat::MemoryStream;

TEST(LineList, SetTextSplitsAtEveryLineEndAndTextAddsCrLf) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // CR LF counts as one line end, while a lone CR or LF ends a line by itself. So "\r\r\n\n"
    // gives three empty lines, and a line end at the very end of the text opens no further line.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\r\n", {"a"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\n\n", {"", ""}},
        {"\r", {""}},
        {"\r\r\n\n", {"", "", ""}},
        {"a\rb\r", {"a", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"\r\n", {""}},
        {"ab\r\ncd\r\n\r\n", {"ab", "cd", ""}},
        {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& c : cases) {
        LineList list;
        list.SetText(c.text);
        EXPECT_EQ(list.Lines(), c.lines) << c.text;
    }
    LineList list{"x", "", "y"};
    EXPECT_EQ(list.Text(), "x\r\n\r\ny\r\n");
}

TEST(LineList, NotifiesEveryChangeAndOnceInAnUpdateBracket) {
    LineList list;
    int changes = 0;
    list.OnChange = [&] { ++changes; };
    list.Add("a");
    list.Insert(0, "b");
    list.Set(1, "c");
    list.Delete(0);
    EXPECT_EQ(changes, 4);
    list.BeginUpdate();
    list.Add("d");
    list.Add("e");
    list.EndUpdate();
    // Four single changes plus one for the whole bracket make five.
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(list.Text(), "c\r\nd\r\ne\r\n");
}

TEST(LineList, AddsARangeOfLinesWithOneChangeAlsoFromItself) {
    const LineList source{"h1", "", "h2", "body"};
    LineList list{"x"};
    int changes = 0;
    list.OnChange = [&] { ++changes; };
    list.AddLines(source, 1, 2);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"x", "", "h2"}));
    EXPECT_EQ(changes, 1);
    // Starting at the end is valid as long as no lines are asked for; this adds nothing and
    // notifies nobody.
    list.AddLines(source, 4, 0);
    EXPECT_EQ(changes, 1);
    // The list is both source and target here, so growing it must not disturb the lines still to
    // be copied.
    list.AddLines(list, 0, 3);
    EXPECT_EQ(list.Lines(), (std::vector<std::string>{"x", "", "h2", "x", "", "h2"}));
    list.AddLines(source);
    EXPECT_EQ(list.Count(), 10);
    EXPECT_EQ(list[9], "body");
    for (auto [first, count] : {std::pair{-1, 1}, {0, 5}, {4, 1}, {1, -1}}) {
        EXPECT_THROW(list.AddLines(source, first, count), std::out_of_range) << first << count;
    }
    EXPECT_EQ(list.Count(), 10);
}

TEST(MemoryStream, WritesReadsAndSeeksPastTheEnd) {
    MemoryStream s;
    s.WriteString("hello");
    EXPECT_EQ(s.Size(), 5);
    s.SetPosition(1);
    EXPECT_EQ(s.ReadRest(), "ello");
    s.Seek(2, plat::SeekOrigin::End);
    s.WriteString("!");
    // Seeking 2 past the end at 5 puts "!" at offset 7, and the gap is filled with zero bytes. The
    // explicit length keeps those zeros in the expected string.
    EXPECT_EQ(s.DataString(), std::string("hello\0\0!", 8));
    s.SetPosition(0);
    MemoryStream copy;
    // A count of 0 copies the whole stream, not nothing.
    copy.CopyFrom(s, 0);
    EXPECT_EQ(copy.DataString(), s.DataString());
}

TEST(MemoryStream, BlockReadsAndWritesKeepStreamSemantics) {
    MemoryStream s("abcdef");
    s.SetPosition(2);
    std::string storage;
    EXPECT_EQ(s.ReadRestView(storage), "cdef");
    EXPECT_EQ(s.Position(), 6);
    EXPECT_EQ(s.ReadRestView(storage), "");

    // A block written into the middle overwrites and grows like Write.
    s.SetPosition(4);
    // Writing three bytes at offset 4 of six replaces "ef" and adds one byte.
    s.WriteBlock("XYZ");
    EXPECT_EQ(s.DataString(), "abcdXYZ");
    EXPECT_EQ(s.Position(), 7);

    MemoryStream empty;
    empty.WriteBlock(std::string(1000, 'q'));
    EXPECT_EQ(empty.DataString(), std::string(1000, 'q'));
    EXPECT_EQ(empty.Position(), 1000);
    empty.WriteBlock("r");
    EXPECT_EQ(empty.Size(), 1001);
}
