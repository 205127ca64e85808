// The player's control bar under the mouse: a click on the seek bar jumps there, and the time
// follows the handle while it is dragged.

#include "PlayerBar.h"

#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace {

struct Bar {
    Bar()
    {
        bar.resize(600, 41);
        bar.setHasMedia(true);
        bar.setDuration(100000); // 01:40
        bar.setSeekable(true);
        bar.setPosition(0);
        bar.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&bar));
    }
    QSlider *seek() const { return bar.findChild<QSlider *>(QStringLiteral("seek")); }
    QString time() const { return bar.findChild<QLabel *>(QStringLiteral("time"))->text(); }
    // The point on the groove where the handle's centre stands for `ms`.
    QPoint pointFor(qint64 ms) const
    {
        QSlider *s = seek();
        QStyleOptionSlider option;
        option.initFrom(s);
        option.orientation = s->orientation();
        option.minimum = s->minimum();
        option.maximum = s->maximum();
        option.sliderPosition = int(ms);
        option.sliderValue = int(ms);
        const QRect handle
            = s->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, s);
        return handle.center();
    }
    PlayerBar bar;
};

TEST(SeekBar, AClickJumpsToThePointClicked)
{
    for (const qint64 target : {75000, 20000, 99000}) {
        Bar b;
        QSignalSpy seeks(&b.bar, &PlayerBar::seek);
        QTest::mouseClick(b.seek(), Qt::LeftButton, {}, b.pointFor(target));
        ASSERT_EQ(seeks.size(), 1) << target;
        // Within a pixel's worth of the bar.
        EXPECT_NEAR(seeks.first().first().toLongLong(), target, 100000 / b.seek()->width() + 1)
            << target;
    }
}

TEST(SeekBar, TheTimeFollowsTheHandleWhileDraggingAndSeeksOnRelease)
{
    Bar b;
    b.bar.setPosition(10000);
    QSignalSpy seeks(&b.bar, &PlayerBar::seek);
    QTest::mousePress(b.seek(), Qt::LeftButton, {}, b.pointFor(10000));
    QTest::mouseMove(b.seek(), b.pointFor(50000));
    EXPECT_TRUE(
        b.time().startsWith(QStringLiteral("00:5")) || b.time().startsWith(QStringLiteral("00:4")))
        << b.time().toStdString();
    // The player's own ticks do not pull the handle back while it is held.
    b.bar.setPosition(11000);
    EXPECT_TRUE(seeks.isEmpty());
    EXPECT_NEAR(b.seek()->sliderPosition(), 50000, 1000);
    QTest::mouseRelease(b.seek(), Qt::LeftButton, {}, b.pointFor(50000));
    ASSERT_EQ(seeks.size(), 1);
    EXPECT_NEAR(seeks.first().first().toLongLong(), 50000, 1000);
    EXPECT_TRUE(b.time().endsWith(QStringLiteral(" / 01:40")));
}

} // namespace
