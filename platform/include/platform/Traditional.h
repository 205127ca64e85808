#pragma once

#include <QString>

#include <memory>

namespace opencc {
class SimpleConverter;
}

namespace platform {

// Simplified-to-Traditional mapping, phrase-aware (OpenCC s2t).
class TraditionalMapper {
public:
    TraditionalMapper();
    ~TraditionalMapper();
    TraditionalMapper(const TraditionalMapper &) = delete;
    TraditionalMapper &operator=(const TraditionalMapper &) = delete;

    // Returns the text unchanged if the tables could not be loaded.
    QString map(const QString &text) const;
    bool ready() const;

private:
    // The tables load on first use, so they never delay the window's first appearance.
    const opencc::SimpleConverter *converter() const;

    mutable std::unique_ptr<opencc::SimpleConverter> converter_;
    mutable bool tried_ = false;
};

} // namespace platform
