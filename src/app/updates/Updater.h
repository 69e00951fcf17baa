#pragma once

#include <functional>

namespace halvorin {

// What the update service needs of an updater: starting it, its two automatic preferences, whether a check started
// by the user can begin now, and that check. Everything is called on the thread of the user interface.
class Updater {
public:
    virtual ~Updater() = default;

    // Makes checks possible and arms the automatic checks. Before this, canCheckForUpdates() is false.
    virtual void start() = 0;

    // The updater keeps these two preferences itself.
    virtual bool automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    virtual bool automaticallyDownloadsUpdates() const = 0;
    virtual void setAutomaticallyDownloadsUpdates(bool enabled) = 0;

    virtual bool canCheckForUpdates() const = 0;
    // Reports the current value and every later change, each on a later turn of the event loop, never inside this
    // call or inside the change. The updater keeps one observer; a new one replaces it.
    virtual void observeCanCheckForUpdates(std::function<void(bool)> observer) = 0;

    // A check started by the user: the updater shows its outcome, "nothing newer" included, in its own dialogs.
    // Does nothing while canCheckForUpdates() is false.
    virtual void checkForUpdates() = 0;
};

} // namespace halvorin
