#pragma once

#include "monitoring/LoginItemManaging.h"
#include "platform/AutostartEntry.h"

#include <memory>
#include <mutex>

namespace halvorin {

// The application's login item over the desktop's autostart registration. Calls may come from any thread; they run
// one at a time.
class SystemLoginItemManager final : public LoginItemManaging {
public:
    // The XDG autostart entry of the running executable.
    SystemLoginItemManager();
    explicit SystemLoginItemManager(std::unique_ptr<AutostartRegistration> registration);

    LoginItemStatus status() override;
    // Enabling registers only when the item is not registered, and then throws
    // LoginItemManagerError::requiresApproval() if the registration waits for the user's approval. Disabling
    // unregisters only a registered item. The registration's own errors come through unchanged.
    void setEnabled(bool enabled) override;

private:
    LoginItemStatus readStatus() const;

    std::mutex m_mutex;
    std::unique_ptr<AutostartRegistration> m_registration;
};

} // namespace halvorin
