#pragma once

#include <QString>

namespace speech {

// What the speech commands need from the window: the input box, the language button, the
// Convert button, the speech player and the status line.
class SpeechView {
public:
    virtual ~SpeechView() = default;
    virtual QString inputText() const = 0;
    virtual void setInputText(const QString &text) = 0;
    virtual QString languageCaption() const = 0;
    virtual void setLanguageCaption(const QString &caption) = 0;
    virtual void setConvertEnabled(bool enabled) = 0;
    virtual QString audioUrl() const = 0;
    virtual void setAudioUrl(const QString &url) = 0;
    virtual void setStatus(const QString &text) = 0;
};

} // namespace speech
