#pragma once

#include <QString>

#include <optional>

namespace platform {

// A modal message box. Implementations show it and wait for the person's answer.
struct Message {
    enum class Icon { Information, Exclamation };
    enum class Buttons { Ok, YesNoCancel };
    QString title;
    QString text;
    Icon icon = Icon::Information;
    Buttons buttons = Buttons::Ok;
};

enum class Answer { Ok, Yes, No, Cancel };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual Answer show(const Message &message) = 0;
};

struct SaveRequest {
    QString title;
    QString filter; // one entry, "Description(*.ext)"
    QString directory; // where the dialog opens
    QString proposedName; // file name only
};

// The save-file dialog: the full path the person accepted, or nothing when they cancelled.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    virtual std::optional<QString> choose(const SaveRequest &request) = 0;
};

} // namespace platform
