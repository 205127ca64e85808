// Renders the application icon's SVG into PNGs of the given sizes.
// Usage: render-icon <icon.svg> <size> <out.png> [<size> <out.png>...]

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSaveFile>
#include <QString>
#include <QSvgRenderer>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {

// A renderer warning means part of the picture is missing; stop before any
// file is written so the build fails instead of shipping a broken icon.
void failOnWarning(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    std::fprintf(stderr, "render-icon: %s\n", qPrintable(msg));
    if (type != QtDebugMsg && type != QtInfoMsg)
        std::exit(1);
}

bool hasInk(const QImage &img)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > 0)
                return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || (argc - 2) % 2 != 0) {
        std::fprintf(stderr, "usage: %s <icon.svg> <size> <out.png> [<size> <out.png>...]\n",
            argc > 0 ? argv[0] : "render-icon");
        return 2;
    }

    qInstallMessageHandler(failOnWarning);

    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render-icon: cannot use %s\n", argv[1]);
        return 1;
    }

    for (int i = 2; i + 1 < argc; i += 2) {
        bool ok = false;
        const int size = QByteArray(argv[i]).toInt(&ok);
        if (!ok || size < 8 || size > 1024) {
            std::fprintf(stderr, "render-icon: bad size '%s'\n", argv[i]);
            return 2;
        }
        QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        {
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            renderer.render(&p);
        }
        if (!hasInk(img)) {
            std::fprintf(stderr, "render-icon: %s rendered badly at %d px\n", argv[1], size);
            return 1;
        }

        const QString out = QString::fromLocal8Bit(argv[i + 1]);
        QSaveFile file(out);
        if (!file.open(QIODevice::WriteOnly) || !img.save(&file, "PNG") || !file.commit()) {
            std::fprintf(stderr, "render-icon: cannot write %s\n", qPrintable(out));
            return 1;
        }
    }
    return 0;
}
