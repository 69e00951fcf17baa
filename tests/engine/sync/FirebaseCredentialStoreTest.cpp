/*
 * Tests how hub credentials are written as JSON and read back, and how the keychain store behaves
 * over a Secret Service keyring on a private D-Bus session bus. Damaged stored strings all embed
 * the token and must yield one fixed decode error whose text quotes none of the input. The keyring
 * fixture shares one bus for the whole process and starts a fresh keyring daemon for each test, so
 * every test begins with an empty keyring. The tests then lock the keyring, stop the daemon or
 * take the bus away entirely, and check the keychain status each failure reports.
 */
#include "sync/FirebaseKeychainCredentialStore.h"
#include "sync/FirebaseSyncError.h"

#include "KeyringPeer.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace halvorin {
namespace {

using testsupport::CaseName;
using testsupport::KeyringDaemon;
using testsupport::PrivateBus;
using testsupport::ScopedVariable;

constexpr const char* kToken = "AMf-vBzSecretRefreshTokenValue";
// Compared as the whole message, so any excerpt of the stored text, which always carries the
// token, would make the comparison fail.
constexpr const char* kDecodeText = "Mac Keychain에서 연결 정보를 처리하지 못했습니다(-26275).";

FirebaseSyncError::Kind keychainKind() {
    return FirebaseSyncError::Kind::keychain;
}

// The status of the keychain error that `operation` throws; 1 when it throws nothing or something else.
template <typename Operation> int keychainStatus(Operation operation) {
    try {
        operation();
    } catch (const FirebaseSyncError& error) {
        // An error of another kind also gives 1, so a check against a keychain status cannot pass
        // on the wrong kind of error.
        return error.kind() == keychainKind() ? error.status() : 1;
    } catch (...) {
    }
    return 1;
}

struct DecodeCase {
    const char* name;
    std::string stored;
};

class StoredCredentials : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StoredCredentials, thatDoNotDecodeGiveTheFixedTextWithoutAnExcerpt) {
    // FAIL runs only if decoding returns. Checking both the error's equality and what() pins the
    // decode status and the exact text.
    try {
        decodeFirebaseHubCredentials(GetParam().stored);
        FAIL() << "decoded";
    } catch (const FirebaseSyncError& error) {
        EXPECT_EQ(error, FirebaseSyncError::keychain(FirebaseKeychainCredentialStore::kStatusDecode));
        EXPECT_STREQ(error.what(), kDecodeText);
    }
}

// Every case but "empty" contains the token, so a message that quoted its input would show it.
// missingKey lacks collectorID, wrongType gives uid a number, nullKey gives uid null, and
// notAnObject is a JSON array.
INSTANTIATE_TEST_SUITE_P(
    Damaged, StoredCredentials,
    ::testing::Values(
        DecodeCase{"notJSON", std::string("refreshToken=") + kToken},
        DecodeCase{"truncated", std::string(R"({"uid":"u","collectorID":"c","refreshToken":")") + kToken},
        DecodeCase{"missingKey", std::string(R"({"uid":"u","refreshToken":")") + kToken + "\"}"},
        DecodeCase{"wrongType", std::string(R"({"uid":7,"collectorID":"c","refreshToken":")") + kToken + "\"}"},
        DecodeCase{"nullKey", std::string(R"({"uid":null,"collectorID":"c","refreshToken":")") + kToken + "\"}"},
        DecodeCase{"notAnObject", std::string("[\"") + kToken + "\"]"}, DecodeCase{"empty", ""}),
    CaseName{});

TEST(StoredCredentialsJSON, carriesTheThreeKeysAndReadsBackIgnoringUnknownOnes) {
    const FirebaseHubCredentials credentials{"uid-1", "C0FFEE00-0000-4000-8000-000000000001", kToken};
    const std::string json = encodeFirebaseHubCredentials(credentials);
    // The keys come out in sorted order (collectorID, refreshToken, uid), not in the order the
    // credential is built.
    EXPECT_EQ(json, std::string(R"({"collectorID":"C0FFEE00-0000-4000-8000-000000000001","refreshToken":")") + kToken +
                        R"(","uid":"uid-1"})");
    EXPECT_EQ(decodeFirebaseHubCredentials(json), credentials);
    // An unknown key such as "extra" is skipped rather than refused.
    EXPECT_EQ(decodeFirebaseHubCredentials(R"({"uid":"u","collectorID":"c","refreshToken":"r","extra":1})"),
              (FirebaseHubCredentials{"u", "c", "r"}));
}

// Reads every regular file under the folder whole and in binary, at any depth. It returns false
// for a folder with no files.
bool anyFileContains(const std::filesystem::path& folder, const std::string& needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream contents;
            contents << in.rdbuf();
            if (contents.str().find(needle) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// The process's session bus connection is made once and kept, so every test of the store shares one private bus
// that lives as long as the process; each test gets a keyring daemon of its own on it.
class KeychainOverSecretService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Function-local statics are built only on the first call and destroyed at exit in reverse
        // order, so the variable goes before the bus and the address stays set for every later
        // test.
        static PrivateBus bus;
        static ScopedVariable variable("DBUS_SESSION_BUS_ADDRESS", bus.address());
        s_bus = &bus;
    }

    void SetUp() override {
        // An ASSERT in SetUp stops the test before its body runs, so no test talks to a bus or
        // keyring that failed to start.
        ASSERT_TRUE(s_bus->isReady()) << "dbus-daemon did not start";
        // A new daemon for each test keeps items saved by one test from showing up in the next.
        m_keyring = std::make_unique<KeyringDaemon>(*s_bus);
        ASSERT_TRUE(m_keyring->isReady()) << "gnome-keyring-daemon did not start";
    }

    static inline PrivateBus* s_bus = nullptr;
    std::unique_ptr<KeyringDaemon> m_keyring;
    FirebaseKeychainCredentialStore m_store;
};

