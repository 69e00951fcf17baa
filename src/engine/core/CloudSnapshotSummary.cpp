/*
 * Builds the LatestSnapshot summary of one poll from a server configuration and a host snapshot,
 * then turns it into cloud record fields and into its own JSON form and back.
 * CloudSnapshotSummary::from copies the GPU readings and passes the processes to jobsOf, which
 * merges them into jobs keyed by GPU index and safeTaskTitle and sorts them with the locale
 * collator held by TitleOrder. recordFields derives the aggregates (mean utilisation, largest
 * memory fraction, hottest temperature) and embeds the summary's JSON text as a data field. Each
 * reader takes the same keys its writer produces.
 */
#include "core/CloudSnapshotSummary.h"

#include "core/ProcessGrouping.h"
#include "core/Text.h"

#include <unicode/coll.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace halvorin {

namespace {

// Counted by graphemePrefix in user-perceived characters, not in bytes or code points.
constexpr std::size_t kTitleLength = 80;
// Returned by safeTaskTitle when stripping and trimming leave nothing, so a job title is never
// empty.
constexpr const char* kUntitledJob = "GPU 작업";

// Titles in the order of the user's locale: letter case ignored but as a last tie-break, runs of digits compared
// by value ("job 2" before "job 10").
class TitleOrder {
public:
    // Tertiary strength makes letter case count only after base letters and accents are equal.
    // When creating the collator fails, the collator is dropped and less falls back to byte order.
    TitleOrder() {
        UErrorCode status = U_ZERO_ERROR;
        m_collator.reset(icu::Collator::createInstance(collationLocale(), status));
        if (U_SUCCESS(status) && m_collator) {
            m_collator->setStrength(icu::Collator::TERTIARY);
            m_collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        }
        // Checked again after setAttribute, so a failure to turn on numeric ordering also drops
        // the collator rather than keeping one that compares "job 10" before "job 2".
        if (U_FAILURE(status)) {
            m_collator.reset();
        }
    }

    // The C and POSIX locales become en_US_POSIX, whose collation puts every upper-case letter before every
    // lower-case one. They state no preference, so the root order applies instead.
    static icu::Locale collationLocale() {
        const icu::Locale& locale = icu::Locale::getDefault();
        return std::string_view(locale.getVariant()) == "POSIX" ? icu::Locale::getRoot() : locale;
    }

    // A strict less-than, as stable_sort requires. A comparison error falls back to byte order for
    // that pair only.
    bool less(const std::string& a, const std::string& b) const {
        if (!m_collator) {
            return a < b;
        }
        UErrorCode status = U_ZERO_ERROR;
        const auto result = m_collator->compareUTF8(a, b, status);
        return U_SUCCESS(status) ? result == UCOL_LESS : a < b;
    }

private:
    std::unique_ptr<icu::Collator> m_collator;
};

// Positional aggregate initialisation: the order must follow CloudGPUSummary's member order, and
// several members share a type, so a swapped argument would still compile.
CloudGPUSummary gpuSummary(const GPUDevice& gpu) {
    return CloudGPUSummary{gpu.index,          gpu.name,           gpu.utilization,
                           gpu.memoryUsedMiB,  gpu.memoryTotalMiB, gpu.temperatureCelsius,
                           gpu.powerDrawWatts, gpu.powerLimitWatts};
}

// Groups by GPU index and safe title; groups and the processes in them keep the snapshot's order.
std::vector<CloudJobSummary> jobsOf(const std::vector<GPUProcessRecord>& processes) {
    // Jobs are found through positions in jobs, not references, because push_back may reallocate
    // the vector.
    std::vector<CloudJobSummary> jobs;
    std::unordered_map<std::string, std::size_t> jobByKey;
    for (const auto& process : processes) {
        std::string title = safeTaskTitle(displayTaskName(process));
        // The index text holds no '|', so the first '|' always ends it and a '|' inside a title
        // cannot make two jobs share a key.
        std::string key = std::to_string(process.gpuIndex) + "|" + title;
        // The new entry's position is jobs.size(), the slot the push_back just below fills.
        const auto [entry, isNew] = jobByKey.try_emplace(std::move(key), jobs.size());
        if (isNew) {
            // Counts start at zero and are raised by the steps below, the first process of the job
            // included. Example: (GPU 0, "train", 100 MiB, 30 s) and (GPU 0, "train", 50 MiB, no
            // time) give one job with 2 processes, 150 MiB and 30 s.
            jobs.push_back(CloudJobSummary{process.gpuIndex, std::move(title), 0, 0, std::nullopt});
        }
        CloudJobSummary& job = jobs[entry->second];
        ++job.processCount;
        job.memoryUsedMiB += process.usedMemoryMiB;
        // A process without an elapsed time never replaces a known one; the first known time sets
        // it.
        if (process.elapsedSeconds &&
            (!job.longestElapsedSeconds || *process.elapsedSeconds > *job.longestElapsedSeconds)) {
            job.longestElapsedSeconds = process.elapsedSeconds;
        }
    }
    const TitleOrder titleOrder;
    // stable_sort keeps the snapshot order for jobs the comparator treats as equal. Example on GPU
    // 0: "a" (3 processes), "job 10" (2), "job 2" (2) ends as "a", "job 2", "job 10".
    std::stable_sort(jobs.begin(), jobs.end(), [&titleOrder](const CloudJobSummary& a, const CloudJobSummary& b) {
        if (a.gpuIndex != b.gpuIndex) {
            return a.gpuIndex < b.gpuIndex;
        }
        if (a.processCount != b.processCount) {
            return a.processCount > b.processCount;
        }
        return titleOrder.less(a.title, b.title);
    });
    return jobs;
}

} // namespace

