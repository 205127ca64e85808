#pragma once

// Stand-ins for what needs a person: message-box answers, the save dialog, the browser. The
// program's end is recorded instead of ending the test.

#include "platform/Browser.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/LocalService.h"
#include "platform/ProgramEnd.h"
#include "platform/Skin.h"

#include <QDateTime>
#include <QList>
#include <QUrl>

#include <deque>

class FakeMessages final : public platform::MessageBoxes {
public:
    platform::Answer show(const platform::Message &message) override
    {
        shown.append(message);
        if (answers.empty())
            return message.buttons == platform::Message::Buttons::Ok ? platform::Answer::Ok
                                                                     : platform::Answer::Cancel;
        const platform::Answer a = answers.front();
        answers.pop_front();
        return a;
    }
    QList<platform::Message> shown;
    std::deque<platform::Answer> answers;
};

class FakeSaveDialog final : public platform::SaveDialog {
public:
    std::optional<QString> choose(const platform::SaveRequest &request) override
    {
        requests.append(request);
        return answer;
    }
    QList<platform::SaveRequest> requests;
    std::optional<QString> answer; // nothing: the person cancels
};

class FakeBrowser final : public platform::Browser {
public:
    bool open(const QUrl &url) override
    {
        opened.append(url.toString());
        return works;
    }
    QStringList opened;
    bool works = true;
};

class FakeEnd final : public platform::ProgramEnd {
public:
    void endNow() override { ++ended; }
    int ended = 0;
};

class FixedClock final : public platform::Clock {
public:
    QDateTime now() const override { return at; }
    QDateTime at = QDateTime(QDate(2026, 12, 8), QTime(20, 15, 30));
};

// For tests whose servers are already up, or deliberately down: nothing is started.
class NoLocalService final : public platform::LocalService {
public:
    bool ensureRunning(const QString &host) override
    {
        asked.append(host);
        return true;
    }
    QStringList asked;
};