// Saving twice replaces the item rather than adding a second one. A fresh store object finds it,
// which shows it lives in the keyring and not in the object. A store with the same service and
// account "other" sees nothing.
TEST_F(KeychainOverSecretService, savesLoadsReplacesAndClearsOneItem) {
    EXPECT_EQ(m_store.load(), std::nullopt);
    EXPECT_NO_THROW(m_store.clear()) << "clearing nothing succeeds";

    const FirebaseHubCredentials first{"uid-1", "collector-1", kToken};
    m_store.save(first);
    EXPECT_EQ(m_store.load(), first);

    const FirebaseHubCredentials second{"uid-1", "collector-1", "rotated-refresh-token"};
    m_store.save(second);
    EXPECT_EQ(FirebaseKeychainCredentialStore().load(), second) << "a new store finds the replaced item";
    EXPECT_EQ(FirebaseKeychainCredentialStore(FirebaseKeychainCredentialStore::kService, "other").load(), std::nullopt);

    m_store.clear();
    EXPECT_EQ(m_store.load(), std::nullopt);
    EXPECT_NO_THROW(m_store.clear());
}

TEST_F(KeychainOverSecretService, keepsTheSecretOutOfAttributesLabelsAndPlainFiles) {
    m_store.save({"uid-1", "collector-1", kToken});

    // The item's attributes and label must name the service and the versioned item, but must not
    // hold the token.
    const std::string properties = m_keyring->itemProperties();
    EXPECT_NE(properties.find("app.halvorin.firebase"), std::string::npos) << properties;
    EXPECT_NE(properties.find("collector-credentials-v1"), std::string::npos) << properties;
    EXPECT_EQ(properties.find(kToken), std::string::npos) << properties;
    // Scans the daemon's data folder to check that the secret is not written in plain text.
    EXPECT_FALSE(anyFileContains(m_keyring->dataFolder(), kToken)) << "the keyring file holds the token in the clear";
}

TEST_F(KeychainOverSecretService, aLockedKeychainIsAnErrorAndNeverPrompts) {
    m_store.save({"uid-1", "collector-1", kToken});
    // Locking after the save leaves an existing item, so both the read and the replace paths are
    // tested on a locked keyring.
    ASSERT_TRUE(m_keyring->lockLoginKeyring());

    constexpr int kLocked = FirebaseKeychainCredentialStore::kStatusLocked;
    EXPECT_EQ(keychainStatus([&] { m_store.load(); }), kLocked);
    EXPECT_EQ(keychainStatus([&] { m_store.save({"u", "c", "r"}); }), kLocked);
    // A store with account "new" has no item yet, so this covers creating an item while the
    // keyring is locked.
    EXPECT_EQ(
        keychainStatus([&] {
            FirebaseKeychainCredentialStore(FirebaseKeychainCredentialStore::kService, "new").save({"u", "c", "r"});
        }),
        kLocked)
        << "no item is created in a locked keychain";
}

TEST_F(KeychainOverSecretService, withNoSecretServiceOnTheBusEveryOperationFails) {
    // Destroying the daemon leaves the bus running with no Secret Service on it.
    m_keyring.reset();
    constexpr int kNotAvailable = FirebaseKeychainCredentialStore::kStatusNotAvailable;
    EXPECT_EQ(keychainStatus([&] { m_store.save({"u", "c", kToken}); }), kNotAvailable);
    EXPECT_EQ(keychainStatus([&] { m_store.load(); }), kNotAvailable);
    EXPECT_EQ(keychainStatus([&] { m_store.clear(); }), kNotAvailable);
}

TEST(KeychainWithoutSessionBus, failsWithTheKeychainErrorWithoutStartingABus) {
    // With the bus address unset and the runtime folder pointed at an empty temporary folder, no
    // session bus can be found at its usual place.
    const testsupport::TemporaryFolder runtime("halvorin-runtime");
    const ScopedVariable noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const ScopedVariable noSocket("XDG_RUNTIME_DIR", runtime.path().string());
    FirebaseKeychainCredentialStore store;
    constexpr int kNotAvailable = FirebaseKeychainCredentialStore::kStatusNotAvailable;
    EXPECT_EQ(keychainStatus([&] { store.save({"u", "c", kToken}); }), kNotAvailable);
    EXPECT_EQ(keychainStatus([&] { store.load(); }), kNotAvailable);
    EXPECT_EQ(keychainStatus([&] { store.clear(); }), kNotAvailable);
    // The description puts the numeric status in parentheses after the fixed text.
    EXPECT_EQ(FirebaseSyncError::keychain(kNotAvailable).errorDescription(),
              "Mac Keychain에서 연결 정보를 처리하지 못했습니다(-25291).");
}

} // namespace
} // namespace halvorin
