// Runs one retention pass over a database file and kills itself with SIGKILL right after the pass's given
// transaction, for the test that runs the pass again after such a cut. Exits 0 when the pass ends first.
// Usage: halvorin_retention_cutter <database file> <now> <polls per step> <rows per step> <transactions before the
// kill>
#include "storage/TelemetryDatabase.h"
#include "storage/TelemetryDatabaseDetail.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace halvorin;
    if (argc != 6) {
        std::fputs("usage: halvorin_retention_cutter <database file> <now> <polls per step> <rows per step> "
                   "<transactions before the kill>\n",
                   stderr);
        return 2;
    }
    TelemetryDatabase db(std::filesystem::path(argv[1]), SystemClock::shared(),
                         RetentionSteps{.polls = std::atoll(argv[3]), .rows = std::atoll(argv[4])});
    const long cut = std::atol(argv[5]);
    long transactions = 0;
    detail::TelemetryDatabaseAccess::prune(db, Date{std::strtod(argv[2], nullptr)}, [&] {
        if (++transactions == cut) {
            std::raise(SIGKILL);
        }
    });
    return 0;
}
