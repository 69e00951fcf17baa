/*
 * Applies the store's appearance as the application palette. Every store change triggers apply(),
 * but the palette is set only when the appearance differs from the last one applied.
 */
#include "AppearanceFollower.h"

#include "DashboardStore.h"
#include "design/Theme.h"

#include <QApplication>

namespace halvorin::dashboard {

AppearanceFollower::AppearanceFollower(DashboardStore& store, QPalette systemPalette, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_systemPalette(std::move(systemPalette)) {
    connect(&m_store, &DashboardStore::changed, this, &AppearanceFollower::apply);
    // m_applied starts empty, so this first call always sets the palette.
    apply();
}

QPalette AppearanceFollower::paletteFor(AppAppearance appearance, const QPalette& systemPalette) {
    const auto scheme = colorScheme(appearance);
    // No fixed scheme means the system appearance, which restores the palette saved at
    // construction.
    if (!scheme) {
        return systemPalette;
    }
    return *scheme == ColorScheme::dark ? Theme::dark() : Theme::light();
}

void AppearanceFollower::apply() {
    const AppAppearance appearance = m_store.appearance();
    if (m_applied == appearance) {
        return;
    }
    m_applied = appearance;
    QApplication::setPalette(paletteFor(appearance, m_systemPalette));
}

} // namespace halvorin::dashboard
