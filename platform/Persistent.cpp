#include "platform/Persistent.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "platform/Exception.h"

namespace plat {

void Persistent::Assign(const Persistent& source) {
    source.AssignTo(*this);
}

void Persistent::AssignTo(Persistent& destination) const {
    throw ConvertError("Cannot assign a " + ClassName() + " to a " + destination.ClassName());
}

std::string Persistent::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

} // namespace plat
