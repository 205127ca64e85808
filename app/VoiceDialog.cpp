/*
 * Lets the user edit speech rate, pitch and volume, with bounds taken from the protocol constants.
 * The rate is kept as a percent but shown as a multiplier, so show() divides by 100 and settings()
 * multiplies back and rounds. Reset only loads a default VoiceSettings into the boxes. Nothing
 * leaves the dialog until the caller reads settings(), normally after accept.
 */
#include "VoiceDialog.h"

#include <kantova/protocol.hpp>

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

VoiceDialog::VoiceDialog(const speech::VoiceSettings &current, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("VoiceDialog"));
    setWindowTitle(QStringLiteral("语速与音调"));

    rate_ = new QDoubleSpinBox(this);
    rate_->setObjectName(QStringLiteral("rate"));
    // Percent limits become multiplier limits; for example, a limit of 150 percent shows as 1.50.
    rate_->setRange(
        kantova::protocol::min_rate_percent / 100.0, kantova::protocol::max_rate_percent / 100.0);
    // Two decimals keep every whole percent representable, so show() followed by settings()
    // returns the same rate.
    rate_->setDecimals(2);
    rate_->setSingleStep(0.1);
    rate_->setSuffix(QStringLiteral(" 倍"));

    pitch_ = new QSpinBox(this);
    pitch_->setObjectName(QStringLiteral("pitch"));
    pitch_->setRange(
        -kantova::protocol::max_pitch_semitones, kantova::protocol::max_pitch_semitones);
    pitch_->setSuffix(QStringLiteral(" 半音"));

    volume_ = new QSpinBox(this);
    volume_->setObjectName(QStringLiteral("volume"));
    volume_->setRange(0, kantova::protocol::max_volume_percent);
    volume_->setSingleStep(10);
    volume_->setSuffix(QStringLiteral(" %"));

    rate_->setAccessibleName(QStringLiteral("语速"));
    rate_->setAccessibleDescription(QStringLiteral("倍数，1为正常速度"));
    pitch_->setAccessibleName(QStringLiteral("音调"));
    pitch_->setAccessibleDescription(QStringLiteral("升高或降低的半音数，0为正常音调"));
    volume_->setAccessibleName(QStringLiteral("音量"));
    volume_->setAccessibleDescription(QStringLiteral("百分比，100为正常音量"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("语速"), rate_);
    form->addRow(QStringLiteral("音调"), pitch_);
    form->addRow(QStringLiteral("音量"), volume_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton *reset = buttons->addButton(QStringLiteral("重置"), QDialogButtonBox::ResetRole);
    reset->setObjectName(QStringLiteral("reset"));
    reset->setAccessibleDescription(QStringLiteral("语速、音调和音量恢复正常"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("ok"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    // Only refills the boxes. Cancel still discards the change, and OK keeps it.
    connect(reset, &QPushButton::clicked, this, [this] { show(speech::VoiceSettings{}); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // Declaring show(const VoiceSettings &) hides QWidget::show() for calls made on a VoiceDialog,
    // so this call only loads the values.
    show(current);
    // Opens on the first value, ready to be typed over.
    rate_->setFocus(Qt::TabFocusReason);
}

void VoiceDialog::show(const speech::VoiceSettings &values)
{
    // setValue clamps to each box's range, so out-of-range settings open at the nearest bound.
    rate_->setValue(values.ratePercent / 100.0);
    pitch_->setValue(values.pitchSemitones);
    volume_->setValue(values.volumePercent);
}

speech::VoiceSettings VoiceDialog::settings() const
{
    // lround, not truncation: a rate of 1.15 stored as 114.999… gives 115 rather than 114.
    return {int(std::lround(rate_->value() * 100)), pitch_->value(), volume_->value()};
}
