/*
 * Tests the NVIDIA answer parser at two levels: first the nvidia step functions (section
 * splitting, CSV fields, numbers, GPU, ps and working-directory rows), one rule per parameterised
 * case, then the whole Parser::parse that joins those sections into a HostSnapshot. Small helpers
 * read fixtures from HALVORIN_FIXTURES_DIR, parse with a placeholder server, latency and date, and
 * render sections as compact text. Later suites cover failure descriptions, joins between
 * sections, marker spoofing with and without a poll token, snapshot count and field-size caps,
 * UTF-8 repair, linear-time reading of hostile shapes and randomized inputs that may only raise
 * NVIDIAOutputParserError.
 */
#include "core/NVIDIAOutputParser.h"
#include "core/NVIDIAOutputParserSteps.h"

#include "support/CaseName.h"
#include "support/CaseText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace halvorin {
namespace {

using Parser = NVIDIAOutputParser;

// Reads the whole file in binary mode so every byte, carriage returns included, reaches the parser
// unchanged.
std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(HALVORIN_FIXTURES_DIR) + "/collection/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Uses a default server ID, 5 ms latency and a default date, so callers of this helper check only
// what comes from the text.
HostSnapshot parse(std::string_view text) {
    return Parser{}.parse(text, UUID{}, 5, Date{});
}

// Sections rendered as "NAME=line|line" joined by ";" in name order, for compact expectations.
std::string render(const nvidia::Sections& sections) {
    // Copying into std::map sorts sections by name, so expectations do not depend on the order
    // nvidia::Sections iterates in.
    const std::map<std::string, std::vector<std::string_view>> ordered(sections.begin(), sections.end());
    std::string out;
    for (const auto& [name, lines] : ordered) {
        // Sections after the first are preceded by ';', so two sections render as "EXTRA=e;GPU=g";
        // a section with no lines renders as its name and '=' alone.
        out += (out.empty() ? "" : ";") + name + "=";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out += (i ? "|" : "") + std::string(lines[i]);
        }
    }
    return out;
}

struct SectionCase {
    const char* name;
    std::string text;
    std::string expected;
};

class Sections : public ::testing::TestWithParam<SectionCase> {};

TEST_P(Sections, splitAtMarkers) {
    EXPECT_EQ(render(nvidia::splitSections(GetParam().text)), GetParam().expected);
}

// Text before the first marker and blank or whitespace-only lines are dropped, CR and the other
// line-end bytes cut lines, and a marker must match the whole untrimmed line, so "
// __HALVORIN_PS__" stays a line with its leading blank. Reopening the latest section starts it
// over, and a known marker that comes after a later section is an ordinary line.
INSTANTIATE_TEST_SUITE_P(
    Rules, Sections,
    ::testing::Values(
        SectionCase{"linesBeforeFirstMarkerAreIgnored", "motd\n__HALVORIN_HOST__\nnode\n", "HOST=node"},
        SectionCase{"blankLinesAreDropped", "__HALVORIN_GPU__\n \t\n\xC2\xA0\nrow\n\n", "GPU=row"},
        SectionCase{"crlfLeavesNoBlankLine", "__HALVORIN_GPU__\r\nrow\r\n", "GPU=row"},
        SectionCase{"everyLineEndCharacterCuts",
                    "__HALVORIN_PS__\xE2\x80\xA8"
                    "a\x0B"
                    "b\xC2\x85"
                    "c",
                    "PS=a|b|c"},
        SectionCase{"markerIsTestedUntrimmed", "__HALVORIN_GPU__\n __HALVORIN_PS__\n", "GPU= __HALVORIN_PS__"},
        SectionCase{"markerWithoutNameOpensEmptyName", "__HALVORIN__\nx\n", "=x"},
        SectionCase{"repeatedFurthestMarkerEmptiesIt", "__HALVORIN_PS__\nold\n__HALVORIN_PS__\nnew\n", "PS=new"},
        SectionCase{"unknownSectionsAreCollected", "__HALVORIN_GPU__\ng\n__HALVORIN_EXTRA__\ne\n", "EXTRA=e;GPU=g"},
        SectionCase{"earlierMarkerAfterLaterSectionIsAnOrdinaryLine",
                    "__HALVORIN_HOST__\nreal\n__HALVORIN_GPU__\ng\n__HALVORIN_PS__\n1 u 2 x\n__HALVORIN_GPU__\nfake\n",
                    "GPU=g;HOST=real;PS=1 u 2 x|__HALVORIN_GPU__|fake"},
        SectionCase{"spoofedHostAfterUnknownMarkerStaysInIt",
                    "__HALVORIN_HOST__\nreal\n__HALVORIN_GPU__\ng\n__HALVORIN_X__\n__HALVORIN_HOST__\nevil\n",
                    "GPU=g;HOST=real;X=__HALVORIN_HOST__|evil"},
        SectionCase{"skippedSectionsMayStillFollow", "__HALVORIN_GPU__\ng\n__HALVORIN_CWD__\nc\n", "CWD=c;GPU=g"}),
    testsupport::CaseName{});

