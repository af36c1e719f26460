#pragma once

// Helpers shared by the mail client and the message parser: heap blocks, words of a
// reply line, address tests, digests, and the header field routines.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common/clEncoder.h"
#include "platform/DateTime.h"
#include "platform/LineList.h"

// ---- Heap blocks ----

// Blocks of bytes handed between threads with posted messages and held by the secure channel.
// A block of size 0 is null. Failure to get memory raises plat::AssertionFailed.
char* AllocBuffer(std::size_t size);
// Releases a non-null block and nulls the caller's pointer.
void FreeBuffer(char*& block);
// Grows or shrinks a block keeping its bytes; a null block is allocated as by AllocBuffer.
void ResizeBuffer(char*& block, std::size_t size);

// ---- Words, address test, digest ----

// A word is a maximal run of characters not in delimiters. Positions count from 1.
int CountWords(std::string_view text, std::string_view delimiters);
// Position of the first character of the n-th word; 0 when n < 1 or there are fewer words.
int WordStart(int n, std::string_view text, std::string_view delimiters);
// The n-th word; empty when there is none.
std::string GetNthWord(int n, std::string_view text, std::string_view delimiters);

// True for a dotted IPv4 address: four words at "." that are each a number from 0 to 255.
bool IsIPAddress(std::string_view text);

// The RFC 1321 digest of the bytes, as 32 lower-case hexadecimal digits.
std::string MD5HexDigest(std::string_view text);

// ---- Header fields ----

// One field line of a header: its name lower-cased (without blanks before the colon) and the
// index of its line.
struct TclHeaderFieldInfo {
    std::string Name;
    int LineIndex;
};
using TclHeaderFieldList = std::vector<TclHeaderFieldInfo>;

// Appends the fields from line startFrom to the end of the header (the first empty line).
void GetHeaderFieldList(int startFrom, const plat::LineList& source, TclHeaderFieldList& fieldList);
// The unfolded value of the first field of that name (any case), or empty. Continuation lines
// are joined with one blank.
std::string GetHeaderFieldValue(const plat::LineList& source, const TclHeaderFieldList& fieldList,
                                const std::string& name);
// Sets at[k] to the line index of the first field named names[k] (any case), or to -1, for the
// fields from line startFrom to the end of the header; allocates nothing.
void IndexHeaderFields(int startFrom, const plat::LineList& source,
                       std::span<const std::string_view> names, std::span<int> at);
// The unfolded value of the field on that line, as GetHeaderFieldValue gives it; empty for a
// line that is not in source.
std::string GetHeaderFieldValueAt(const plat::LineList& source, int lineIndex);
// The text between item (given in lower case, found without regard to case) and the next
// terminator, or empty.
std::string GetHeaderFieldValueItem(const std::string& source, const std::string& item,
                                    const std::string& terminator);
// The part before the first ";", or the whole value.
std::string GetHeaderFieldMainValue(const std::string& source);
// The value of the parameter name (any case) of a field value such as
// text/plain; charset="utf-8" or text/plain; charset=utf-8; empty when it is absent or its
// quoted value is not closed. The RFC 2231 forms name*=charset'language'%XX... and the sections
// name*0, name*1*, ... (in any order) are read too, translated to local text, and win over a
// plain name= beside them.
std::string GetHeaderFieldParameter(const std::string& source, const std::string& name);
// A parameter as text to show or to name a file by: an RFC 2231 value as above, a plain one with
// its encoded words decoded and otherwise translated from charSet (as DecodeField does).
std::string GetHeaderFieldParameterText(const std::string& source, const std::string& name,
                                        const std::string& charSet);

void AddHeaderField(plat::LineList& source, const std::string& name, const std::string& value);
// The first item goes on the field line, every further one on a continuation line.
void AddHeaderListField(plat::LineList& source, const plat::LineList& items,
                        const std::string& name, const std::string& separator);
void AddHeaderArrayField(plat::LineList& source, std::span<const std::string> items,
                         const std::string& name, const std::string& separator);
// Appends the lines of text, split at CR LF, LF or CR; a NUL ends the text.
void AddTextStr(plat::LineList& source, const std::string& text);

// RFC 2047 encoded words. EncodeField gives a folded value: words of at most 75 characters,
// each after the first on a continuation line (CR LF and a blank).
std::string EncodeField(const std::string& value, const std::string& charSet,
                        TclEncodeMethod encoding);
// Never throws: a word that cannot be decoded (base64 out of shape too) stays as received.
// The bytes of adjacent words in one charset and encoding are joined before they are
// translated, so a character split between them stays whole.
std::string DecodeField(const std::string& value, const std::string& charSet);
TclEncodeMethod EncodingLetterToMethod(const std::string& letter);

// Addresses.
std::string DecodeAddress(const std::string& address, const std::string& charSet);
bool SplitAddress(const std::string& source, std::string& name, std::string& address);
std::string UnquoteText(const std::string& source);
std::string QuoteDisplayName(const std::string& name);
std::string FormatAddress(const std::string& name, const std::string& address);
// Positions count from 1; 0 means not found.
int PosFrom(const std::string& pattern, const std::string& source, int start);
int CountCharsInSet(const std::string& source, const std::string& charSet);

// Dates. ParseMailDate returns local time; it throws plat::ConvertError for unreadable numbers,
// times, zones and impossible dates, and returns 0 when the day, month or year is missing.
// Comments and any folding white space between the parts are allowed. Besides RFC 5322 it
// reads the month before the day, a 12-hour clock with AM or PM, and the asctime form
// ("Thu Dec  4 16:00:00 2008", local time when no zone follows).
plat::DateTime ParseMailDate(const std::string& source);
// The common RFC 5322 form only, "Tue, 01 Jan 2030 10:00:00 +0000" with or without its day
// name and with or without one plain "(comment)" after the zone: false for anything else, which
// ParseAnyMailDate reads. Where it gives a value, ParseAnyMailDate gives the same.
bool ParseCommonMailDate(std::string_view source, plat::DateTime& result);
// ParseMailDate without the shortcut for the common form.
plat::DateTime ParseAnyMailDate(const std::string& source);
// Signed fraction of a day of a "+hhmm", "+hh:mm" or "GMT+hhmm" zone or of an RFC 5322 zone
// name (UT, GMT, EST, PDT, ...) or UTC; 0 for any other name. A comment after the zone is
// ignored.
double ParseTimeZoneOffset(const std::string& source);
plat::DateTime UTCToLocalDateTime(plat::DateTime value);
// Index of the first name equal to text without regard to case, or -1.
int IndexOfText(const std::string& text, std::span<const std::string> names);
