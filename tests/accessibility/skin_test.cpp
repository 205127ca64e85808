// The skin draws every part of the controls it styles whole: the arrows of the spin boxes in the
// speed/pitch/volume dialog and of combo boxes (the save dialog's), focused or not.

#include "StyleSheetSkin.h"
#include "VoiceDialog.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QSpinBox>
#include <QStyleOptionComboBox>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// The skin is attached once for the whole suite, and the application's style sheet is cleared
// afterwards so later suites draw without it.
class Skinned : public ::testing::Test {
protected:
    // Attaches the skin named by KANTOVA_SKIN to the running application.
    static void SetUpTestSuite() { StyleSheetSkin().attach(QStringLiteral(KANTOVA_SKIN)); }
    static void TearDownTestSuite() { qApp->setStyleSheet(QString()); }
};

// Where an arrow stands in `area` of `image`: the pixels unlike the area's most common colour
// (its background). A whole arrow is a mark of some size around the area's middle; a broken one
// is a line along an edge, or nothing.
struct Mark {
    // Number of pixels that differ from the background.
    int pixels = 0;
    // Mean position of those pixels; left at (0,0) when there are none.
    QPointF centre;
    // Smallest rectangle holding every differing pixel.
    QRect bounds;
};

// First pass counts every colour in the area, border included, to find the background. Second pass
// skips the outer one-pixel ring and takes pixels whose summed channel difference is 60 or more.
// For example, background (240,240,240) and pixel (200,220,240) differ by 40+20+0 = 60 and count.
Mark markIn(const QImage &image, const QRect &area)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    // Only a strictly larger count replaces the current pick, so ties keep whichever colour QHash
    // yields first.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    Mark m;
    double sx = 0, sy = 0;
    const QColor bg(background);
    for (int y = area.top() + 1; y < area.bottom(); ++y)
        for (int x = area.left() + 1; x < area.right(); ++x) {
            const QColor c(image.pixel(x, y));
            const int distance = qAbs(c.red() - bg.red()) + qAbs(c.green() - bg.green())
                + qAbs(c.blue() - bg.blue());
            if (distance < 60)
                continue;
            ++m.pixels;
            sx += x;
            sy += y;
            // Uniting a null QRect with a 1x1 rect gives that pixel, so the first hit starts the
            // bounds.
            m.bounds |= QRect(x, y, 1, 1);
        }
    if (m.pixels)
        m.centre = QPointF(sx / m.pixels, sy / m.pixels);
    return m;
}

// The mark is an arrow: several pixels, centred, not reaching the area's sides.
void expectArrow(const QImage &image, const QRect &area, const std::string &what)
{
    const Mark m = markIn(image, area);
    SCOPED_TRACE(what);
    // Six pixels is the least that passes as a drawn mark; an empty area also fails here.
    EXPECT_GE(m.pixels, 6) << "no arrow in " << area.width() << "x" << area.height();
    const QPointF offset = m.centre - QRectF(area).center();
    // The centre must lie within a quarter of the area's width and height of its middle.
    EXPECT_LE(qAbs(offset.x()), area.width() / 4.0) << "arrow off centre: " << offset.x();
    EXPECT_LE(qAbs(offset.y()), area.height() / 4.0) << "arrow off centre: " << offset.y();
    // The scanned interior is width-2 wide, so bounds that wide span it edge to edge and count as
    // a line, not an arrow.
    EXPECT_LT(m.bounds.width(), area.width() - 2) << "a line across the button, not an arrow";
}

