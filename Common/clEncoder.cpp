/*
 * Encodes and decodes data as quoted-printable, Base64 or UUencode, and suggests which encoding
 * suits a given text. Encode and Decode reset the state of a run, store the method together with
 * its line length rule, and let RunPasses pick the member function for that method from an array.
 * The string calls wrap memory streams around the same path and set flags for the length of the
 * call. Base64 and UUencode take the whole rest of the source at once, while quoted-printable goes
 * byte by byte through a buffered reader and writer.
 */
#include "Common/clEncoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Six-bit values as UUencode writes them: 0 is the back-quote, so no line ends in a blank.
constexpr char kUUAlphabet[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr std::size_t kChunk = 65536;

// Buffer room for the bytes left in a stream: short texts such as encoded words get a small
// buffer, not a whole chunk to allocate and clear on every call.
std::size_t ChunkFor(const plat::Stream& stream) {
    std::int64_t left = stream.Size() - stream.Position();
    return static_cast<std::size_t>(std::clamp<std::int64_t>(left, 16, kChunk));
}

// Decoding table entries beyond the alphabet's 0..63.
constexpr std::uint8_t kSkip = 0x80; // CR, LF, blank, tab: line breaks and wrapping are not data
// The marks all have the top bit set and the values 0 to 63 do not, so DecodeBase64 can test four
// entries with a single OR.
constexpr std::uint8_t kPad = 0x81;
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeBase64Table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    }
    table['\r'] = table['\n'] = table[' '] = table['\t'] = kSkip;
    table['='] = kPad;
    return table;
}

constexpr std::array<std::uint8_t, 256> kBase64Values = MakeBase64Table();

// Buffered byte-at-a-time reading, so the quoted-printable code makes no stream call per byte.
class ByteReader {
public:
    explicit ByteReader(plat::Stream& stream) : FStream(stream), FBuffer(ChunkFor(stream), '\0') {}

    // The byte `ahead` places after the cursor, or -1 past the end of the stream.
    int Peek(std::size_t ahead = 0) {
        if (FPosition + ahead >= FLength && !Fill(ahead + 1)) {
            return -1;
        }
        return static_cast<unsigned char>(FBuffer[FPosition + ahead]);
    }
    int Next() {
        int c = Peek();
        if (c >= 0) {
            ++FPosition;
        }
        return c;
    }
    // Puts the stream back where a byte-by-byte reader would have left it.
    void Release() {
        // The stream is ahead of the cursor by the bytes still buffered. A caller that stops early
        // needs this call; one that reads to the end does not.
        if (FLength > FPosition) {
            FStream.Seek(-static_cast<std::int64_t>(FLength - FPosition),
                         plat::SeekOrigin::Current);
        }
        FPosition = FLength = 0;
    }

private:
    // Moves the unread bytes to the front and reads until needed bytes are there; only a read of
    // nothing counts as the end. needed must not exceed the buffer: callers look at most one byte
    // past the cursor, well inside the minimum of 16 from ChunkFor.
    bool Fill(std::size_t needed) {
        std::memmove(FBuffer.data(), FBuffer.data() + FPosition, FLength - FPosition);
        FLength -= FPosition;
        FPosition = 0;
        while (FLength < needed) {
            std::size_t got = FStream.Read(FBuffer.data() + FLength, FBuffer.size() - FLength);
            if (got == 0) {
                break;
            }
            FLength += got;
        }
        return FLength >= needed;
    }

    plat::Stream& FStream;
    std::string FBuffer;
    std::size_t FPosition = 0;
    std::size_t FLength = 0;
};

// Collects output and passes it on in chunks of about kChunk bytes. Nothing is flushed on
// destruction, so a user has to call Flush at the end or the tail is lost.
class ByteWriter {
public:
    // expected: about how many bytes will be written, to size the buffer.
    ByteWriter(plat::Stream& stream, std::size_t expected) : FStream(stream) {
        FBuffer.reserve(std::min(expected, kChunk) + 8);
    }

