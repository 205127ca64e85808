#pragma once

#include "platform/Dialogs.h"

class QWidget;

class QtMessageBoxes final : public platform::MessageBoxes {
public:
    platform::Answer show(const platform::Message &message) override;
    void setParent(QWidget *parent) { parent_ = parent; }

    // What a title bar needs beside the title: an icon and three buttons.
    static constexpr int kTitleBarExtras = 4 * 32 + 24;

private:
    QWidget *parent_ = nullptr;
};

class QtSaveDialog final : public platform::SaveDialog {
public:
    std::optional<QString> choose(const platform::SaveRequest &request) override;
    void setParent(QWidget *parent) { parent_ = parent; }

private:
    QWidget *parent_ = nullptr;
};
