/*
 * Reads Firestore list replies. decodeAlertRules turns each listed document of the "alertRules"
 * collection into an ExperimentAlertRule, and documentPage pulls out the document names and
 * next-page token that a deletion pass walks through. A rule is taken whole from its base64
 * "ruleJSON" when that decodes and parses; otherwise it is built field by field from typed value
 * objects, with defaults for missing numbers, flags and times. The small readers all accept a null
 * pointer and answer none, so a chain of member lookups needs no checks in between.
 */
#include "core/Base64.h"
#include "core/ISO8601.h"
#include "core/Numbers.h"
#include "sync/FirebaseRESTSyncTransportDocuments.h"
#include "sync/FirebaseSyncError.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvorin::firestore {
namespace {

// Used when a document has no readable "durationSeconds" or "cooldownSeconds": 900 s is 15
// minutes, and the cooldown's 600 s is 10.
constexpr double kDefaultDurationSeconds = 900;
constexpr double kDefaultCooldownSeconds = 600;

// Null when the member is absent, so the value readers below can take the result straight.
const Json* member(const Json& object, std::string_view name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// None for a null value, for a missing "stringValue" and for one that is not a JSON string; an
// "integerValue" is never turned into text here.
std::optional<std::string> stringValue(const Json* value) {
    if (const Json* text = value ? member(*value, "stringValue") : nullptr; text && text->is_string()) {
        return text->get<std::string>();
    }
    return std::nullopt;
}

std::optional<bool> booleanValue(const Json* value) {
    if (const Json* flag = value ? member(*value, "booleanValue") : nullptr; flag && flag->is_boolean()) {
        return flag->get<bool>();
    }
    return std::nullopt;
}

// The rule this hub wrote whole into "ruleJSON", when it reads.
std::optional<ExperimentAlertRule> embeddedRule(const Json& fields) {
    const Json* ruleJSON = member(fields, "ruleJSON");
    const Json* bytes = ruleJSON ? member(*ruleJSON, "bytesValue") : nullptr;
    if (!bytes || !bytes->is_string()) {
        return std::nullopt;
    }
    // A text that does not decode, or a JsonError from parsing or reading the rule, gives none,
    // and decodeAlertRules then tries the separate fields.
    const auto decoded = base64Decoded(bytes->get<std::string>());
    if (!decoded) {
        return std::nullopt;
    }
    try {
        return experimentAlertRuleFromJson(
            parseJson(std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())));
    } catch (const JsonError&) {
        return std::nullopt;
    }
}

// Builds a rule from the separate fields. Only "ruleID" and a "kind" that
// experimentAlertRuleKindFromRawValue knows are required; every other field falls back to a
// default. Example: a document with only ruleID and kind gives an enabled, undeleted rule with no
// threshold, a 900 s duration, a 600 s cooldown and updatedAt set to now.
std::optional<ExperimentAlertRule> ruleFromFields(const Json& fields, Date now) {
    const auto id = stringValue(member(fields, "ruleID"));
    const auto kindText = stringValue(member(fields, "kind"));
    const auto kind = kindText ? experimentAlertRuleKindFromRawValue(*kindText) : std::nullopt;
    if (!id || !kind) {
        return std::nullopt;
    }
    ExperimentAlertRule rule;
    rule.id = *id;
    rule.kind = *kind;
    rule.isEnabled = booleanValue(member(fields, "isEnabled")).value_or(true);
    if (const auto server = stringValue(member(fields, "serverID"))) {
        rule.serverID = UUID::fromString(*server); // either case; not a UUID means every server
    }
    rule.runID = stringValue(member(fields, "runID"));
    rule.metricName = stringValue(member(fields, "metricName"));
    const auto threshold = doubleValue(member(fields, "threshold"));
    const auto duration = doubleValue(member(fields, "durationSeconds"));
    const auto cooldown = doubleValue(member(fields, "cooldownSeconds"));
    // A number that is not finite cannot be stored or compared: the document is malformed.
    for (const auto& number : {threshold, duration, cooldown}) {
        if (number && !std::isfinite(*number)) {
            return std::nullopt;
        }
    }
    rule.threshold = threshold;
    rule.durationSeconds = duration.value_or(kDefaultDurationSeconds);
    rule.cooldownSeconds = cooldown.value_or(kDefaultCooldownSeconds);
    rule.updatedAt = dateValue(member(fields, "updatedAt")).value_or(now);
    rule.isDeleted = booleanValue(member(fields, "isDeleted")).value_or(false);
    return rule;
}

// Null both when "documents" is absent and when it is malformed. documentPage tells the two apart
// with contains, while decodeAlertRules treats both as an empty list.
const Json* documentsOf(const Json& reply) {
    if (!reply.is_object()) {
        return nullptr;
    }
    const Json* documents = member(reply, "documents");
    if (!documents || !documents->is_array() ||
        !std::all_of(documents->begin(), documents->end(), [](const Json& d) { return d.is_object(); })) {
        return nullptr;
    }
    return documents;
}

} // namespace

