/*
 * Implements byte streams held in memory or backed by a POSIX file descriptor, plus helpers built
 * on their shared read, write, size and position operations. Reads, writes and seeks act on one
 * current position per stream, so each transfer begins where the previous one stopped. The helpers
 * take what lies between that position and the end, and the in-memory stream replaces some of them
 * with versions that avoid a copy. File failures surface as StreamError, while reading at the end
 * just returns fewer bytes or none.
 */
#include "platform/Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

std::string Stream::ReadRest() {
    std::int64_t left = Size() - Position();
    std::string result;
    if (left <= 0) {
        return result;
    }
    result.resize(static_cast<std::size_t>(left));
    // Trims the string to what Read delivered, which may be less than the size promised.
    result.resize(Read(result.data(), result.size()));
    return result;
}

std::string_view Stream::ReadRestView(std::string& storage) {
    storage = ReadRest();
    // The view points into the caller's storage, so it lasts only until that string is changed or
    // destroyed.
    return storage;
}

// A count of 0 means everything from the source's current position, without rewinding it. A source
// that ends early raises an error, but the chunks already written stay in this stream. For 100000
// bytes the loop moves 65536, then 34464.
std::int64_t Stream::CopyFrom(Stream& source, std::int64_t count) {
    if (count == 0) {
        count = source.Size() - source.Position();
    }
    char buffer[65536];
    std::int64_t copied = 0;
    while (copied < count) {
        std::size_t chunk = static_cast<std::size_t>(
            std::min<std::int64_t>(count - copied, static_cast<std::int64_t>(sizeof buffer)));
        std::size_t got = source.Read(buffer, chunk);
        if (got == 0) {
            throw StreamError("Stream read error");
        }
        Write(buffer, got);
        copied += static_cast<std::int64_t>(got);
    }
    return copied;
}

std::size_t MemoryStream::Read(void* buffer, std::size_t count) {
    if (FPosition >= FData.size()) {
        return 0;
    }
    std::size_t n = std::min(count, FData.size() - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, n);
    FPosition += n;
    return n;
}

std::size_t MemoryStream::Write(const void* buffer, std::size_t count) {
    // Returning here keeps an empty write after a seek past the end from growing the data.
    if (count == 0) {
        return 0;
    }
    if (FPosition == FData.size()) {
        FData.append(static_cast<const char*>(buffer), count);
    } else {
        // Grows only when the write passes the end, so overwriting the middle keeps the tail. With
        // 10 bytes, position 8 and count 5, the size becomes 13.
        if (FPosition + count > FData.size()) {
            FData.resize(FPosition + count);
        }
        std::memcpy(FData.data() + FPosition, buffer, count);
    }
    FPosition += count;
    return count;
}

// Leaves the storage argument untouched and returns a view of the stream's own bytes, valid only
// until the stream is modified or destroyed.
std::string_view MemoryStream::ReadRestView(std::string&) {
    if (FPosition >= FData.size()) {
        return {};
    }
    std::string_view rest(FData.data() + FPosition, FData.size() - FPosition);
    FPosition = FData.size();
    return rest;
}

void MemoryStream::WriteBlock(std::string&& bytes) {
    // The buffer is adopted only at position 0, since an empty stream may have been sought forward
    // and then needs its zero-filled gap.
    if (FData.empty() && FPosition == 0) {
        FData = std::move(bytes);
        FPosition = FData.size();
    } else {
        Write(bytes.data(), bytes.size());
    }
}

std::int64_t MemoryStream::Seek(std::int64_t offset, SeekOrigin origin) {
    std::int64_t base = origin == SeekOrigin::Beginning ? 0
                        : origin == SeekOrigin::Current ? static_cast<std::int64_t>(FPosition)
                                                        : Size();
    std::int64_t target = base + offset;
    // A target before the start is clamped to 0, whereas FileStream::Seek throws.
    if (target < 0) {
        target = 0;
    }
    // Seeking past the end is allowed; a later write fills the gap with zeros.
    FPosition = static_cast<std::size_t>(target);
    return target;
}

void MemoryStream::SetSize(std::int64_t size) {
    FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
    // Shrinking pulls the position back to the new end; growing leaves it alone.
    if (FPosition > FData.size()) {
        FPosition = FData.size();
    }
}

FileStream::FileStream(const std::string& fileName, FileMode mode) : FFileName(fileName) {
    // Create empties an existing file; the other modes fail if the file is missing.
    int flags = mode == FileMode::Create     ? O_RDWR | O_CREAT | O_TRUNC
                : mode == FileMode::OpenRead ? O_RDONLY
                                             : O_RDWR;
    FHandle = ::open(fileName.c_str(), flags | O_CLOEXEC, 0644);
    if (FHandle < 0) {
        throw StreamError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    }
}

FileStream::~FileStream() {
    if (FHandle >= 0) {
        ::close(FHandle);
    }
}

std::size_t FileStream::Read(void* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(FHandle, static_cast<char*>(buffer) + done, count - done);
        // A signal interrupted the call before any data moved, so it is retried with the progress
        // kept.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw StreamError("Stream read error");
        }
        // End of file is the only way to return fewer bytes than requested.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t FileStream::Write(const void* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(FHandle, static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, because retrying without progress could loop forever.
        if (n <= 0) {
            throw StreamError("Stream write error");
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::int64_t FileStream::Seek(std::int64_t offset, SeekOrigin origin) {
    int whence = origin == SeekOrigin::Beginning ? SEEK_SET
                 : origin == SeekOrigin::Current ? SEEK_CUR
                                                 : SEEK_END;
    off_t r = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    if (r < 0) {
        throw StreamError("Stream seek error");
    }
    return static_cast<std::int64_t>(r);
}

std::int64_t FileStream::Size() const {
    struct stat st {};
    if (::fstat(FHandle, &st) != 0) {
        throw StreamError("Stream size error");
    }
    return static_cast<std::int64_t>(st.st_size);
}

void FileStream::SetSize(std::int64_t size) {
    // The file offset does not move, so after shrinking it can lie past the end.
    if (::ftruncate(FHandle, static_cast<off_t>(size)) != 0) {
        throw StreamError("Stream size error");
    }
}

} // namespace plat
