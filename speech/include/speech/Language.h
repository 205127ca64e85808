#pragma once

#include <kantova/language.hpp>

#include <QString>

namespace speech {

using Language = kantova::Language;

// The language button's caption, which names the language it currently speaks in.
QString captionOf(Language language);

} // namespace speech
