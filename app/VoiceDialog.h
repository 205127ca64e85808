#pragma once

#include "speech/VoiceSettings.h"

#include <QDialog>

class QComboBox;
class QDoubleSpinBox;
class QSpinBox;

// Voice, speed, pitch and volume, with a reset to normal. Only shows and returns the values; the
// window decides what to do with them.
class VoiceDialog final : public QDialog {
    Q_OBJECT
public:
    explicit VoiceDialog(const speech::VoiceSettings &current, QWidget *parent = nullptr);

    speech::VoiceSettings settings() const;
    void show(const speech::VoiceSettings &values);

private:
    QDoubleSpinBox *rate_ = nullptr;
    QSpinBox *pitch_ = nullptr;
    QSpinBox *volume_ = nullptr;
    QComboBox *voice_ = nullptr;
    bool marks_ = true; // not the dialog's: kept as it came
};
