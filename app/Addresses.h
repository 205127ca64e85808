#pragma once

#include <QString>
#include <QUrl>

// Where the program's requests and links go.
struct Addresses {
    QString speechHost; // host[:port]
    QString updateHost; // host[:port]
    QUrl home;
    QUrl forum; // without a trailing "/"
    QUrl feedback;
    QUrl resources;
    QUrl lyntra;

    // The addresses this build was made with.
    static Addresses builtIn();
};
