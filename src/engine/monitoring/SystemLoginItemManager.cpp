/*
 * Translates the autostart registration's status into LoginItemStatus and drives registering and
 * unregistering from setEnabled. Every public call holds m_mutex, so a status read and the
 * register or unregister that depends on it are never interleaved with another call.
 */
#include "monitoring/SystemLoginItemManager.h"

#include <utility>

namespace halvorin {

SystemLoginItemManager::SystemLoginItemManager()
    : SystemLoginItemManager(std::make_unique<XdgAutostartEntry>(XdgAutostartEntry::forProcess())) {}

SystemLoginItemManager::SystemLoginItemManager(std::unique_ptr<AutostartRegistration> registration)
    : m_registration(std::move(registration)) {}

LoginItemStatus SystemLoginItemManager::readStatus() const {
    switch (m_registration->status()) {
    case AutostartStatus::notRegistered:
        return LoginItemStatus::notRegistered;
    case AutostartStatus::enabled:
        return LoginItemStatus::enabled;
    case AutostartStatus::requiresApproval:
        return LoginItemStatus::requiresApproval;
    case AutostartStatus::notFound:
        return LoginItemStatus::notFound;
    }
    // Reached only for a value outside the four listed cases, which is reported as notFound.
    return LoginItemStatus::notFound;
}

LoginItemStatus SystemLoginItemManager::status() {
    std::lock_guard lock(m_mutex);
    return readStatus();
}

void SystemLoginItemManager::setEnabled(bool enabled) {
    std::lock_guard lock(m_mutex);
    if (enabled) {
        if (readStatus() == LoginItemStatus::notRegistered) {
            m_registration->registerEntry();
        }
        // Status is read again after registering, because registering may leave the entry waiting
        // for approval rather than enabled; an item that was already registered is judged the same
        // way.
        if (readStatus() == LoginItemStatus::requiresApproval) {
            throw LoginItemManagerError::requiresApproval();
        }
        return;
    }
    if (readStatus() != LoginItemStatus::notRegistered) {
        m_registration->unregisterEntry();
    }
}

} // namespace halvorin
