#pragma once

#include <QString>

namespace platform {

// Applies a look to the whole program from a skin file; a missing or broken file changes nothing.
class Skin {
public:
    virtual ~Skin() = default;
    virtual void attach(const QString &path) = 0;
};

} // namespace platform
