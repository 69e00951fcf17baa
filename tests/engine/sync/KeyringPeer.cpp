/*
 * Starts a private D-Bus session bus and a gnome-keyring daemon on it, each in its own temporary
 * folder, so tests can reach a secret service without using the user's session. Both daemons run
 * under setpriv with a parent-death signal and write to their own log file. Each constructor waits
 * until its daemon answers and stores the outcome in m_ready. Queries and locking go through
 * dbus-send in a shell. ScopedVariable sets or clears an environment variable for a scope and
 * restores the old value in its destructor.
 */
#include "KeyringPeer.h"

#include "support/WaitUntil.h"

#include <cstdlib>

namespace halvorin::testsupport {

namespace {

// A session bus on a unix socket with EXTERNAL authentication whose policy allows any send,
// receive and name ownership, so the keyring daemon can claim its name.
constexpr const char* kBusConfiguration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The object path of the login collection, which the ready check and Lock expect.
constexpr const char* kLoginKeyring = "/org/freedesktop/secrets/collection/login";

// Passes the bus address to the shell as one word.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// The daemons die with the test process even when it crashes before their owners' destructors run.
std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& command, const OutputFile& log) {
    // setpriv makes the child receive KILL when its parent dies.
    std::vector<std::string> arguments{"--pdeathsig", "KILL"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return std::make_unique<ChildProcess>("/usr/bin/setpriv", arguments, log);
}

} // namespace

PrivateBus::PrivateBus() {
    const auto root = m_folder.path();
    writeFile(root / "bus.conf", kBusConfiguration);
    const auto socket = root / "bus";
    // The same address is passed to the daemon and kept for clients.
    m_address = "unix:path=" + socket.string();
    m_log = std::make_unique<OutputFile>((root / "bus.log").string());
    m_daemon = launch(
        {"/usr/bin/dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork", "--address=" + m_address},
        *m_log);
    // Ready once the socket file exists; the outcome is stored, not thrown.
    m_ready = waitUntil([&] { return std::filesystem::exists(socket); });
}

KeyringDaemon::KeyringDaemon(const PrivateBus& bus)
    : m_busAddress(bus.address()) {
    const auto root = m_folder.path();
    m_data = root / "data";
    std::filesystem::create_directories(m_data);
    std::filesystem::create_directories(root / "run");
    // The runtime directory is made accessible to its owner only.
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    writeFile(root / "password", "correct horse battery staple");
    // The daemon reads the password on its standard input, which the launcher ties to /dev/null: a shell hands it
    // the file and becomes the daemon, so the pid stays the daemon's.
    const std::string script = "exec /usr/bin/env DBUS_SESSION_BUS_ADDRESS=\"$1\" XDG_DATA_HOME=\"$2\" "
                               "XDG_RUNTIME_DIR=\"$3\" HOME=\"$4\" /usr/bin/gnome-keyring-daemon --foreground "
                               "--unlock --components=secrets < \"$5\"";
    m_log = std::make_unique<OutputFile>((root / "keyring.log").string());
    // "sh" becomes $0, so the address, data, run, home and password paths are $1 to $5 in the
    // script.
    m_daemon = launch({"/bin/sh", "-c", script, "sh", m_busAddress, m_data.string(), (root / "run").string(),
                       root.string(), (root / "password").string()},
                      *m_log);
    // Ready once the default alias reads back as the login collection.
    m_ready = waitUntil([&] {
        return busCall("/org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default | grep -q " +
                       std::string(kLoginKeyring)) == 0;
    });
}

// Returns runToEnd's result for the shell; callers treat 0 as success, and standard error is
// discarded.
int KeyringDaemon::busCall(const std::string& arguments) const {
    return runToEnd({"/bin/sh", "-c",
                     "exec 2>/dev/null; /usr/bin/dbus-send --bus=" + quoted(m_busAddress) +
                         " --print-reply --dest=org.freedesktop.secrets " + arguments});
}

// True when the Lock call exits with status 0.
bool KeyringDaemon::lockLoginKeyring() const {
    return busCall("/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock array:objpath:" +
                   std::string(kLoginKeyring) + " >/dev/null") == 0;
}

// Reads the collection's Items property, extracts each item path with grep, calls GetAll on each,
// and writes all the replies to items.txt before reading it back.
std::string KeyringDaemon::itemProperties() const {
    const auto out = m_folder.path() / "items.txt";
    const std::string send =
        "/usr/bin/dbus-send --bus=" + quoted(m_busAddress) + " --print-reply --dest=org.freedesktop.secrets ";
    const std::string script =
        "for item in $(" + send + kLoginKeyring +
        " org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Items"
        " | grep -o '" +
        kLoginKeyring + "/[0-9A-Za-z_]*'); do " + send +
        "\"$item\" org.freedesktop.DBus.Properties.GetAll string:org.freedesktop.Secret.Item; done > " +
        quoted(out.string());
    runToEnd({"/bin/sh", "-c", script});
    return readFile(out);
}

ScopedVariable::ScopedVariable(const char* name, std::optional<std::string> value)
    : m_name(name) {
    // Remembers any previous value, so the destructor can restore it.
    if (const char* previous = std::getenv(name)) {
        m_previous = previous;
    }
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

// Restores the previous value, or unsets the variable if it had none.
ScopedVariable::~ScopedVariable() {
    if (m_previous) {
        ::setenv(m_name, m_previous->c_str(), 1);
    } else {
        ::unsetenv(m_name);
    }
}

} // namespace halvorin::testsupport
