#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Exception.h"

namespace plat {

class StreamError : public Exception {
public:
    using Exception::Exception;
};

enum class SeekOrigin { Beginning, Current, End };

// A byte stream with a position; reads and writes move the position.
class Stream {
public:
    virtual ~Stream() = default;

    // Reads up to count bytes; returns how many were read (0 at the end).
    virtual std::size_t Read(void* buffer, std::size_t count) = 0;
    // Writes count bytes at the position, growing the stream as needed.
    virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
    virtual std::int64_t Seek(std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::int64_t Size() const = 0;
    virtual void SetSize(std::int64_t size) = 0;

    std::int64_t Position() const {
        return const_cast<Stream*>(this)->Seek(0, SeekOrigin::Current);
    }
    void SetPosition(std::int64_t position) { Seek(position, SeekOrigin::Beginning); }

    // Everything from the position to the end, in one block.
    std::string ReadRest();
    // The same without a copy where the stream can lend its bytes: the view stays valid until
    // the stream changes. Other streams read into storage. The position moves to the end.
    virtual std::string_view ReadRestView(std::string& storage);
    // Writes the whole block at the position; a stream may take the block over instead of
    // copying it.
    virtual void WriteBlock(std::string&& bytes) { Write(bytes.data(), bytes.size()); }
    void WriteString(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    // Copies count bytes (all from the position to the end when count is 0) into this stream.
    std::int64_t CopyFrom(Stream& source, std::int64_t count);
};

// A growable in-memory stream. Also serves where a string stream is wanted: DataString()
// is the whole content.
class MemoryStream : public Stream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::string initial) : FData(std::move(initial)) {}

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(FData.size()); }
    void SetSize(std::int64_t size) override;
    std::string_view ReadRestView(std::string& storage) override;
    // An empty stream takes the block over as its content.
    void WriteBlock(std::string&& bytes) override;

    const std::string& DataString() const { return FData; }
    std::string& Data() { return FData; }
    void Clear() {
        FData.clear();
        FPosition = 0;
    }

private:
    std::string FData;
    std::size_t FPosition = 0;
};

using StringStream = MemoryStream;

enum class FileMode { Create, OpenRead, OpenReadWrite };

class FileStream : public Stream {
public:
    FileStream(const std::string& fileName, FileMode mode);
    ~FileStream() override;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

    std::size_t Read(void* buffer, std::size_t count) override;
    std::size_t Write(const void* buffer, std::size_t count) override;
    std::int64_t Seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t Size() const override;
    void SetSize(std::int64_t size) override;

private:
    int FHandle = -1;
    std::string FFileName;
};

} // namespace plat
