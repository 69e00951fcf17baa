#pragma once

#include "DisplayPreferences.h"

#include <QObject>
#include <QPalette>

#include <optional>

namespace halvorin {
class DashboardStore;
}

namespace halvorin::dashboard {

// Gives every window the colours of the stored appearance: light and dark are fixed palettes, and system restores
// the palette the application started with. The palette is set only when the appearance changes.
class AppearanceFollower final : public QObject {
    Q_OBJECT

public:
    // `systemPalette` is the application's palette before any appearance was applied.
    AppearanceFollower(DashboardStore& store, QPalette systemPalette, QObject* parent = nullptr);

    static QPalette paletteFor(AppAppearance appearance, const QPalette& systemPalette);

private:
    void apply();

    DashboardStore& m_store;
    QPalette m_systemPalette;
    std::optional<AppAppearance> m_applied;
};

} // namespace halvorin::dashboard
