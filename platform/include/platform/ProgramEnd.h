#pragma once

namespace platform {

// Ends the process at once: no further handler runs, no question is asked.
class ProgramEnd {
public:
    virtual ~ProgramEnd() = default;
    virtual void endNow() = 0;
};

class ProcessEnd final : public ProgramEnd {
public:
    [[noreturn]] void endNow() override;
};

} // namespace platform
