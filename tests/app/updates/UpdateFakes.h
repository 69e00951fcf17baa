#pragma once

#include "core/Base64.h"
#include "platform/Executor.h"
#include "updates/UpdatePrompts.h"
#include "updates/Updater.h"

#include <QCoreApplication>
#include <QEvent>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvorin::testsupport {

// Runs posted work on the event loop's thread, as the application's executor does, but hands it over through a mutex
// that the thread sanitizer sees: the event queue of the uninstrumented Qt library is invisible to it, so the event
// only wakes the loop and carries nothing that instrumented code reads.
class LockedGuiExecutor final : public Executor {
public:
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(m_receiver->mutex);
            m_receiver->works.push_back(std::move(work));
        }
        QCoreApplication::postEvent(m_receiver.get(), new QEvent(QEvent::User));
    }

private:
    struct Receiver final : QObject {
        void customEvent(QEvent*) override {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex);
                next = std::move(works.front());
                works.pop_front();
            }
            next();
        }
        std::mutex mutex;
        std::deque<std::function<void()>> works;
    };
    std::unique_ptr<Receiver> m_receiver = std::make_unique<Receiver>();
};

// An updater that remembers what it was asked and reports its can-check flag through the executor, as the real one.
class FakeUpdater final : public Updater {
public:
    FakeUpdater(Executor& executor, bool checks, bool downloads)
        : m_executor(executor)
        , m_checks(checks)
        , m_downloads(downloads) {}

    void start() override {
        calls.push_back("start");
        setCanCheck(true);
    }
    bool automaticallyChecksForUpdates() const override { return m_checks; }
    void setAutomaticallyChecksForUpdates(bool enabled) override {
        m_checks = enabled;
        calls.push_back(std::string("setAutomaticallyChecks:") + (enabled ? "on" : "off"));
    }
    bool automaticallyDownloadsUpdates() const override { return m_downloads; }
    void setAutomaticallyDownloadsUpdates(bool enabled) override {
        m_downloads = enabled;
        calls.push_back(std::string("setAutomaticallyDownloads:") + (enabled ? "on" : "off"));
    }
    bool canCheckForUpdates() const override { return m_canCheck; }
    void observeCanCheckForUpdates(std::function<void(bool)> observer) override {
        m_observer = std::move(observer);
        setCanCheck(m_canCheck);
    }
    void checkForUpdates() override { calls.push_back("checkForUpdates"); }

    void setCanCheck(bool value) {
        m_canCheck = value;
        if (m_observer) {
            m_executor.post([observer = m_observer, value] { observer(value); });
        }
    }

    std::vector<std::string> calls;

private:
    Executor& m_executor;
    bool m_checks;
    bool m_downloads;
    bool m_canCheck = false;
    std::function<void(bool)> m_observer;
};

// The updater's dialogs as a list of what was shown; the offer is answered at once with `choice`.
class RecordingPrompts final : public UpdatePrompts {
public:
    void offer(const UpdateItem& item, const std::string& runningLabel,
               std::function<void(UpdateChoice)> reply) override {
        shown.push_back("offer:" + item.build + " over " + runningLabel);
        offeredWhileOnDisk = downloadedOnDisk();
        reply(choice);
    }
    void showUpToDate(const std::string& runningLabel) override { shown.push_back("upToDate:" + runningLabel); }
    void showFailure(const UpdateFailure& failure) override {
        shown.push_back("failure");
        failures.push_back(failure);
    }
    void showDownloaded(const UpdateItem& item, const std::filesystem::path& package) override {
        shown.push_back("downloaded:" + item.build);
        packages.push_back(package);
    }

    UpdateChoice choice = UpdateChoice::download;
    std::vector<std::string> shown;
    std::vector<UpdateFailure> failures;
    std::vector<std::filesystem::path> packages;
    // Set by the test to tell whether a file was already present when an offer came.
    std::function<bool()> downloadedOnDisk = [] {
        return false;
    };
    bool offeredWhileOnDisk = false;
};

// An Ed25519 key pair made for one test.
struct SigningKey {
    SigningKey() {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium");
        }
        crypto_sign_keypair(publicKey.data(), secretKey.data());
    }
    std::string publicKeyBase64() const { return base64Encoded(publicKey); }
    std::string sign(const std::string& bytes) const {
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size(), secretKey.data());
        return base64Encoded(signature);
    }

    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
};

} // namespace halvorin::testsupport
