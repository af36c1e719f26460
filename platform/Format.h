#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace plat {

using FormatArg = std::variant<long long, std::string>;

// printf-like formatting of protocol lines and messages: "%d" takes an integer (decimal, no
// padding), "%s" a string (inserted unchanged), "%%" is a percent sign. A directive without a
// matching argument raises Exception.
std::string Format(std::string_view format, std::initializer_list<FormatArg> args);

} // namespace plat
