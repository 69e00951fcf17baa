#pragma once

#include "core/Model.h"
#include "core/ProcessRunner.h"
#include "support/TemporaryFolder.h"

#include <cstdint>
#include <string>

#include <pwd.h>
#include <unistd.h>

namespace halvorin::testsupport {

// A server entry with a fresh id for the given host and port; every other field at its default.
inline ServerConfiguration serverAt(std::string host, std::int64_t port = 22) {
    ServerConfiguration server;
    server.id = UUID::random();
    server.sshHost = std::move(host);
    server.port = port;
    return server;
}

// Run options whose output files go to `folder`, so a test can see that none is left behind.
inline ProcessRunOptions runOptionsIn(const TemporaryFolder& folder) {
    ProcessRunOptions options;
    options.temporaryFolder = folder.path();
    return options;
}

// The names a server's hostname and ps print for this machine and a user id.
inline std::string localHostName() {
    std::string name(256, '\0');
    ::gethostname(name.data(), name.size());
    name.resize(name.find('\0'));
    return name;
}

inline std::string userNameOf(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry == nullptr ? std::to_string(uid) : entry->pw_name;
}

} // namespace halvorin::testsupport
