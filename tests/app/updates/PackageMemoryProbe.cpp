// Downloads and verifies one update package, then prints by how many KiB this process's peak memory grew meanwhile.
// The updater's memory test starts it as a process of its own: a fresh process has no other threads whose locks it
// could inherit held, and its figure counts the download alone. When the peak cannot be reset first, the figure
// would count start-up's peak too: the probe then prints why, downloads nothing and exits with kPeakNotReset.
//
// halvorin_package_memory_probe <package URL> <length> <signature> <public key> <cache folder> <CA file>
//     [<peak reset file>, /proc/self/clear_refs unless given]

#include "updates/UpdateTransfers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kPeakNotReset = 3;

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

// Starts VmHWM again from the resident set of now, by writing "5" to `file`; the reason when that fails (a kernel
// before 4.0 refuses the value, one without page monitoring has no such file).
std::optional<std::string> resetPeak(const char* file) {
    const auto failed = [file](const char* step) {
        return std::string(step) + " " + file + ": " + std::strerror(errno);
    };
    const int descriptor = ::open(file, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return failed("cannot open");
    }
    if (::write(descriptor, "5", 1) != 1) {
        std::string reason = failed("cannot write to");
        ::close(descriptor);
        return reason;
    }
    if (::close(descriptor) != 0) {
        return failed("cannot close");
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 7 && argc != 8) {
        std::cerr << "usage: " << argv[0]
                  << " <package URL> <length> <signature> <public key> <cache folder> <CA file> [<peak reset file>]\n";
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
    if (const auto refused = resetPeak(argc == 8 ? argv[7] : "/proc/self/clear_refs")) {
        std::cout << "the peak memory was not reset: " << *refused << "\n";
        return kPeakNotReset;
    }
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
