#pragma once

// Transfer encodings of message data: base64 and quoted-printable (RFC 2045) and UUencode,
// on streams and on strings, and a choice of encoding from a text's bytes.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/Exception.h"
#include "platform/Streams.h"

// The ordinals are stored with message bodies, so their order must not change.
enum TclEncodeMethod : std::uint8_t {
    cmNone = 0,
    cmMIMEQuotedPrintable = 1,
    cmMIMEBase64 = 2,
    cmUUEncode = 3,
};

class EclEncoderError : public Exception {
public:
    using Exception::Exception;
};

class TclEncoder {
public:
    using TclProgressEvent = std::function<void(TclEncoder* sender, int percent)>;

    TclEncoder() = default;

    TclEncodeMethod EncodeMethod() const { return FEncodeMethod; }
    // Re-applies the line-length rule of the new method to the stored CharsPerLine.
    void SetEncodeMethod(TclEncodeMethod value);

    int CharsPerLine() const { return FCharsPerLine; }
    // Stores the value clamped for the current method; under cmNone the value is not taken.
    void SetCharsPerLine(int value);

    bool FirstLine() const { return FFirstLine; }
    bool PendingEscape() const { return FPendingEscape; }
    bool StringMode() const { return FStringMode; }
    bool OneLine() const { return FOneLine; }

    const TclProgressEvent& OnProgress() const { return FOnProgress; }
    void SetOnProgress(TclProgressEvent value) { FOnProgress = std::move(value); }

    // Both consume source from its position to its end and write at dest's position
    // (quoted-printable empties dest first). An empty source writes nothing.
    void Encode(plat::Stream& source, plat::Stream& dest, TclEncodeMethod method);
    void Decode(plat::Stream& source, plat::Stream& dest, TclEncodeMethod method);

    void EncodeString(const std::string& source, std::string& dest, TclEncodeMethod method,
                      bool oneLine);
    void DecodeString(const std::string& source, std::string& dest, TclEncodeMethod method,
                      bool oneLine);

    // Never cmUUEncode.
    static TclEncodeMethod GetPreferredEncoding(const std::string& text);
    // For the bytes from the stream's position to its end.
    static TclEncodeMethod GetPreferredEncoding(plat::Stream& stream);

private:
    static int ApplyLineRule(TclEncodeMethod method, int value);
    // Source bytes per line for base64 and UUencode.
    std::size_t BytesPerLine(std::size_t sourceSize) const;
    void DoProgress(int percent);
    void ReportPosition(plat::Stream& source);

    // One pass of a method; each returns whether input remains (it never does: every pass
    // consumes the whole source).
    using Pass = bool (TclEncoder::*)(plat::Stream& source, plat::Stream& dest);
    void RunPasses(plat::Stream& source, plat::Stream& dest, TclEncodeMethod method,
                   const Pass (&passes)[4]);
    bool CopyAll(plat::Stream& source, plat::Stream& dest);
    bool EncodeBase64(plat::Stream& source, plat::Stream& dest);
    bool DecodeBase64(plat::Stream& source, plat::Stream& dest);
    bool EncodeQuotedPrintable(plat::Stream& source, plat::Stream& dest);
    bool DecodeQuotedPrintable(plat::Stream& source, plat::Stream& dest);
    bool EncodeUUE(plat::Stream& source, plat::Stream& dest);
    bool DecodeUUE(plat::Stream& source, plat::Stream& dest);

    TclEncodeMethod FEncodeMethod = cmNone;
    int FCharsPerLine = 76;
    bool FFirstLine = false;
    bool FPendingEscape = false;
    bool FStringMode = false;
    bool FOneLine = false;
    TclProgressEvent FOnProgress;
};