// The order matters: a numeric "doubleValue" wins, then the three special texts, and any other
// "doubleValue" text falls through to "integerValue". Example: {"integerValue": "42"} gives 42.0,
// while {"doubleValue": "1.5"} alone gives none.
std::optional<double> doubleValue(const Json* value) {
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    if (const Json* number = member(*value, "doubleValue"); number && number->is_number()) {
        return number->get<double>();
    } else if (number && number->is_string()) {
        // JSON has no number for these three; the service writes them as text.
        const auto& text = number->get_ref<const std::string&>();
        constexpr double kInfinity = std::numeric_limits<double>::infinity();
        if (text == "NaN") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (text == "Infinity") {
            return kInfinity;
        }
        if (text == "-Infinity") {
            return -kInfinity;
        }
    }
    if (const Json* integer = member(*value, "integerValue"); integer && integer->is_string()) {
        return parseDouble(integer->get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::optional<Date> dateValue(const Json* value) {
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const Json* text = member(*value, "timestampValue");
    if (!text || !text->is_string()) {
        return std::nullopt;
    }
    const auto& string = text->get_ref<const std::string&>();
    // A text without fractional seconds reads on the first attempt; one with a fraction such as
    // ".123" fails it and reads on the second.
    if (const auto whole = parseInternetDateTime(string, FractionalSeconds::omitted)) {
        return whole;
    }
    return parseInternetDateTime(string, FractionalSeconds::included);
}

std::vector<ExperimentAlertRule> decodeAlertRules(std::string_view body, Date now) {
    Json reply;
    try {
        // Only a body that is not JSON is an error; JSON of any other shape yields whatever rules
        // are found, possibly none.
        reply = parseJson(body);
    } catch (const JsonError&) {
        throw FirebaseSyncError::invalidResponse();
    }
    std::vector<ExperimentAlertRule> rules;
    const Json* documents = documentsOf(reply);
    // A reply with no "documents", as for an empty collection, ends here with an empty list.
    if (!documents) {
        return rules;
    }
    for (const Json& document : *documents) {
        const Json* fields = member(document, "fields");
        // A document whose "fields" is missing, or holds any member that is not a value object, is
        // skipped whole, so the readers never see a bare JSON value.
        if (!fields || !fields->is_object() ||
            !std::all_of(fields->begin(), fields->end(), [](const Json& f) { return f.is_object(); })) {
            continue;
        }
        // The embedded rule takes precedence; the separate fields are read only when it is absent
        // or does not read.
        if (auto rule = embeddedRule(*fields)) {
            rules.push_back(std::move(*rule));
        } else if (auto built = ruleFromFields(*fields, now)) {
            rules.push_back(std::move(*built));
        }
    }
    return rules;
}

DocumentPage documentPage(std::string_view body) {
    DocumentPage page;
    Json reply;
    try {
        reply = parseJson(body);
    } catch (const JsonError&) {
        page.isReadable = false;
        return page;
    }
    // An object without "documents" is a readable empty page; one whose "documents" is present but
    // is not an array of objects is not readable.
    if (!reply.is_object() || (reply.contains("documents") && !documentsOf(reply))) {
        page.isReadable = false;
        return page;
    }
    if (const Json* documents = documentsOf(reply)) {
        for (const Json& document : *documents) {
            // A document without a string "name" is left out, and the page stays readable.
            if (const Json* name = member(document, "name"); name && name->is_string()) {
                page.names.push_back(name->get<std::string>());
            }
        }
    }
    // An empty token counts as no next page, so the caller's paging loop stops instead of sending
    // an empty pageToken.
    if (const Json* token = member(reply, "nextPageToken");
        token && token->is_string() && !token->get_ref<const std::string&>().empty()) {
        page.nextPageToken = token->get<std::string>();
    }
    return page;
}

} // namespace halvorin::firestore
