#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace halvorin {

// Quits the application's event loop when the process gets SIGINT, SIGTERM or SIGHUP, so that Ctrl+C and a
// session's end shut down as cleanly as the quit command. One per process.
class QuitOnSignals final : public QObject {
    Q_OBJECT

public:
    explicit QuitOnSignals(QObject* parent = nullptr);
    ~QuitOnSignals() override;

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace halvorin
