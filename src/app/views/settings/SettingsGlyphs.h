#pragma once

#include "views/settings/SettingsForm.h"

#include <QIcon>

namespace halvorin {

// The small symbols of the settings screens, drawn as paths so that they look the same on every machine.
enum class SettingsGlyph {
    gear,
    serverRack,
    bell,
    bellBadge,
    circleArrows,
    plus,
    network,
    trash,
    clipboard,
    moon,
    checkmarkCircle,
    warningTriangle,
};

// An icon whose colour is read from the application palette each time it is drawn.
QIcon settingsIcon(SettingsGlyph glyph, Tone tone = Tone::secondary);

} // namespace halvorin
