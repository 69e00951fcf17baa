#pragma once

#include "app/QtWait.h"
#include "app/StoreFixture.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace halvorin::testsupport {

// A store over fakes, as the store's own tests build it, plus helpers for finding widgets by object name and for
// publishing the coordinator's state.
class SettingsWidgetFixture : public StoreFixture {
protected:
    // Stores the list as the user left it, past the one-time migrations that add servers.
    void setUsersServers(const std::vector<ServerConfiguration>& servers) {
        setStoredServers(servers);
        defaults->setBool(SettingsKey::migratedRTX4090Server, true);
        defaults->setBool(SettingsKey::migratedRTX3080TiServer, true);
    }

    template <typename Widget> static Widget* child(QObject* parent, const QString& name) {
        auto* found = parent->findChild<Widget*>(name);
        if (!found) {
            throw std::runtime_error("no widget named " + name.toStdString());
        }
        return found;
    }

    // Publishes the state and lets the store and the views take it in.
    void publish(MonitoringState state) {
        coordinator->publish(std::move(state));
        settle();
    }
    // Shows a top-level widget and waits until it has the keyboard focus, as a window the user works in does.
    static void showActive(QWidget* widget) {
        widget->show();
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(widget));
    }
    // Runs the queued refreshes.
    static void settle() {
        for (int round = 0; round < 4; ++round) {
            QApplication::processEvents();
        }
    }
};

} // namespace halvorin::testsupport
