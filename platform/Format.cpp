/*
 * Builds the text in one pass from left to right, taking the next argument at each %d or %s;
 * arguments left over at the end are ignored.
 */
#include "platform/Format.h"

#include "platform/Exception.h"

namespace plat {

std::string Format(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string result;
    const FormatArg* next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A lone percent sign at the very end is copied as it stands.
        if (c != '%' || i + 1 == format.size()) {
            result += c;
            continue;
        }
        char directive = format[++i];
        if (directive == '%') {
            result += '%';
            continue;
        }
        bool wantsNumber = directive == 'd';
        // The end test comes before the variant test, which reads through `next`.
        if ((directive != 'd' && directive != 's') || next == args.end() ||
            std::holds_alternative<long long>(*next) != wantsNumber) {
            throw Exception("Format '" + std::string(format) +
                            "' invalid or incompatible with argument");
        }
        if (wantsNumber) {
            result += std::to_string(std::get<long long>(*next));
        } else {
            result += std::get<std::string>(*next);
        }
        ++next;
    }
    return result;
}

} // namespace plat
