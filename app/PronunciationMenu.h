#pragma once

#include "speech/Language.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QDialog;
class QMenu;
class QPlainTextEdit;
class QWidget;

namespace platform {
class Browser;
class HttpClient;
class TraditionalMapper;
} // namespace platform

// The "发音" menu: the readings the service will speak for the text in the box, and the
// person's pronunciation dictionary for the current language.
class PronunciationMenu final : public QObject {
    Q_OBJECT
public:
    struct Window {
        std::function<QString()> text;
        std::function<speech::Language()> language;
        std::function<void(const QString &)> setStatus;
    };
    PronunciationMenu(QMenu *menu, QWidget *owner, platform::HttpClient &http,
        const platform::TraditionalMapper &mapper, platform::Browser &browser, QString speechHost,
        Window window);

    void showReadings();
    void editDictionary();

private:
    QWidget *owner_;
    platform::HttpClient &http_;
    const platform::TraditionalMapper &mapper_;
    platform::Browser &browser_;
    QString speechHost_;
    Window window_;
    QPointer<QDialog> dialog_;
    QPlainTextEdit *shown_ = nullptr;
};