double CloudGPUSummary::memoryFraction() const {
    // Written as a negated comparison so a NaN total also gives 0. A NaN fraction fails both tests
    // below and also gives 0; 12000 of 8000 MiB gives 1.
    if (!(memoryTotalMiB > 0)) {
        return 0;
    }
    const double fraction = memoryUsedMiB / memoryTotalMiB;
    if (fraction > 1) {
        return 1;
    }
    return fraction > 0 ? fraction : 0;
}

std::string safeTaskTitle(std::string_view taskName) {
    std::u32string kept;
    // Control and format characters are removed before trimming, so white space they had separated
    // from the ends is trimmed too: "\t train \n" loses the tab and newline, then the spaces,
    // giving "train".
    for (const char32_t codePoint : decodeUtf8(taskName)) {
        const auto category = u_charType(static_cast<UChar32>(codePoint));
        if (category != U_CONTROL_CHAR && category != U_FORMAT_CHAR) {
            kept.push_back(codePoint);
        }
    }
    const std::string title = trimmed(encodeUtf8(kept), CharacterSet::whitespacesAndNewlines);
    if (title.empty()) {
        return kUntitledJob;
    }
    // The cut comes after trimming, so leading white space does not use up part of the 80
    // characters.
    return graphemePrefix(title, kTitleLength);
}

CloudSnapshotSummary CloudSnapshotSummary::from(const ServerConfiguration& server, const HostSnapshot& snapshot) {
    CloudSnapshotSummary out;
    out.serverID = server.id;
    out.displayName = server.displayName;
    out.accentHex = server.accentHex;
    out.capturedAt = snapshot.capturedAt();
    // The record fields keep this value as an integer; it is copied here without conversion.
    out.latencyMilliseconds = snapshot.latencyMilliseconds();
    out.gpus.reserve(snapshot.gpus().size());
    for (const auto& gpu : snapshot.gpus()) {
        out.gpus.push_back(gpuSummary(gpu));
    }
    // Counts processes before merging; this path always sets jobs, while a summary read from JSON
    // may lack them.
    out.processCount = static_cast<std::int64_t>(snapshot.processes().size());
    out.jobs = jobsOf(snapshot.processes());
    return out;
}

double CloudSnapshotSummary::averageUtilization() const {
    // A plain mean of the readings: a NaN utilisation makes the result NaN, which then fails the
    // payload's encoding.
    if (gpus.empty()) {
        return 0;
    }
    double sum = 0;
    for (const auto& gpu : gpus) {
        sum += gpu.utilization;
    }
    return sum / static_cast<double>(gpus.size());
}

double CloudSnapshotSummary::maximumMemoryFraction() const {
    // Starting at 0 gives 0 for an empty list; each fraction is already bounded to 0 to 1.
    double largest = 0;
    for (const auto& gpu : gpus) {
        largest = std::max(largest, gpu.memoryFraction());
    }
    return largest;
}

std::optional<double> CloudSnapshotSummary::hottestTemperature() const {
    std::optional<double> hottest;
    for (const auto& gpu : gpus) {
        // GPUs without a reading are skipped; the result stays none when no GPU reports one.
        if (gpu.temperatureCelsius && (!hottest || *gpu.temperatureCelsius > *hottest)) {
            hottest = gpu.temperatureCelsius;
        }
    }
    return hottest;
}

