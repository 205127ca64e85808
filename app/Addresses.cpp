/*
 * Fills an Addresses from the KANTOVA_ macros fixed at build time, keeping both hosts as plain
 * strings and wrapping each link in QUrl.
 */
#include "Addresses.h"

#include "BuiltInAddresses.h"

Addresses Addresses::builtIn()
{
    return {
        QStringLiteral(KANTOVA_SPEECH_HOST),
        QStringLiteral(KANTOVA_UPDATE_HOST),
        QUrl(QStringLiteral(KANTOVA_HOME_URL)),
        QUrl(QStringLiteral(KANTOVA_FORUM_URL)),
        QUrl(QStringLiteral(KANTOVA_FEEDBACK_URL)),
        QUrl(QStringLiteral(KANTOVA_RESOURCES_URL)),
        QUrl(QStringLiteral(KANTOVA_LYNTRA_URL)),
    };
}