// Converting to RGB32 makes pixel() values comparable across grabs, whatever format the grab comes
// back in.
QImage drawn(QWidget *w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Builds an option matching the box and asks its style where the sub-control lies, in the widget's
// own coordinates. Both steps are enabled so the rect does not depend on the current value.
QRect spinPart(QAbstractSpinBox *box, QStyle::SubControl part)
{
    QStyleOptionSpinBox option;
    option.initFrom(box);
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame;
    option.frame = box->hasFrame();
    option.buttonSymbols = box->buttonSymbols();
    option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    return box->style()->subControlRect(QStyle::CC_SpinBox, &option, part, box);
}

TEST_F(Skinned, EverySpinBoxOfTheVoiceDialogDrawsWholeArrowsFocusedOrNot)
{
    VoiceDialog dialog(speech::VoiceSettings{});
    dialog.QDialog::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const char *names[] = {"rate", "pitch", "volume"};
    // Each spin box takes focus in turn while all three are drawn, covering every box both focused
    // and unfocused.
    for (const char *focused : names) {
        auto *hasFocus = dialog.findChild<QAbstractSpinBox *>(QLatin1String(focused));
        hasFocus->setFocus();
        // Waits up to 2000 ms for focus to arrive before drawing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return hasFocus->hasFocus(); }, 2000));
        for (const char *name : names) {
            auto *box = dialog.findChild<QAbstractSpinBox *>(QLatin1String(name));
            const QImage image = drawn(box);
            const std::string what = std::string(name) + (box == hasFocus ? " focused" : "");
            expectArrow(image, spinPart(box, QStyle::SC_SpinBoxUp), what + ", up");
            expectArrow(image, spinPart(box, QStyle::SC_SpinBoxDown), what + ", down");
        }
    }
    // Pitch and volume (whole numbers) draw their buttons as speed (decimals) does.
    auto *ok = dialog.findChild<QWidget *>(QStringLiteral("ok"));
    // Focus moves to the OK button so that no spin box is focused while they are compared.
    ok->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ok->hasFocus(); }, 2000));
    auto *rate = dialog.findChild<QAbstractSpinBox *>(QStringLiteral("rate"));
    const QRect reference = spinPart(rate, QStyle::SC_SpinBoxUp);
    const QImage rateImage = drawn(rate);
    for (const char *name : {"pitch", "volume"}) {
        auto *box = dialog.findChild<QAbstractSpinBox *>(QLatin1String(name));
        const QRect up = spinPart(box, QStyle::SC_SpinBoxUp);
        // The sizes must match first; QImage equality then compares pixel for pixel.
        ASSERT_EQ(up.size(), reference.size()) << name;
        EXPECT_TRUE(drawn(box).copy(up) == rateImage.copy(reference)) << name;
    }
}

TEST_F(Skinned, AnArrowAtTheEndOfItsRangeOrDisabledStaysWhole)
{
    VoiceDialog dialog(speech::VoiceSettings{});
    dialog.QDialog::show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    auto *pitch = dialog.findChild<QSpinBox *>(QStringLiteral("pitch"));
    // At the maximum the up step is disabled, yet the up arrow must still be whole.
    pitch->setValue(pitch->maximum());
    expectArrow(drawn(pitch), spinPart(pitch, QStyle::SC_SpinBoxUp), "pitch at its top, up");
    // A disabled box must still draw a whole down arrow.
    pitch->setEnabled(false);
    expectArrow(drawn(pitch), spinPart(pitch, QStyle::SC_SpinBoxDown), "pitch disabled, down");
}

TEST_F(Skinned, ComboBoxesDrawWholeArrowsFocusedOrNot)
{
    // One plain and one editable combo box in the same window, so that each can be drawn while the
    // other holds focus.
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *plain = new QComboBox;
    plain->addItem(QStringLiteral("音乐文件(*.mp3)"));
    auto *editable = new QComboBox;
    editable->setEditable(true);
    editable->addItem(QStringLiteral("/home"));
    layout->addWidget(plain);
    layout->addWidget(editable);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (QComboBox *focused : {plain, editable}) {
        focused->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return focused->hasFocus(); }, 2000));
        for (QComboBox *box : {plain, editable}) {
            QStyleOptionComboBox option;
            option.initFrom(box);
            // The editable flag goes into the option because the style is asked for the arrow rect
            // for each kind of box.
            option.editable = box->isEditable();
            option.subControls = QStyle::SC_All;
            const QRect arrow = box->style()->subControlRect(
                QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, box);
            expectArrow(drawn(box), arrow,
                std::string(box == plain ? "plain" : "editable")
                    + (box == focused ? " focused" : ""));
        }
    }
}

} // namespace
