// Downloads and verifies one update package, then prints by how many KiB this process's peak memory grew meanwhile.
// The updater's memory test starts it as a process of its own: a fresh process has no other threads whose locks it
// could inherit held, and its figure counts the download alone.
//
// halvorin_package_memory_probe <package URL> <length> <signature> <public key> <cache folder> <CA file>

#include "updates/UpdateTransfers.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// A line of /proc/self/status in KiB, e.g. "VmHWM:"; -1 when it cannot be read. (getrusage's peak would not do: a
// process keeps the peak of the one that started it across the exec.)
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return -1;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 7) {
        std::cerr << "usage: " << argv[0]
                  << " <package URL> <length> <signature> <public key> <cache folder> <CA file>\n";
        return 2;
    }
    halvorin::UpdateItem item;
    item.build = "28";
    item.packageURL = argv[1];
    item.length = std::strtoull(argv[2], nullptr, 10);
    item.signature = argv[3];
    halvorin::FeedUpdaterOptions options;
    options.publicKey = argv[4];
    options.cacheFolder = argv[5];
    options.caFile = std::string(argv[6]);

    // The peak starts again from what the process holds now, so that start-up's own peak does not hide the download's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmHWM:");
    const halvorin::PackageFetch fetch = halvorin::downloadUpdatePackage(item, options);
    const long after = statusKiB("VmHWM:");
    if (!fetch.file) {
        std::cerr << "the download failed"
                  << (fetch.failure ? " (failure kind " + std::to_string(static_cast<int>(fetch.failure->kind)) + ")"
                                    : std::string())
                  << "\n";
        return 1;
    }
    if (before < 0 || after < 0) {
        std::cerr << "no peak memory in /proc/self/status\n";
        return 1;
    }
    std::cout << after - before << "\n";
    return 0;
}
