#pragma once

#include <string>

namespace plat {

// Base of objects whose content can be copied from another object of a class they know.
class Persistent {
public:
    virtual ~Persistent() = default;

    // Copies source into this object. The base asks source to copy itself into this object,
    // and raises ConvertError when neither side knows the other.
    virtual void Assign(const Persistent& source);

    // The class name as shown in messages.
    std::string ClassName() const;

protected:
    virtual void AssignTo(Persistent& destination) const;
};

} // namespace plat
