/*
 * Only mandarin gets the Mandarin caption; every other language gets Cantonese.
 */
#include "speech/Language.h"

namespace speech {

QString captionOf(Language language)
{
    return language == Language::mandarin ? QStringLiteral("普通话") : QStringLiteral("粤语");
}

} // namespace speech
