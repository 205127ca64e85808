#pragma once

#include <QString>

namespace speech {

enum class Language { Cantonese, Mandarin };

// The language button's caption, which names the language it currently speaks in.
QString captionOf(Language language);

} // namespace speech