CloudRecordFields CloudSnapshotSummary::recordFields() const {
    // Empty for a number that is not finite; a non-finite aggregate below still fails the payload's encoding.
    const std::string summaryJSON = dumpJsonOrEmpty(toJson(*this));
    CloudRecordFields fields{{
        {"schemaVersion", CloudFieldValue::integer(schemaVersion)},
        {"serverID", CloudFieldValue::string(serverID.uuidString())},
        {"displayName", CloudFieldValue::string(displayName)},
        {"accentHex", CloudFieldValue::string(accentHex)},
        {"capturedAt", CloudFieldValue::date(capturedAt)},
        {"latencyMilliseconds", CloudFieldValue::integer(latencyMilliseconds)},
        {"gpuCount", CloudFieldValue::integer(static_cast<std::int64_t>(gpus.size()))},
        {"processCount", CloudFieldValue::integer(processCount)},
        {"averageUtilization", CloudFieldValue::floatingPoint(averageUtilization())},
        {"maximumMemoryFraction", CloudFieldValue::floatingPoint(maximumMemoryFraction())},
        {"summaryJSON", CloudFieldValue::utf8Data(summaryJSON)},
    }};
    // Left out rather than stored as a placeholder when no GPU reports a temperature.
    if (const auto hottest = hottestTemperature()) {
        fields.values.emplace("hottestTemperature", CloudFieldValue::floatingPoint(*hottest));
    }
    return fields;
}

Json toJson(const CloudGPUSummary& gpu) {
    Json out{{"index", gpu.index},
             {"name", repairUtf8(gpu.name)},
             {"utilization", gpu.utilization},
             {"memoryUsedMiB", gpu.memoryUsedMiB},
             {"memoryTotalMiB", gpu.memoryTotalMiB}};
    json::setOptional(out, "temperatureCelsius", gpu.temperatureCelsius);
    json::setOptional(out, "powerDrawWatts", gpu.powerDrawWatts);
    json::setOptional(out, "powerLimitWatts", gpu.powerLimitWatts);
    return out;
}

Json toJson(const CloudJobSummary& job) {
    Json out{{"gpuIndex", job.gpuIndex},
             {"title", repairUtf8(job.title)},
             {"processCount", job.processCount},
             {"memoryUsedMiB", job.memoryUsedMiB}};
    json::setOptional(out, "longestElapsedSeconds", job.longestElapsedSeconds);
    return out;
}

Json toJson(const CloudSnapshotSummary& summary) {
    Json out{{"schemaVersion", summary.schemaVersion},           {"serverID", summary.serverID.uuidString()},
             {"displayName", repairUtf8(summary.displayName)},   {"accentHex", repairUtf8(summary.accentHex)},
             {"capturedAt", json::fromDate(summary.capturedAt)}, {"latencyMilliseconds", summary.latencyMilliseconds},
             {"gpus", json::toJsonArray(summary.gpus)},          {"processCount", summary.processCount}};
    // Written only when present; the reader treats a missing "jobs" as absent, so either case
    // reads back as written.
    if (summary.jobs) {
        out["jobs"] = json::toJsonArray(*summary.jobs);
    }
    return out;
}

CloudGPUSummary cloudGPUSummaryFromJson(const Json& j) {
    CloudGPUSummary out;
    out.index = json::requireInt64(j, "index");
    out.name = json::requireString(j, "name");
    out.utilization = json::requireDouble(j, "utilization");
    out.memoryUsedMiB = json::requireDouble(j, "memoryUsedMiB");
    out.memoryTotalMiB = json::requireDouble(j, "memoryTotalMiB");
    out.temperatureCelsius = json::optionalDouble(j, "temperatureCelsius");
    out.powerDrawWatts = json::optionalDouble(j, "powerDrawWatts");
    out.powerLimitWatts = json::optionalDouble(j, "powerLimitWatts");
    return out;
}

CloudJobSummary cloudJobSummaryFromJson(const Json& j) {
    CloudJobSummary out;
    out.gpuIndex = json::requireInt64(j, "gpuIndex");
    out.title = json::requireString(j, "title");
    out.processCount = json::requireInt64(j, "processCount");
    out.memoryUsedMiB = json::requireDouble(j, "memoryUsedMiB");
    out.longestElapsedSeconds = json::optionalInt64(j, "longestElapsedSeconds");
    return out;
}

CloudSnapshotSummary cloudSnapshotSummaryFromJson(const Json& j) {
    CloudSnapshotSummary out;
    // Read as stored; nothing here compares it with kSchemaVersion.
    out.schemaVersion = json::requireInt64(j, "schemaVersion");
    out.serverID = json::requireUUID(j, "serverID");
    out.displayName = json::requireString(j, "displayName");
    out.accentHex = json::requireString(j, "accentHex");
    out.capturedAt = json::requireDate(j, "capturedAt");
    out.latencyMilliseconds = json::requireInt64(j, "latencyMilliseconds");
    out.gpus = json::arrayFromJson(json::require(j, "gpus"), "gpus", cloudGPUSummaryFromJson);
    out.processCount = json::requireInt64(j, "processCount");
    if (const Json* jobs = json::optional(j, "jobs")) {
        out.jobs = json::arrayFromJson(*jobs, "jobs", cloudJobSummaryFromJson);
    }
    return out;
}

} // namespace halvorin
