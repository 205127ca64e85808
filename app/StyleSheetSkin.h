#pragma once

#include "platform/Skin.h"

// The skin is a Qt style sheet applied to the whole application.
class StyleSheetSkin final : public platform::Skin {
public:
    void attach(const QString &path) override;
};