struct CSVCase {
    const char* name;
    const char* line;
    std::vector<std::string> fields;
};

class CSVFields : public ::testing::TestWithParam<CSVCase> {};

// Commas split only outside quotes; quote characters toggle the quoted state and are dropped, so
// "a""b" reads as ab, and an unclosed quote keeps the rest of the line as one field. Fields are
// trimmed, and an empty line still gives one empty field.
TEST_P(CSVFields, splitOutsideQuotesAndTrim) {
    EXPECT_EQ(nvidia::parseCSV(GetParam().line), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(Rules, CSVFields,
                         ::testing::Values(CSVCase{"plainFieldsAreTrimmed", " a ,\tb, c", {"a", "b", "c"}},
                                           CSVCase{"quotedCommaStays", "\"a, b\",c", {"a, b", "c"}},
                                           CSVCase{"doubledQuoteIsNoEscape", "\"a\"\"b\",c", {"ab", "c"}},
                                           CSVCase{"unclosedQuoteRunsToEnd", "\"a,b,c", {"a,b,c"}},
                                           CSVCase{"emptyLineIsOneEmptyField", "", {""}},
                                           CSVCase{"trailingCommaGivesEmptyField", "a,", {"a", ""}}),
                         testsupport::CaseName{});

struct NumberCase {
    const char* name;
    const char* field;
    std::optional<double> value;
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

// Unit words are stripped and placeholders read as absent. The units are removed in one pass, so
// "1MiBMiBe%W2" becomes "1e2" and reads 100. Comma decimals, NaN, infinities and values that
// overflow a double give no value.
TEST_P(Numbers, readUnitsAndPlaceholders) {
    EXPECT_EQ(nvidia::numeric(GetParam().field), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Numbers,
    ::testing::Values(NumberCase{"bare", "71", 71.0}, NumberCase{"surroundedByBlanks", "  71.5 ", 71.5},
                      NumberCase{"percentUnit", "97 %", 97.0}, NumberCase{"mebibyteUnit", "78112MiB", 78112.0},
                      NumberCase{"wattUnit", "312.45 W", 312.45}, NumberCase{"bracketedNA", "[N/A]", std::nullopt},
                      NumberCase{"plainNA", "N/A", std::nullopt}, NumberCase{"lowerNA", "n/a", std::nullopt},
                      NumberCase{"notSupported", "[Not Supported]", std::nullopt},
                      NumberCase{"unknownError", "[Unknown Error]", std::nullopt},
                      NumberCase{"insufficientPermissions", "[Insufficient Permissions]", std::nullopt},
                      NumberCase{"empty", "", std::nullopt}, NumberCase{"commaDecimal", "1,5", std::nullopt},
                      NumberCase{"notANumberIsUnreadable", "nan", std::nullopt},
                      NumberCase{"infinityIsUnreadable", "-Infinity W", std::nullopt},
                      NumberCase{"overflowIsUnreadable", "1e400", std::nullopt},
                      NumberCase{"unitsRemovedInOnePass", "1MiBMiBe%W2", 100.0}),
    testsupport::CaseName{});

struct GPUCase {
    const char* name;
    const char* line;
    bool reads;
    std::optional<double> temperature;
    std::optional<double> powerDraw;
};

class GPURows : public ::testing::TestWithParam<GPUCase> {};

// A row needs at least ten comma fields, an integer index and readable numbers in fields four to
// six. Placeholders or non-finite values in fields seven to nine, where seven is temperature and
// eight power draw, only leave those values absent. Fields past the tenth are ignored, and a power
// draw above the ninth field is kept as read.
TEST_P(GPURows, requiredFieldsDecide) {
    const auto gpu = nvidia::parseGPU(GetParam().line);
    ASSERT_EQ(gpu.has_value(), GetParam().reads);
    if (gpu) {
        EXPECT_EQ(gpu->temperatureCelsius, GetParam().temperature);
        EXPECT_EQ(gpu->powerDrawWatts, GetParam().powerDraw);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, GPURows,
    ::testing::Values(
        GPUCase{"fullRow", "0, GPU-a, NVIDIA H100, 50, 10, 80, 61, 300.5, 700.0, 550.54", true, 61, 300.5},
        GPUCase{
            "utilizationNotSupportedDropsRow", "0, GPU-a, X, [Not Supported], 10, 80, 61, 300, 700, 1", false, {}, {}},
        GPUCase{"utilizationNADropsRow", "0, GPU-a, X, N/a, 10, 80, 61, 300, 700, 1", false, {}, {}},
        GPUCase{"optionalPlaceholdersBecomeAbsent",
                "0, GPU-a, X, 5, 10, 80, [Not Supported], [N/A], [Unknown Error], 1",
                true,
                {},
                {}},
        GPUCase{"powerAboveLimitIsKept", "0, GPU-a, X, 99, 10, 80, 90, 450.3, 300.0, 1", true, 90, 450.3},
        GPUCase{"elevenFieldsReadFirstTen", "0, GPU-a, X, 5, 10, 80, 40, 1, 2, 1, extra", true, 40, 1},
        GPUCase{"nineFieldsDropRow", "0, GPU-a, X, 5, 10, 80, 40, 1, 2", false, {}, {}},
        GPUCase{"indexMustBeInteger", "0.0, GPU-a, X, 5, 10, 80, 40, 1, 2, 1", false, {}, {}},
        GPUCase{"commandNotFound", "sh: 1: nvidia-smi: not found", false, {}, {}},
        GPUCase{"notANumberUtilizationDropsRow", "0, GPU-a, X, nan, 10, 80, 40, 1, 2, 1", false, {}, {}},
        GPUCase{"overflowingMemoryDropsRow", "0, GPU-a, X, 5, 1e400, 80, 40, 1, 2, 1", false, {}, {}},
        GPUCase{"nonFiniteOptionalsBecomeAbsent", "0, GPU-a, X, 5, 10, 80, inf, NaN, 2, 1", true, {}, {}}),
    testsupport::CaseName{});

struct PSCase {
    const char* name;
    const char* line;
    bool reads;
    const char* user;
    std::optional<std::int64_t> elapsed;
    const char* command;
};

class PSRows : public ::testing::TestWithParam<PSCase> {};

// The first three blank- or tab-separated pieces are pid, user and elapsed seconds. Exactly one
// separator character after elapsed is consumed and the rest, blanks and tabs included, is the
// command, so "1 bob 2   cmd" gives "  cmd". A non-integer pid or fewer than three pieces drops
// the row; a non-integer elapsed only leaves it absent.
TEST_P(PSRows, splitIntoFourPieces) {
    const auto row = nvidia::parsePS(GetParam().line);
    ASSERT_EQ(row.has_value(), GetParam().reads);
    if (row) {
        EXPECT_EQ(row->user, GetParam().user);
        EXPECT_EQ(row->elapsed, GetParam().elapsed);
        EXPECT_EQ(row->command, GetParam().command);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PSRows,
    ::testing::Values(PSCase{"paddedColumns", "  48211 alice      3725 python3 -u train.py", true, "alice", 3725,
                             "python3 -u train.py"},
                      PSCase{"commandKeepsInnerBlanks", "1 bob 2 a  b\tc ", true, "bob", 2, "a  b\tc "},
                      PSCase{"noCommandGivesEmptyText", "1 bob 2", true, "bob", 2, ""},
                      PSCase{"tabsAndBlankRunsSeparateColumns", "1\t bob \t\t2\t  cmd", true, "bob", 2, "  cmd"},
                      PSCase{"blanksAfterElapsedStayInCommand", "1 bob 2   cmd", true, "bob", 2, "  cmd"},
                      PSCase{"elapsedNotIntegerKeepsRow", "1 bob 1-02:03:04 cmd", true, "bob", std::nullopt, "cmd"},
                      PSCase{"tooFewPieces", "1 bob", false, "", std::nullopt, ""},
                      PSCase{"pidNotInteger", "x bob 2 cmd", false, "", std::nullopt, ""}),
    testsupport::CaseName{});

struct CWDCase {
    const char* name;
    const char* line;
    std::optional<std::int64_t> pid;
    const char* path;
};

class CWDRows : public ::testing::TestWithParam<CWDCase> {};

// Splits at the first tab only; the pid must be a non-empty integer and the path non-empty, so
// "42\t" gives no row, while later tabs and trailing blanks stay in the path.
TEST_P(CWDRows, splitAtFirstTab) {
    const auto row = nvidia::parseCWD(GetParam().line);
    // The case's pid doubles as the expected outcome: an absent pid means no row should be read.
    ASSERT_EQ(row.has_value(), GetParam().pid.has_value());
    if (row) {
        EXPECT_EQ(row->pid, *GetParam().pid);
        EXPECT_EQ(row->path, GetParam().path);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, CWDRows,
                         ::testing::Values(CWDCase{"pidAndPath", "42\t/home/a", 42, "/home/a"},
                                           CWDCase{"pathKeepsFurtherTabs", "42\t/a\tb ", 42, "/a\tb "},
                                           CWDCase{"pidAndTabOnly", "42\t", std::nullopt, ""},
                                           CWDCase{"noTab", "42 /a", std::nullopt, ""},
                                           CWDCase{"emptyPid", "\t/a", std::nullopt, ""}),
                         testsupport::CaseName{});

struct FailureCase {
    const char* name;
    testsupport::CaseText text;
    NVIDIAOutputParserError::Kind kind;
    std::string description;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

// A parse that returns fails the test, and any other exception type escapes the catch and fails it
// too.
TEST_P(Failures, carryTheirDescription) {
    try {
        parse(GetParam().text.text());
        FAIL() << "parsed";
    } catch (const NVIDIAOutputParserError& error) {
        EXPECT_EQ(error.kind(), GetParam().kind);
        EXPECT_EQ(error.errorDescription(), GetParam().description);
    }
}

// Expected prefix of the description for a GPU section without readable rows; the section's text,
// cut and sanitised, follows it.
const std::string kNoGPUPrefix = "GPU 정보를 읽지 못했습니다: ";
// Expected description when the answer holds no GPU section at all.
const std::string kMissing = "서버 응답에서 Halvorin 데이터 구간을 찾지 못했습니다.";

// An absent GPU section gives missingSection even when other sections exist; a present one that
// yields no GPU gives noGPUData with its text after the prefix. The long case keeps 100 x, the
// joining line end, three Hangul syllables and 76 y, 180 characters in all, so the cut counts
// characters, not bytes. The NUL case needs the explicit length 29 to keep its NUL byte, and both
// it and the escape byte become the UTF-8 replacement character. The huge case is a 32 MiB
// unbroken line described by its first 180 characters.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, Failures,
    ::testing::Values(
        FailureCase{"emptyAnswer", "", NVIDIAOutputParserError::Kind::missingSection, kMissing},
        FailureCase{"onlyOtherMarkers", "__HALVORIN_HOST__\nh\n__HALVORIN_PS__\n",
                    NVIDIAOutputParserError::Kind::missingSection, kMissing},
        FailureCase{"gpuMarkerWithBlankLines", "__HALVORIN_GPU__\n\n  \n", NVIDIAOutputParserError::Kind::noGPUData,
                    kNoGPUPrefix},
        FailureCase{"driverErrorIsQuoted",
                    "__HALVORIN_GPU__\nNVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n",
                    NVIDIAOutputParserError::Kind::noGPUData,
                    kNoGPUPrefix + "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
        FailureCase{"longMessageIsCutAt180Characters",
                    "__HALVORIN_GPU__\n" + std::string(100, 'x') + "\n" + "가나다" + std::string(200, 'y'),
                    NVIDIAOutputParserError::Kind::noGPUData,
                    kNoGPUPrefix + std::string(100, 'x') + "\n가나다" + std::string(76, 'y')},
        FailureCase{"controlCharactersAreReplaced", std::string("__HALVORIN_GPU__\nbad\0row\x1B[0m\n", 29),
                    NVIDIAOutputParserError::Kind::noGPUData, kNoGPUPrefix + "bad\xEF\xBF\xBDrow\xEF\xBF\xBD[0m"},
        FailureCase{"hugeSectionIsDescribedFromItsStart",
                    {"__HALVORIN_GPU__\n", 32 << 20, 'z'},
                    NVIDIAOutputParserError::Kind::noGPUData,
                    kNoGPUPrefix + std::string(180, 'z')}),
    testsupport::CaseName{});

// The fixture holds three GPUs; the one with an unreadable utilization is dropped, as is a process
// without readable memory. Server ID and latency come straight from the arguments, not from the
// text.
TEST(ParseFixture, realAnswerBecomesSnapshot) {
    const UUID server = UUID::random();
    const HostSnapshot snapshot =
        Parser{}.parse(readFixture("a100-three-gpus.txt"), server, 842, Date::fromSecondsSince1970(1.7e9));
    EXPECT_EQ(snapshot.serverID(), server);
    EXPECT_EQ(snapshot.latencyMilliseconds(), 842);
    EXPECT_EQ(snapshot.hostname(), "dgx-a100-07");
    ASSERT_EQ(snapshot.gpus().size(), 2u) << "the GPU with an unreadable utilization is dropped";
    EXPECT_EQ(snapshot.gpus()[0].powerDrawWatts, 312.45);
    EXPECT_EQ(snapshot.gpus()[0].driverVersion, "535.161.08");
    EXPECT_EQ(snapshot.gpus()[0].state(), GPUActivityState::max);
    EXPECT_EQ(snapshot.gpus()[1].state(), GPUActivityState::idle);

    ASSERT_EQ(snapshot.processes().size(), 3u) << "a process without readable memory is dropped";
    const auto& first = snapshot.processes()[0];
    EXPECT_EQ(first.pid, 48211);
    EXPECT_EQ(first.gpuIndex, 0);
    EXPECT_EQ(first.user, "averyverylongusername");
    EXPECT_EQ(first.elapsedSeconds, 3725);
    EXPECT_EQ(first.command, "/opt/conda/bin/python3 -u train.py --local_rank=0 --config configs/llama.yaml");
    // The tab inside the working directory survives because a CWD row splits only at its first
    // tab.
    EXPECT_EQ(first.workingDirectory, "/home/avery/runs/llama\t2024");
    const auto& mps = snapshot.processes()[2];
    EXPECT_EQ(mps.gpuIndex, 1);
    EXPECT_EQ(mps.workingDirectory, "/");
}

// A row with an unknown GPU UUID is kept with gpuIndex -1 and its UUID and sorts first, while a
// row with an empty pid is dropped, leaving three. Pid 10 has no PS or CWD row, so user and
// command stay absent; pid 11 has two of each, and the first wins. With no HOST section the
// hostname reads "unknown".
TEST(ParseJoins, processesKeepWhatTheirRowsGive) {
    const HostSnapshot snapshot = parse("__HALVORIN_GPU__\n"
                                        "0, GPU-a, X, 5, 10, 80, 40, 1, 2, 1\n"
                                        "__HALVORIN_PROCESSES__\n"
                                        "GPU-zzz, 9, orphan, 100\n"
                                        "GPU-a, 10, lonely, 200\n"
                                        "GPU-a, 11, dup, 5\n"
                                        "GPU-a, , noPid, 5\n"
                                        "__HALVORIN_PS__\n11 first 1 a\n11 second 2 b\n"
                                        "__HALVORIN_CWD__\n11\t/first\n11\t/second\n");
    ASSERT_EQ(snapshot.processes().size(), 3u);
    EXPECT_EQ(snapshot.processes()[0].gpuIndex, -1);
    EXPECT_EQ(snapshot.processes()[0].gpuUUID, "GPU-zzz");
    EXPECT_EQ(snapshot.processes()[1].user, std::nullopt);
    EXPECT_EQ(snapshot.processes()[1].command, std::nullopt);
    EXPECT_EQ(snapshot.processes()[2].user, "first");
    EXPECT_EQ(snapshot.processes()[2].workingDirectory, "/first");
    EXPECT_EQ(snapshot.hostname(), "unknown");
}

// Once PS is open, the later HOST and GPU markers are ordinary PS lines that read as no row.
// Hostname and GPU readings therefore stay from the first sections, while CWD still opens because
// it comes after PS.
TEST(ParseSpoofing, textAfterTheGPUSectionCannotReplaceReadingsOrHost) {
    const HostSnapshot snapshot = parse("__HALVORIN_HOST__\nreal-host\n"
                                        "__HALVORIN_GPU__\n0, GPU-a, X, 5, 10, 80, 40, 1, 2, 1\n"
                                        "__HALVORIN_PROCESSES__\nGPU-a, 10, python, 200\n"
                                        "__HALVORIN_PS__\n10 mallory 5 python -c x\n"
                                        "__HALVORIN_HOST__\nevil-host\n"
                                        "__HALVORIN_GPU__\n0, GPU-a, Evil, 100, 80, 80, 99, 1, 2, 1\n"
                                        "__HALVORIN_CWD__\n10\t/tmp\n");
    EXPECT_EQ(snapshot.hostname(), "real-host");
    ASSERT_EQ(snapshot.gpus().size(), 1u);
    EXPECT_EQ(snapshot.gpus()[0].name, "X");
    EXPECT_EQ(snapshot.processes()[0].workingDirectory, "/tmp");
}

struct TokenCase {
    const char* name;
    std::string text;
    std::string expected;
};

class TokenMarkers : public ::testing::TestWithParam<TokenCase> {};

// With a token, only markers that carry '_' and that token before the closing underscores open
// sections. Plain markers and markers with another token are ordinary lines, and a marker holding
// just the token opens the empty name.
TEST_P(TokenMarkers, onlyThePollsTokenOpensASection) {
    EXPECT_EQ(render(nvidia::splitSections(GetParam().text, "7F3A")), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TokenMarkers,
    ::testing::Values(
        TokenCase{"tokenedMarkerOpens", "__HALVORIN_GPU_7F3A__\ng\n", "GPU=g"},
        TokenCase{"plainMarkerIsALine", "__HALVORIN_GPU_7F3A__\n__HALVORIN_PS__\ng\n", "GPU=__HALVORIN_PS__|g"},
        TokenCase{"otherTokenIsALine", "__HALVORIN_GPU_7F3A__\n__HALVORIN_PS_7F3B__\n", "GPU=__HALVORIN_PS_7F3B__"},
        TokenCase{"tokenAloneOpensEmptyName", "__HALVORIN_7F3A__\nx\n", "=x"}),
    testsupport::CaseName{});

// A process name that holds a line end and a marker of a later section stays a broken process line; the real PS
// and CWD sections still complete every process.
TEST(ParseSpoofing, markerInAProcessNameCannotSkipThePSSection) {
    const std::string token = "C0FFEE";
    const auto marker = [&](const char* name) {
        return std::string("__HALVORIN_") + name + "_" + token + "__\n";
    };
    // The plain CWD marker inside PROCESSES is an ordinary line, so its neighbours "GPU-a, 10,
    // python" and "10\t/evil, 200" are rows of three and two fields and read as no process. Only
    // pid 11 remains, completed by the tokened PS and CWD sections.
    const std::string text = marker("GPU") + "0, GPU-a, X, 5, 10, 80, 40, 1, 2, 1\n" + marker("PROCESSES") +
                             "GPU-a, 10, python\n__HALVORIN_CWD__\n10\t/evil, 200\nGPU-a, 11, python, 300\n" +
                             marker("PS") + "10 alice 5 python a.py\n11 bob 6 python b.py\n" + marker("CWD") +
                             "10\t/home/alice\n11\t/home/bob\n";
    const HostSnapshot snapshot = Parser{}.parse(text, UUID{}, 5, Date{}, token);
    ASSERT_EQ(snapshot.processes().size(), 1u) << "the broken line reads as no process";
    EXPECT_EQ(snapshot.processes()[0].user, "bob");
    EXPECT_EQ(snapshot.processes()[0].command, "python b.py");
    EXPECT_EQ(snapshot.processes()[0].workingDirectory, "/home/bob");
}

// More GPUs and processes than a snapshot keeps: the first GPUs in display order stay, and the first processes of
// those GPUs, whatever order they came in; the processes of the dropped GPUs take no place.
TEST(ParseLimits, snapshotKeepsTheFirstGPUsAndProcessesInDisplayOrder) {
    std::string text = "__HALVORIN_GPU__\n";
    // GPUs arrive in descending index order, 99 down to 0, so keeping indices 0 to 63 shows the
    // cut follows display index, not arrival.
    for (int index = 99; index >= 0; --index) {
        text += std::to_string(index) + ", GPU-" + std::to_string(index) + ", X, 5, 10, 80, 40, 1, 2, 1\n";
    }
    text += "__HALVORIN_PROCESSES__\n";
    // Pid p goes to GPU p % 100, so GPU 0 gets the 99 pids 100 to 9900 and GPUs 1 to 99 get 100
    // each; pids arrive in descending order.
    for (int pid = 9999; pid >= 1; --pid) {
        text += "GPU-" + std::to_string(pid % 100) + ", " + std::to_string(pid) + ", p, 1\n";
    }
    // A single PS row for pid 1, which is on kept GPU 1, shows the join still reaches processes
    // that survive the cut.
    text += "__HALVORIN_PS__\n1 first 1 a\n";
    const HostSnapshot snapshot = parse(text);

    ASSERT_EQ(snapshot.gpus().size(), Parser::kMaxGPUs);
    EXPECT_EQ(snapshot.gpus().front().index, 0);
    // Back index 63 with front index 0 means this test passes only when kMaxGPUs is 64.
    EXPECT_EQ(snapshot.gpus().back().index, 63);
    ASSERT_EQ(snapshot.processes().size(), Parser::kMaxProcesses);
    // No record has gpuIndex -1, so processes of the dropped GPUs 64 to 99 are removed rather than
    // kept as unknown rows.
    EXPECT_TRUE(std::none_of(snapshot.processes().begin(), snapshot.processes().end(),
                             [](const GPUProcessRecord& record) { return record.gpuIndex < 0; }));
    // GPU 0 has pids 100, 200, ... 9900 and every later GPU 100 pids, so the cut falls inside GPU 40's: 40, 140, ...
    EXPECT_EQ(snapshot.processes().front().gpuIndex, 0);
    // Pid 100 arrived last among GPU 0's pids yet comes first.
    EXPECT_EQ(snapshot.processes().front().pid, 100);
    EXPECT_EQ(snapshot.processes().back().gpuIndex, 40);
    // 9640 is the 97th pid of GPU 40; adding GPU 0's 99 and the 3900 from GPUs 1 to 39 gives 4096
    // records, the value kMaxProcesses must have.
    EXPECT_EQ(snapshot.processes().back().pid, 9640);
    const auto first = std::find_if(snapshot.processes().begin(), snapshot.processes().end(),
                                    [](const GPUProcessRecord& record) { return record.pid == 1; });
    ASSERT_NE(first, snapshot.processes().end());
    EXPECT_EQ(first->user, "first");
}

// Rows for a GPU the snapshot does not hold, as a process name holding line ends can print, fill only what the real
// processes leave; they still come first in display order.
TEST(ParseLimits, rowsOfUnknownGPUsCannotPushOutARealProcess) {
    // The unknown-GPU rows alone would fill the snapshot; the one real row after them must still
    // be kept.
    std::string text = "__HALVORIN_GPU__\n0, GPU-a, X, 5, 10, 80, 40, 1, 2, 1\n__HALVORIN_PROCESSES__\n";
    for (std::size_t pid = 1; pid <= Parser::kMaxProcesses; ++pid) {
        text += "GPU-unknown, " + std::to_string(pid) + ", x, 0\n";
    }
    text += "GPU-a, 50000, python, 5000\n";
    const HostSnapshot snapshot = parse(text);

    ASSERT_EQ(snapshot.processes().size(), Parser::kMaxProcesses);
    // Unknown rows still lead the display order from pid 1, so one of them gives way to the real
    // process at the end.
    EXPECT_EQ(snapshot.processes().front().gpuIndex, -1);
    EXPECT_EQ(snapshot.processes().front().pid, 1);
    const GPUProcessRecord& real = snapshot.processes().back();
    EXPECT_EQ(real.gpuIndex, 0);
    EXPECT_EQ(real.pid, 50000);
    EXPECT_EQ(real.usedMemoryMiB, 5000);
}

// The host name and every text field of a GPU or a process row are kept to kMaxFieldBytes, cut before a character
// that would cross it. Each field below is that long but one byte, then a three-byte Hangul syllable, then more.
struct FieldCapCase {
    const char* name;
    std::string (*field)(const HostSnapshot&);
    char fill;
};

class FieldCaps : public ::testing::TestWithParam<FieldCapCase> {};

TEST_P(FieldCaps, keepAtMost16KiBCutAtACharacter) {
    // Built once and shared by every case, because each of the nine long fields is over 1 MiB and
    // a parse per case would repeat that work.
    static const HostSnapshot snapshot = [] {
        const auto longText = [](char fill) {
            // kMaxFieldBytes - 1 fill bytes plus a three-byte character would end two bytes past
            // the cap, so the character and everything after it are cut, leaving kMaxFieldBytes -
            // 1 bytes.
            return std::string(Parser::kMaxFieldBytes - 1, fill) + "\xEA\xB0\x80" + std::string(1 << 20, fill);
        };
        return parse("__HALVORIN_HOST__\n" + longText('h') + "\n__HALVORIN_GPU__\n0, " + longText('u') + ", " +
                     longText('n') + ", 5, 10, 80, 40, 1, 2, " + longText('d') + "\n__HALVORIN_PROCESSES__\n" +
                     longText('u') + ", 7, " + longText('p') + ", 100\n__HALVORIN_PS__\n7 " + longText('o') + " 5 " +
                     longText('c') + "\n__HALVORIN_CWD__\n7\t" + longText('w') + "\n");
    }();
    ASSERT_EQ(snapshot.gpus().size(), 1u);
    ASSERT_EQ(snapshot.processes().size(), 1u);
    EXPECT_EQ(GetParam().field(snapshot), std::string(Parser::kMaxFieldBytes - 1, GetParam().fill));
}

// user, command and workingDirectory are optionals; value_or("") turns an absent value into a
// mismatch instead of a bad access.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldCaps,
    ::testing::Values(
        FieldCapCase{"hostname", [](const HostSnapshot& s) { return s.hostname(); }, 'h'},
        FieldCapCase{"gpuUUID", [](const HostSnapshot& s) { return s.gpus()[0].uuid; }, 'u'},
        FieldCapCase{"gpuName", [](const HostSnapshot& s) { return s.gpus()[0].name; }, 'n'},
        FieldCapCase{"driverVersion", [](const HostSnapshot& s) { return s.gpus()[0].driverVersion; }, 'd'},
        FieldCapCase{"processGPUUUID", [](const HostSnapshot& s) { return s.processes()[0].gpuUUID; }, 'u'},
        FieldCapCase{"processName", [](const HostSnapshot& s) { return s.processes()[0].processName; }, 'p'},
        FieldCapCase{"user", [](const HostSnapshot& s) { return s.processes()[0].user.value_or(""); }, 'o'},
        FieldCapCase{"command", [](const HostSnapshot& s) { return s.processes()[0].command.value_or(""); }, 'c'},
        FieldCapCase{"workingDirectory",
                     [](const HostSnapshot& s) { return s.processes()[0].workingDirectory.value_or(""); }, 'w'}),
    testsupport::CaseName{});

// A stray 0xFF byte and a lead byte cut short by the comma are each replaced by the UTF-8
// replacement character, and the parse still succeeds.
TEST(ParseInvalidUtf8, isRepairedNotFailed) {
    const HostSnapshot snapshot =
        parse("__HALVORIN_HOST__\nho\xFFst\n__HALVORIN_GPU__\n0, GPU-a, X\xC3, 5, 10, 80, 40, 1, 2, 1\n");
    EXPECT_EQ(snapshot.hostname(), "ho\xEF\xBF\xBDst");
    EXPECT_EQ(snapshot.gpus()[0].name, "X\xEF\xBF\xBD");
}

// Answers built to make a parse slow: each reads in time linear in its size (a quadratic step would take minutes
// here) and gives what the rules say.
TEST(ParseRobustness, hostileAnswerShapesReadInLinearTime) {
    // Each shape is 16 MiB aimed at one step: unit stripping, overflowing digits, comma runs,
    // blank runs in a PS line, empty lines and unbalanced quotes.
    constexpr std::size_t kHuge = 16 << 20;
    const std::string row = "0, GPU-a, X, 5, 10, 80, 40, 1, 2, 1\n";
    // A parser error counts as zero GPUs, so every shape is checked against the same count.
    const auto gpuCount = [](const std::string& text) {
        try {
            return parse(text).gpus().size();
        } catch (const NVIDIAOutputParserError&) {
            return std::size_t{0};
        }
    };
    std::string manyUnits;
    for (std::size_t i = 0; i < kHuge / 4; ++i) {
        manyUnits += "MiB%";
    }
    EXPECT_EQ(gpuCount("__HALVORIN_GPU__\n0, GPU-a, X, 5" + manyUnits + ", 10, 80, 40, 1, 2, 1\n"), 1u);
    // The 16 Mi-digit utilization overflows and drops its row; the ordinary row after it is the
    // one GPU counted.
    EXPECT_EQ(gpuCount("__HALVORIN_GPU__\n0, GPU-a, X, " + std::string(kHuge, '7') + ", 10, 80, 40, 1, 2, 1\n" + row),
              1u)
        << "a number that overflows does not read";
    EXPECT_EQ(gpuCount("__HALVORIN_GPU__\n" + row + std::string(kHuge, ',')), 1u);
    EXPECT_EQ(gpuCount("__HALVORIN_GPU__\n" + row + "__HALVORIN_PS__\n1" + std::string(kHuge, ' ') + "u 2 c\n"), 1u);
    EXPECT_EQ(gpuCount("__HALVORIN_GPU__\n" + row + std::string(kHuge, '\n')), 1u);
    std::string quotes = "__HALVORIN_GPU__\n" + row + "__HALVORIN_PROCESSES__\n";
    for (std::size_t i = 0; i < kHuge / 8; ++i) {
        // Each chunk holds three quote characters, so the quoted state flips with every chunk
        // across the whole PROCESSES line.
        quotes += "\"a\",1,\"";
    }
    EXPECT_EQ(gpuCount(quotes), 1u);
}

// Random and mutated answers: the parse returns or fails with its own error, never anything else, and never hangs.
TEST(ParseRobustness, randomAndMutatedInputsFailOnlyWithParserErrors) {
    const std::string seed = readFixture("a100-three-gpus.txt");
    const std::string alphabet =
        "__HALVORIN_GPU__PS__CWD__HOST__PROCESSES__\n\r\t ,\"0123456789.-+eE%MiBW[N/A]\xFF\xC3\xE2\x80\xA8";
    // The fixed seed keeps all 3000 rounds reproducible.
    std::mt19937 random(20261213);
    // Returns a uniform index from 0 to n - 1.
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        // Every third round starts from nothing: up to 399 characters drawn from marker pieces,
        // separators, number and unit characters, and invalid or line-end bytes.
        if (round % 3 == 0) {
            text.clear();
            for (std::size_t i = pick(400); i > 0; --i) {
                text.push_back(alphabet[pick(alphabet.size())]);
            }
        } else {
            // The other rounds apply 1 to 12 edits to the fixture: insert one character, erase 1
            // to 8, or copy up to 39 characters from elsewhere in the text to the edit point.
            for (std::size_t edits = 1 + pick(12); edits > 0; --edits) {
                const std::size_t at = pick(text.size() + 1);
                switch (pick(3)) {
                case 0:
                    text.insert(at, 1, alphabet[pick(alphabet.size())]);
                    break;
                case 1:
                    if (at < text.size()) {
                        text.erase(at, 1 + pick(8));
                    }
                    break;
                default:
                    text.insert(at, text.substr(pick(text.size()), pick(40)));
                }
            }
        }
        // Only NVIDIAOutputParserError is caught; any other exception escapes and fails the test.
        try {
            parse(text);
        } catch (const NVIDIAOutputParserError&) {
        }
    }
}

} // namespace
} // namespace halvorin