    void Put(char c) {
        FBuffer.push_back(c);
        FlushIfFull();
    }
    void Put(const char* bytes, std::size_t count) {
        FBuffer.append(bytes, count);
        FlushIfFull();
    }
    void Flush() {
        if (!FBuffer.empty()) {
            FStream.Write(FBuffer.data(), FBuffer.size());
            FBuffer.clear();
        }
    }

private:
    void FlushIfFull() {
        if (FBuffer.size() >= kChunk) {
            Flush();
        }
    }

    plat::Stream& FStream;
    std::string FBuffer;
};

// Takes what ByteReader::Peek returns, so the -1 for the end of the stream comes back as -1 like
// any other non-digit. Lower-case digits are accepted too.
int HexValue(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::size_t Base64Length(std::size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// Two characters for every twelve bits, so a group of three bytes takes two look-ups.
struct Base64Pairs {
    char pairs[4096][2];
};

constexpr Base64Pairs MakeBase64Pairs() {
    Base64Pairs table{};
    for (int i = 0; i < 4096; ++i) {
        table.pairs[i][0] = kBase64Alphabet[i >> 6];
        table.pairs[i][1] = kBase64Alphabet[i & 63];
    }
    return table;
}

constexpr Base64Pairs kBase64Pairs = MakeBase64Pairs();

// Writes Base64Length(count) characters, without break or terminator, and returns the place after
// them. Each 24-bit group is split into two halves of 12 bits: Man is 4D616E, whose halves 4D6 and
// 16E look up TW and Fu.
char* EncodeBase64Line(const unsigned char* in, std::size_t count, char* out) {
    const unsigned char* end = in + count - count % 3;
    for (; in != end; in += 3, out += 4) {
        std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(out, kBase64Pairs.pairs[v >> 12], 2);
        std::memcpy(out + 2, kBase64Pairs.pairs[v & 4095], 2);
    }
    // in now stands at the one or two bytes left over. Missing bits count as 0 and = fills the
    // group: the single byte 0x41 gives QQ==.
    switch (count % 3) {
    case 1: {
        std::uint32_t v = std::uint32_t{in[0]} << 16;
        *out++ = kBase64Alphabet[v >> 18];
        *out++ = kBase64Alphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
        break;
    }
    case 2: {
        std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8);
        *out++ = kBase64Alphabet[v >> 18];
        *out++ = kBase64Alphabet[(v >> 12) & 63];
        *out++ = kBase64Alphabet[(v >> 6) & 63];
        *out++ = '=';
        break;
    }
    }
    return out;
}

// Length character, groups of four characters, and a last group cut to the bytes it carries.
std::size_t UULineLength(std::size_t bytes) {
    return 1 + bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

// The length character comes first, then six bits per character: Cat becomes # (3 + 32) and 0V%T.
// The caller sizes the buffer with UULineLength, so the two must agree on how the last group is
// cut.
char* EncodeUULine(const unsigned char* in, std::size_t count, char* out) {
    *out++ = static_cast<char>(count + 32);
    for (std::size_t i = 0; i < count; i += 3) {
        std::size_t left = std::min<std::size_t>(count - i, 3);
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (left > 1) {
            v |= std::uint32_t{in[i + 1]} << 8;
        }
        if (left > 2) {
            v |= in[i + 2];
        }
        *out++ = kUUAlphabet[v >> 18];
        *out++ = kUUAlphabet[(v >> 12) & 63];
        if (left > 1) {
            *out++ = kUUAlphabet[(v >> 6) & 63];
        }
        if (left > 2) {
            *out++ = kUUAlphabet[v & 63];
        }
    }
    return out;
}

const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

// ---- Properties ----

int TclEncoder::ApplyLineRule(TclEncodeMethod method, int value) {
    // A value outside the range of its encoding is moved into it, not refused. Methods without a
    // line length keep the value as it is.
    switch (method) {
    case cmMIMEQuotedPrintable:
        return std::clamp(value, 4, 76);
    case cmMIMEBase64: {
        if (value < 76) {
            return 76;
        }
        // 4 * Round(value / 4 + 0.25) with halves going to the even neighbour.
        std::int64_t scaled = std::int64_t{value} + 1;
        // 77 gives 78 = 4 * 19 + 2, a half with odd q, so it rounds up to 80; 81 gives 82 = 4 * 20
        // + 2, with even q, so it drops to 80. The result is a multiple of 4, so full lines hold
        // whole groups and need no padding.
        std::int64_t q = scaled / 4;
        std::int64_t r = scaled % 4;
        if (r > 2 || (r == 2 && q % 2 == 1)) {
            ++q;
        }
        return static_cast<int>(
            std::min<std::int64_t>(4 * q, std::numeric_limits<int>::max() / 4 * 4));
    }
    case cmUUEncode:
        // 84 characters carry 63 bytes, the largest count that six bits can express.
        return std::clamp(value, 3, 84);
    default:
        return value;
    }
}

// The stored line length is fitted to the new method and the old value is not kept: 200 set under
// Base64 becomes 76 under quoted-printable and stays 76 on return to Base64.
void TclEncoder::SetEncodeMethod(TclEncodeMethod value) {
    FEncodeMethod = value;
    SetCharsPerLine(FCharsPerLine);
}

void TclEncoder::SetCharsPerLine(int value) {
    if (FEncodeMethod == cmMIMEQuotedPrintable || FEncodeMethod == cmMIMEBase64 ||
        FEncodeMethod == cmUUEncode) {
        FCharsPerLine = ApplyLineRule(FEncodeMethod, value);
    }
}

std::size_t TclEncoder::BytesPerLine(std::size_t sourceSize) const {
    if (FOneLine) {
        // In one-line mode the whole source is one line; at least 1 is returned because callers
        // divide by the result.
        return std::max<std::size_t>(sourceSize, 1);
    }
    // Three bytes for four characters: 76 gives 57. The product is taken in 64 bits because the
    // largest Base64 line length times 3 does not fit an int.
    return static_cast<std::size_t>(std::int64_t{FCharsPerLine} * 3 / 4);
}

void TclEncoder::DoProgress(int percent) {
    if (FOnProgress) {
        FOnProgress(this, percent);
    }
}

void TclEncoder::ReportPosition(plat::Stream& source) {
    std::int64_t size = source.Size();
    DoProgress(size > 0 ? static_cast<int>(source.Position() * 100 / size) : 100);
}

// ---- Stream calls ----

void TclEncoder::Encode(plat::Stream& source, plat::Stream& dest, TclEncodeMethod method) {
    // An empty source leaves dest, the stored method and the progress untouched.
    if (source.Size() == 0) {
        return;
    }
    // EncodeBase64 writes a line break ahead of each line but the first, and this marks the start
    // of a new text.
    FFirstLine = true;
    DoProgress(0);
    SetEncodeMethod(method);
    // Indexed by the numeric value of the method, so the order must follow that of the
    // enumeration. Decode has the same layout.
    static constexpr Pass passes[] = {&TclEncoder::CopyAll, &TclEncoder::EncodeQuotedPrintable,
                                      &TclEncoder::EncodeBase64, &TclEncoder::EncodeUUE};
    RunPasses(source, dest, method, passes);
}

void TclEncoder::Decode(plat::Stream& source, plat::Stream& dest, TclEncodeMethod method) {
    if (source.Size() == 0) {
        return;
    }
    DoProgress(0);
    // Otherwise a soft break left open at the end of an earlier text would swallow the first line
    // break of this one.
    FPendingEscape = false;
    SetEncodeMethod(method);
    static constexpr Pass passes[] = {&TclEncoder::CopyAll, &TclEncoder::DecodeQuotedPrintable,
                                      &TclEncoder::DecodeBase64, &TclEncoder::DecodeUUE};
    RunPasses(source, dest, method, passes);
}

void TclEncoder::RunPasses(plat::Stream& source, plat::Stream& dest, TclEncodeMethod method,
                           const Pass (&passes)[4]) {
    // Checked before the method is used as an index into the four passes. A pass returns true to
    // be called again; those here do all their work in one call, so progress goes from 0 straight
    // to the final report.
    if (method > cmUUEncode) {
        throw EclEncoderError("Unsupported format.");
    }
    const Pass pass = passes[static_cast<std::size_t>(method)];
    bool more = false;
    do {
        more = (this->*pass)(source, dest);
        ReportPosition(source);
    } while (more);
}

bool TclEncoder::CopyAll(plat::Stream& source, plat::Stream& dest) {
    dest.CopyFrom(source, 0);
    return false;
}

// ---- String calls ----

namespace {
// The string calls' flags hold only while the call runs, also when it fails.
struct FlagReset {
    bool& oneLine;
    bool& stringMode;
    ~FlagReset() {
        oneLine = false;
        stringMode = false;
    }
};
} // namespace

void TclEncoder::EncodeString(const std::string& source, std::string& dest, TclEncodeMethod method,
                              bool oneLine) {
    // Built first and so destroyed last, it clears both flags on a normal return and on an
    // exception alike. dest is assigned only at the end and keeps its old value when the run
    // throws.
    FlagReset reset{FOneLine, FStringMode};
    plat::MemoryStream sourceStream(source);
    plat::MemoryStream destStream;
    FOneLine = oneLine;
    FStringMode = true;
    Encode(sourceStream, destStream, method);
    dest = std::move(destStream.Data());
}

void TclEncoder::DecodeString(const std::string& source, std::string& dest, TclEncodeMethod method,
                              bool oneLine) {
    FlagReset reset{FOneLine, FStringMode};
    plat::MemoryStream sourceStream(source);
    plat::MemoryStream destStream;
    FOneLine = oneLine;
    Decode(sourceStream, destStream, method);
    dest = std::move(destStream.Data());
}

// ---- Base64 ----

bool TclEncoder::EncodeBase64(plat::Stream& source, plat::Stream& dest) {
    std::string storage;
    const std::string_view data = source.ReadRestView(storage);
    const std::size_t size = data.size();
    if (size == 0) {
        return false;
    }
    const std::size_t perLine = BytesPerLine(size);
    const std::size_t lines = (size + perLine - 1) / perLine;
    // 100 bytes at 57 a line make 2 lines and 1 break, so out gets 2 + 76 + 60 = 138 characters.
    // The size has to be exact, because out is filled through a raw pointer and handed over
    // without trimming.
    const std::size_t breaks = FFirstLine ? lines - 1 : lines;
    std::string out(
        breaks * 2 + size / perLine * Base64Length(perLine) + Base64Length(size % perLine), '\0');
    char* p = out.data();
    for (std::size_t at = 0; at < size; at += perLine) {
        if (!FFirstLine) {
            *p++ = '\r';
            *p++ = '\n';
        }
        FFirstLine = false;
        p = EncodeBase64Line(Bytes(data) + at, std::min(perLine, size - at), p);
    }
    dest.WriteBlock(std::move(out));
    return false;
}

bool TclEncoder::DecodeBase64(plat::Stream& source, plat::Stream& dest) {
    std::string storage;
    const std::string_view data = source.ReadRestView(storage);
    const unsigned char* in = Bytes(data);
    const std::size_t size = data.size();
    // Four characters give at most three bytes, and the extra 3 covers a group cut off at the end.
    // The surplus is trimmed once p shows the true length.
    std::string out(size / 4 * 3 + 3, '\0');
    char* p = out.data();
    std::uint32_t group = 0;
    int count = 0;
    std::size_t i = 0;
    while (i < size) {
        // Whole groups of four alphabet characters, the bulk of any well-formed text.
        if (count == 0) {
            // Taken only on a group boundary. A mark among the four sends that stretch to the
            // byte-by-byte code below, and the fast path resumes when a group is complete again.
            while (i + 4 <= size) {
                std::uint8_t a = kBase64Values[in[i]];
                std::uint8_t b = kBase64Values[in[i + 1]];
                std::uint8_t c = kBase64Values[in[i + 2]];
                std::uint8_t d = kBase64Values[in[i + 3]];
                if ((a | b | c | d) & 0x80) {
                    break;
                }
                std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                  (std::uint32_t{c} << 6) | d;
                p[0] = static_cast<char>(v >> 16);
                p[1] = static_cast<char>(v >> 8);
                p[2] = static_cast<char>(v);
                p += 3;
                i += 4;
            }
            if (i == size) {
                break;
            }
        }
        std::uint8_t value = kBase64Values[in[i++]];
        if (value == kSkip) {
            continue;
        }
        // Padding ends the data; what follows it is not looked at.
        if (value == kPad) {
            break;
        }
        if (value == kInvalid) {
            throw EclEncoderError("Wrong symbols in source stream.");
        }
        // group gathers six bits per character. QUI= ends with three of them, 0x10508, from which
        // the shifts by 10 and 2 after the loop take 0x41 and 0x42, the text AB; the two bits left
        // over are dropped.
        group = (group << 6) | value;
        if (++count == 4) {
            *p++ = static_cast<char>(group >> 16);
            *p++ = static_cast<char>(group >> 8);
            *p++ = static_cast<char>(group);
            group = 0;
            count = 0;
        }
    }
    // A cut-off group yields the whole bytes its values carry; a single value carries none.
    if (count == 2) {
        *p++ = static_cast<char>(group >> 4);
    } else if (count == 3) {
        *p++ = static_cast<char>(group >> 10);
        *p++ = static_cast<char>(group >> 2);
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    dest.WriteBlock(std::move(out));
    return false;
}

// ---- Quoted-printable ----

bool TclEncoder::EncodeQuotedPrintable(plat::Stream& source, plat::Stream& dest) {
    dest.SetSize(0);
    dest.SetPosition(0);
    ByteReader in(source);
    ByteWriter out(dest, ChunkFor(source) * 3);
    // Six places are kept free: with 76 a line may stand at 70, take a three-character escape to
    // reach 73 and the closing = to reach 74. At the minimum of 4 the limit is -2, and a break is
    // due after each encoded byte.
    const int limit = FCharsPerLine - 6;
    int count = 0;
    auto escape = [&](int c) {
        const char text[3] = {'=', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out.Put(text, 3);
        count += 3;
    };
    while (in.Peek() >= 0) {
        // A line always takes at least one byte, even when CharsPerLine leaves it no room.
        if (!FOneLine && count > 0 && count > limit) {
            // In string mode the soft break is left out, so the text comes out without added line
            // breaks.
            if (!FStringMode) {
                out.Put("=\r\n", 3);
            }
            count = 0;
        }
        int c = in.Next();
        // A CR LF pair is a line break of the text and stays as it is; a lone CR or LF falls
        // through to the last branch and is escaped as =0D or =0A.
        if (c == '\r' && in.Peek() == '\n') {
            in.Next();
            out.Put("\r\n", 2);
            count = 0;
        } else if (c == ' ') {
            // Transport strips a blank at the end of a line, so there it is escaped.
            int next = in.Peek();
            if (next < 0 || (next == '\r' && in.Peek(1) == '\n')) {
                escape(c);
            } else {
                out.Put(' ');
                ++count;
            }
        } else if ((c > 32 && c < 61) || (c > 61 && c < 127)) {
            out.Put(static_cast<char>(c));
            ++count;
        } else {
            escape(c);
        }
    }
    out.Flush();
    return false;
}

bool TclEncoder::DecodeQuotedPrintable(plat::Stream& source, plat::Stream& dest) {
    dest.SetSize(0);
    dest.SetPosition(0);
    ByteReader in(source);
    ByteWriter out(dest, ChunkFor(source));
    // Line breaks are counted, not written, until the next data byte or the end of the stream,
    // since a pending = makes one of them soft. For a=, CR LF, b the count is 1, writeBreaks takes
    // it down to 0 and the output is ab.
    std::int64_t breaks = 0;
    bool afterCR = false;
    // Blanks read after an "=", kept back until the line shows whether they end it.
    std::string blanks;
    // The breaks ahead of a line; a pending "=" ended the previous line, so one of them is soft.
    auto writeBreaks = [&] {
        if (FPendingEscape) {
            --breaks;
        }
        for (; breaks > 0; --breaks) {
            out.Put("\r\n", 2);
        }
        breaks = 0;
        FPendingEscape = false;
    };
    for (int c; (c = in.Next()) >= 0;) {
        // The LF of a CR LF pair was already counted with its CR, so CR LF, a lone CR and a lone
        // LF each count as one break and come out as CR LF.
        if (c == '\n' && afterCR) {
            afterCR = false;
            continue;
        }
        afterCR = c == '\r';
        if (c == '\r' || c == '\n') {
            ++breaks;
            continue;
        }
        if (breaks > 0) {
            writeBreaks();
        }
        if (c != '=') {
            out.Put(static_cast<char>(c));
            continue;
        }
        // The two bytes are only peeked at, so when they are not a hexadecimal pair they are still
        // there to be read as plain text: =4G comes out unchanged.
        const int high = HexValue(in.Peek());
        const int low = high < 0 ? -1 : HexValue(in.Peek(1));
        if (low >= 0) {
            in.Next();
            in.Next();
            out.Put(static_cast<char>(high * 16 + low));
            continue;
        }
        // Blanks between "=" and the line end are padding a transport added: still a soft
        // break (RFC 2045 section 6.7).
        blanks.clear();
        while (in.Peek() == ' ' || in.Peek() == '\t') {
            blanks += static_cast<char>(in.Next());
        }
        const int next = in.Peek();
        if (next < 0 || next == '\r' || next == '\n') {
            FPendingEscape = true;
        } else {
            // Not an escape: the "=" stands for itself, and what follows is read as usual.
            out.Put('=');
            out.Put(blanks.data(), blanks.size());
        }
    }
    if (breaks > 0) {
        writeBreaks();
    }
    out.Flush();
    return false;
}

// ---- UUencode ----

bool TclEncoder::EncodeUUE(plat::Stream& source, plat::Stream& dest) {
    std::string storage;
    const std::string_view data = source.ReadRestView(storage);
    const std::size_t size = data.size();
    if (size == 0) {
        return false;
    }
    const std::size_t perLine = BytesPerLine(size);
    std::string out;
    // One-line mode writes neither a line break nor a closing line, just the length character and
    // the data.
    if (FOneLine) {
        out.resize(UULineLength(size));
        EncodeUULine(Bytes(data), size, out.data());
    } else {
        // Each line adds its CR LF, and the last 3 bytes are for the closing line. With 45 bytes a
        // line, 100 bytes need 2 * 63 + 17 + 3 = 146 characters.
        out.resize(size / perLine * (UULineLength(perLine) + 2) +
                   (size % perLine == 0 ? 0 : UULineLength(size % perLine) + 2) + 3);
        char* p = out.data();
        for (std::size_t at = 0; at < size; at += perLine) {
            p = EncodeUULine(Bytes(data) + at, std::min(perLine, size - at), p);
            *p++ = '\r';
            *p++ = '\n';
        }
        // A back-quote is a length of 0, at which DecodeUUE stops. No begin or end line is
        // written.
        std::memcpy(p, "`\r\n", 3);
    }
    dest.WriteBlock(std::move(out));
    return false;
}

bool TclEncoder::DecodeUUE(plat::Stream& source, plat::Stream& dest) {
    std::string storage;
    const std::string_view data = source.ReadRestView(storage);
    const unsigned char* in = Bytes(data);
    const std::size_t size = data.size();
    std::string out;
    out.reserve(size / 4 * 3 + 3);
    bool firstLine = true;
    std::size_t start = 0;
    while (start < size) {
        std::size_t end = start;
        while (end < size && in[end] != '\r' && in[end] != '\n') {
            ++end;
        }
        const std::size_t length = end - start;
        const unsigned char* line = in + start;
        start = end + 1;
        // CR and LF each end a line, so a CR LF pair leaves an empty line between them, skipped
        // here.
        if (length == 0) {
            continue;
        }
        if (firstLine) {
            firstLine = false;
            if (length >= 5 && std::memcmp(line, "begin", 5) == 0) {
                continue;
            }
        }
        // Both a blank (32 - 32) and a back-quote (96 - 32 = 64, masked to 0) give 0 and end the
        // data, so what follows, such as an end line, is not read.
        const std::size_t count = static_cast<std::size_t>((line[0] - 32) & 63);
        if (count == 0) {
            break;
        }
        // Characters missing from a short line stand for 0, like a blank or a back-quote.
        auto value = [&](std::size_t k) -> std::uint32_t {
            return k < length ? static_cast<std::uint32_t>((line[k] - 32) & 63) : 0;
        };
        for (std::size_t done = 0, k = 1; done < count; k += 4) {
            std::uint32_t v =
                (value(k) << 18) | (value(k + 1) << 12) | (value(k + 2) << 6) | value(k + 3);
            const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                                   static_cast<char>(v)};
            // Cuts the last group to the count that the line announced.
            std::size_t take = std::min<std::size_t>(count - done, 3);
            out.append(bytes, take);
            done += take;
        }
    }
    dest.WriteBlock(std::move(out));
    return false;
}

// ---- Choice of encoding ----

TclEncodeMethod TclEncoder::GetPreferredEncoding(const std::string& text) {
    plat::MemoryStream stream(text);
    return GetPreferredEncoding(stream);
}

TclEncodeMethod TclEncoder::GetPreferredEncoding(plat::Stream& stream) {
    // Starts from no encoding and moves up as the bytes demand: a line over 76 characters or a
    // byte from 127 up asks for quoted-printable, a control character other than CR and LF, tab
    // included, for Base64. Base64 also takes over once bytes from 127 up number more than half
    // the stream's size: in 10 bytes, the sixth decides it.
    const std::int64_t limit = stream.Size() / 2;
    TclEncodeMethod result = cmNone;
    std::int64_t lineLength = 0;
    std::int64_t eightBit = 0;
    ByteReader in(stream);
    for (int c; (c = in.Next()) >= 0;) {
        if (c >= 32 && c <= 126) {
            ++lineLength;
        } else if (c == '\r' || c == '\n') {
            if (lineLength > 76) {
                result = cmMIMEQuotedPrintable;
            }
            lineLength = 0;
        } else if (c >= 127) {
            result = cmMIMEQuotedPrintable;
            if (++eightBit > limit) {
                result = cmMIMEBase64;
                break;
            }
        } else {
            result = cmMIMEBase64;
            break;
        }
    }
    // The reader may have buffered beyond the byte where the loop stopped, so the unread part is
    // given back and the stream stands just after the last byte looked at.
    in.Release();
    // The last line may have no break after it and is measured here.
    if (result == cmNone && lineLength > 76) {
        result = cmMIMEQuotedPrintable;
    }
    return result;
}
