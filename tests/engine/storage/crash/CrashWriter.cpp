// Writes to a database file in an endless loop until it is killed, for the crash-consistency test: a poll, an outbox
// item and an alert rule per round, each acknowledged on stdout ("poll 7", "item 7", "rule 7") only after its call
// returned. Usage: halvorin_crash_writer <database file> <first round>
#include "storage/TelemetryDatabase.h"

#include "CrashRecords.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void acknowledge(const char* kind, long round) {
    const std::string line = std::string(kind) + " " + std::to_string(round) + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t count = write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (count <= 0) {
            std::_Exit(3);
        }
        written += static_cast<std::size_t>(count);
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace halvorin;
    if (argc != 3) {
        std::fputs("usage: halvorin_crash_writer <database file> <first round>\n", stderr);
        return 2;
    }
    TelemetryDatabase db{std::filesystem::path(argv[1])};
    const ServerConfiguration server = crashtest::server();
    for (long round = std::atol(argv[2]);; ++round) {
        db.saveSnapshot(crashtest::poll(round), server);
        acknowledge("poll", round);
        const std::string key = crashtest::itemKey(round);
        db.enqueueSync("Run", key, "save", std::vector<std::uint8_t>(512, 'p'), key, Date{1000.0 + round});
        acknowledge("item", round);
        db.saveAlertRule(crashtest::rule(round));
        acknowledge("rule", round);
    }
}
