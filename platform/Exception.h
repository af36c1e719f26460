#pragma once

#include <exception>
#include <string>

// Base of every error the system raises: it carries the text shown to the user.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}

    const std::string& Message() const noexcept { return FMessage; }
    void SetMessage(std::string message) { FMessage = std::move(message); }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

namespace plat {

// A text or value that cannot be converted: an unreadable number or date, an impossible date,
// an object that cannot be assigned from another.
class ConvertError : public Exception {
public:
    using Exception::Exception;
};

// A broken internal assumption, such as a heap block the process cannot have. The text names
// the unit that made the assumption.
class AssertionFailed : public Exception {
public:
    explicit AssertionFailed(const std::string& unit)
        : Exception("Assertion failure (" + unit + ")") {}
};

} // namespace plat

namespace plat {

// The silent abort: ends the operation in progress and shows nothing. Not an Exception, so that
// no wait takes it for the end of its own reply.
class Abort : public std::exception {
public:
    const char* what() const noexcept override { return "Operation aborted"; }
};

} // namespace plat
