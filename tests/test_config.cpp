/*
 * Pins down how parse_args turns a command line into a ZylminerConfig, with the exact text it
 * prints, and how show_config and get_stratum behave on top of that. Command lines that parse to
 * an end run inside the test process through parse(), which captures both streams; those that end
 * the process run through parse_in_child() and are judged by exit status and output. Both ways
 * start from driver_defaults(), so a field the parser leaves alone shows up as garbage. Most
 * command lines sit in two tables, kCases and kExits, each run by one parameterised test.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "config.h"

namespace {

// Compared character for character with what the program prints, tabs and trailing spaces
// included, so a change to the help text has to be made here as well.
const char *const kUsageBody =
    "\nGeneral parameters: \n"
    "--algorithm <algorithm>\t\tThe algorithm to mine, by default 'zylhash'.\n"
    "--stratum stratum+tcp://domain:port, stratum+tcp://domain:port \t\tThe stratum "
    "protocol://address:port to specify connection points (stratum+ssl:// or "
    "stratum+tls:// to enable SSL/TLS). Multiple URLs separated by spaces.\n"
    "--user <user>\t\t\t\tStratum username (Usually mining wallet address).\n"
    "--password <password>\t\t\tStratum password (Usually not required or used as "
    "additional stratum parameters).\n"
    "--disable-cpu\t\t\t\tDisable CPU mining completely.\n"
    "--disable-gpu\t\t\t\tDisable GPU mining completely.\n"
    "--disable-opencl\t\t\tDisable OpenCL mining.\n"
    "--disable-cuda\t\t\t\tDisable CUDA mining.\n"
    "--debug\t\t\t\t\tMore information displayed.\n"
    "\nCPU parameters: \n"
    "--cpu-threads <thread-count>\t\tSelect how many CPU threads to create.\n"
    "\nGPU parameters: \n"
    "--list-gpus\t\t\t\tList gpu bus id's.\n"
    "--gpu-ids <bus-id list>\t\t\tSelect which GPU's to use, separate bus id's with "
    "comma (if not specified all devices will be used).\n"
    "--opencl-o <level>\t\t\tSelect OpenCL compile time optimization level.\n"
    "--gpu-work-multiplier <level>\t\tSelect multiplier for OpenCL global work size or "
    "Nvidia blocks size.\n"
    "\nAPI parameters: \n"
    "--api-port <port>\t\t\tSelect port for API.\n"
    "--api-disabled\t\t\t\tDisable API.\n";

std::string usage_for(const std::string &program) {
    return "Usage: " + program +
           " [--stratum <stratum+tcp://domain:port> [stratum+tcp://domain:port ...]] [--user <user>] "
           "[--pass <pass>]\n" +
           kUsageBody;
}

// Named arrays rather than literals, because NoArgumentsGiveEveryDefault compares their addresses:
// with no option given, the record must still hold the very pointers it was handed.
const char kDefaultUser[] = "user";
const char kDefaultPass[] = "x";
const char kDefaultAlgorithm[] = "zylhash";

// A command line whose texts outlive the parse (the record borrows them); nullopt entries become null
// pointers.
struct CommandLine {
    // argv points into these strings, so a copy of a CommandLine would still point at the
    // original's; Parsed therefore keeps it behind a unique_ptr.
    std::vector<std::string> storage;
    std::vector<char *> argv;
    // Tells a null argument from an empty one, since both are stored as an empty string.
    std::vector<bool> is_null;

    explicit CommandLine(const std::vector<std::optional<std::string>> &args) {
        // Takes the place of the program name, so the argument at index i of the list is argv[i +
        // 1]. That is why a null second in the list is reported at position 2.
        storage.push_back("zylminer-test");
        is_null.push_back(false);
        for (const auto &a : args) {
            storage.push_back(a.value_or(""));
            is_null.push_back(!a);
        }
        // Pointers are taken only after the last push_back: a growing vector moves its strings,
        // and the text of a short string moves with it.
        for (size_t i = 0; i < storage.size(); i++)
            argv.push_back(is_null[i] ? nullptr : storage[i].data());
        // Ends the vector as main's argv ends; argc() leaves it out. An empty list gives two
        // entries here and an argc of 1.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// Keeps the argument texts alive as long as the record that points into them, and releases what
// the parser allocated: the host names and the build options. User name, password and algorithm
// are borrowed, so they are not freed.
struct Parsed {
    std::unique_ptr<ZylminerConfig> config = std::make_unique<ZylminerConfig>();
    std::unique_ptr<CommandLine> line;
    std::string out, err;

    ~Parsed() {
        // Goes no further than the counted pools, as the entries beyond them may still hold the
        // fill bytes of driver_defaults(), which are no pointers.
        for (int i = 0; i < config->stratum_urls_num; i++)
            free(config->stratum_urls[i].pool_ip);
        free(config->build_options);
    }
};

std::unique_ptr<ZylminerConfig> driver_defaults() {
    auto config = std::make_unique<ZylminerConfig>();
    // Garbage in every field the parser must set, so a forgotten default shows.
    memset(config.get(), 0x5a, sizeof(ZylminerConfig));
    // These fields are the caller's to set before parsing. The pool count and build_options must
    // also be valid for ~Parsed, which would otherwise loop over and free garbage. A field
    // forgotten by the parser shows plainly: an untouched int reads 0x5a5a5a5a, which is
    // 1515870810.
    config->stratum_urls_num = 0;
    config->build_options = nullptr;
    config->username = kDefaultUser;
    config->password = kDefaultPass;
    config->algorithm = kDefaultAlgorithm;
    return config;
}

// For command lines from which parse_args returns; one that ends the process would take the whole
// test program with it and belongs in parse_in_child().
std::unique_ptr<Parsed> parse(const std::vector<std::optional<std::string>> &args) {
    auto p = std::make_unique<Parsed>();
    p->config = driver_defaults();
    p->line = std::make_unique<CommandLine>(args);
    // gtest allows one capture per stream at a time, so both are fetched again below before
    // anything else can start one.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parse_args(p->line->argc(), p->line->argv.data(), p->config.get());
    p->out = testing::internal::GetCapturedStdout();
    p->err = testing::internal::GetCapturedStderr();
    return p;
}

// Parses in a child, for the command lines that end the process.
ProcessResult parse_in_child(const std::vector<std::optional<std::string>> &args) {
    CommandLine line(args);
    auto config = driver_defaults();
    return run_in_child([&] { parse_args(line.argc(), line.argv.data(), config.get()); });
}

// Holds the host as a std::string so that the defaulted comparison goes by text; the record's own
// host is a pointer, which would compare by address.
struct Pool {
    std::string host;
    int port;
    bool ssl;
    bool operator==(const Pool &) const = default;
};

std::vector<Pool> pools_of(const ZylminerConfig &c) {
    std::vector<Pool> pools;
    for (int i = 0; i < c.stratum_urls_num; i++)
        pools.push_back(
            {c.stratum_urls[i].pool_ip, c.stratum_urls[i].pool_port, c.stratum_urls[i].ssl_enabled});
    return pools;
}

std::vector<int> gpus_of(const ZylminerConfig &c) {
    return std::vector<int>(c.selected_gpus, c.selected_gpus + c.selected_gpus_num);
}

std::vector<std::optional<std::string>> urls(int n) {
    std::vector<std::optional<std::string>> args{"--stratum"};
    for (int i = 0; i < n; i++)
        args.push_back("stratum+tcp://h" + std::to_string(i) + ":" + std::to_string(1000 + i));
    return args;
}

TEST(ParseArgs, NoArgumentsGiveEveryDefault) {
    auto p = parse({});
    const ZylminerConfig &c = *p->config;
    EXPECT_EQ(c.stratum_urls_num, 0);
    // The record started out as fill bytes, so this value can only come from the parser.
    EXPECT_EQ(c.api_port, 8042);
    EXPECT_TRUE(c.api_enabled);
    // Compares pointers, not text: the parser must not replace the default with a copy.
    EXPECT_EQ(c.username, kDefaultUser);
    EXPECT_EQ(c.password, kDefaultPass);
    EXPECT_EQ(c.algorithm, kDefaultAlgorithm);
    EXPECT_EQ(c.opencl_optimization_level, 2);
    EXPECT_FALSE(c.opencl_optimization_level_given);
    EXPECT_EQ(c.gpu_work_multiplier, 1);
    EXPECT_FALSE(c.disable_cpu);
    EXPECT_FALSE(c.disable_gpu);
    EXPECT_FALSE(c.disable_opencl);
    EXPECT_FALSE(c.disable_cuda);
    EXPECT_EQ(c.cpu_threads, 0);
    EXPECT_EQ(c.build_options, nullptr);
    EXPECT_FALSE(c.list_gpus);
    EXPECT_FALSE(c.debug);
    EXPECT_EQ(c.selected_gpus_num, 0);
    EXPECT_EQ(p->out, "");
    EXPECT_EQ(p->err, "");
}

TEST(ParseArgs, EveryOptionSetsItsField) {
    auto p = parse({"--pass",
                    "pw",
                    "--algorithm",
                    "algo",
                    "--opencl-o",
                    "3",
                    "--gpu-work-multiplier",
                    "4",
                    "--disable-cpu",
                    "--disable-gpu",
                    "--disable-opencl",
                    "--disable-cuda",
                    "--list-gpus",
                    "--debug",
                    "--api-port",
                    "9000",
                    "--api-disabled",
                    "--opencl-build-options",
                    "-cl-mad-enable",
                    "--cpu-threads",
                    "-3",
                    "--user",
                    "wallet"});
    const ZylminerConfig &c = *p->config;
    EXPECT_STREQ(c.username, "wallet");
    EXPECT_STREQ(c.password, "pw");
    EXPECT_STREQ(c.algorithm, "algo");
    // Relies on "--user wallet" closing the list, which makes the last argument the user's name.
    // Equal addresses show that it is borrowed.
    EXPECT_EQ(c.username, p->line->argv[p->line->argc() - 1]) << "the user name is the argument itself";
    EXPECT_EQ(c.opencl_optimization_level, 3);
    EXPECT_TRUE(c.opencl_optimization_level_given);
    EXPECT_EQ(c.gpu_work_multiplier, 4);
    EXPECT_TRUE(c.disable_cpu && c.disable_gpu && c.disable_opencl && c.disable_cuda);
    EXPECT_TRUE(c.list_gpus);
    EXPECT_TRUE(c.debug);
    EXPECT_EQ(c.api_port, 9000);
    EXPECT_FALSE(c.api_enabled);
    ASSERT_NE(c.build_options, nullptr);
    EXPECT_STREQ(c.build_options, "-cl-mad-enable");
    // Index 19 is -cl-mad-enable: it is the nineteenth argument after the program name. Adding or
    // removing an argument before it shifts the index, and the check would then pass without
    // testing anything.
    EXPECT_NE(c.build_options, p->line->argv[19]) << "build options are a copy";
    EXPECT_EQ(c.cpu_threads, -3);
    // The single line expected although --debug is given: the options here print nothing more for
    // it, and no URL is parsed.
    EXPECT_EQ(p->out, "Parsed OpenCL build options: -cl-mad-enable\n");
    EXPECT_EQ(p->err, "");
}

// A row is filled by position, and a row may stop early when the remaining members keep their
// defaults. To state a later member, such as gpus, the ones before it have to be written out.
struct Case {
    const char *name;
    std::vector<std::optional<std::string>> args;
    std::vector<Pool> pools;
    std::string out;
    std::string err = "";
    std::string user = kDefaultUser;
    bool debug = false;
    std::vector<int> gpus = {};
};

// gtest finds this overload through the argument's namespace and shows the row's name on failure;
// without it the struct would be printed as raw bytes.
void PrintTo(const Case &k, std::ostream *os) {
    *os << k.name;
}

class ParseCases : public ::testing::TestWithParam<Case> {};

// Every row is held to all six results, so one that lists no pools or GPUs also asserts that there
// are none.
TEST_P(ParseCases, GivesPoolsUserGpusAndMessages) {
    const Case &k = GetParam();
    auto p = parse(k.args);
    EXPECT_EQ(pools_of(*p->config), k.pools);
    EXPECT_STREQ(p->config->username, k.user.c_str());
    EXPECT_EQ(p->config->debug, k.debug);
    EXPECT_EQ(gpus_of(*p->config), k.gpus);
    EXPECT_EQ(p->out, k.out);
    EXPECT_EQ(p->err, k.err);
}

std::vector<Pool> hosts(int n) {
    std::vector<Pool> pools;
    for (int i = 0; i < n; i++)
        pools.push_back({"h" + std::to_string(i), 1000 + i, false});
    return pools;
}

// Takes the first list by value, so it can append to its own copy and leave the caller's alone.
std::vector<std::optional<std::string>> concat(std::vector<std::optional<std::string>> a,
                                               const std::vector<std::optional<std::string>> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Case kCases[] = {
    {"TwoPoolsThenUser",
     {"--stratum", "stratum+tcp://a:3333", "stratum+ssl://b:443", "--user", "w"},
     {{"a", 3333, false}, {"b", 443, true}},
     "",
     "",
     "w"},
    {"TlsScheme", {"--stratum", "stratum+tls://pool.example:5555"}, {{"pool.example", 5555, true}}, ""},
    {"BackupStratumAppendsToTheSameList",
     {"--stratum", "stratum+tcp://a:1", "--backup-stratum", "stratum+tcp://b:2", "--stratum",
      "stratum+tcp://c:3"},
     {{"a", 1, false}, {"b", 2, false}, {"c", 3, false}},
     ""},
    {"SixteenPoolsAtMost", urls(17), hosts(16), ""},
    {"PoolLimitCountsAcrossOptions",
     concat(urls(15), {"--backup-stratum", "stratum+tcp://x:1", "stratum+tcp://y:2"}),
     [] {
         // The limit of 16 holds for the whole command line: h0 to h14 come from --stratum, x is
         // the sixteenth, and y, the seventeenth, is dropped without a message.
         auto p = hosts(15);
         p.push_back({"x", 1, false});
         return p;
     }(),
     ""},
    {"DebugBeforeTheUrlPrintsTheParsingLines",
     {"--debug", "--stratum", "stratum+tcp://a:1"},
     {{"a", 1, false}},
     "Processing token: stratum+tcp://a:1\nParsed URL part: 'a:1'\n",
     "",
     kDefaultUser,
     true},
    {"DebugAfterTheUrlPrintsNothing",
     {"--stratum", "stratum+tcp://a:1", "--debug"},
     {{"a", 1, false}},
     "",
     "",
     kDefaultUser,
     true},
    {"EmptyPortIsZero", {"--stratum", "stratum+tcp://a:"}, {{"a", 0, false}}, ""},
    {"PortStopsAtTheFirstNonDigit", {"--stratum", "stratum+tcp://a:3333/path"}, {{"a", 3333, false}}, ""},
    {"CommaJoinedUrlsAreOnePool",
     {"--stratum", "stratum+tcp://a:1,stratum+tcp://b:2"},
     {{"a", 1, false}},
     ""},
    {"EmptyHostIsAccepted", {"--stratum", "stratum+tcp://:7"}, {{"", 7, false}}, ""},
    {"BracketedIpv6GivesABracketHost", {"--stratum", "stratum+tcp://[::1]:3333"}, {{"[", 0, false}}, ""},
    {"StratumFollowedByAnOptionTakesNoUrl", {"--stratum", "--user", "w"}, {}, "", "", "w"},
    {"StratumAsLastArgument", {"--stratum"}, {}, ""},
    {"UserAsLastArgumentIsIgnored", {"--user"}, {}, ""},
    {"UserTakesAnOptionLookingValue", {"--user", "--debug"}, {}, "", "", "--debug", false},
    {"LaterUserReplacesEarlier", {"--user", "a", "--user", "b"}, {}, "", "", "b"},
    {"UnknownAndJoinedFormsAreIgnored", {"--password", "pw", "--user=x", "-u", "x", "--DEBUG"}, {}, ""},
    {"NullArgumentIsReportedAndSkipped",
     {"--debug", std::nullopt, "--user", "w"},
     {},
     "",
     "Null argument at position 2\n",
     "w",
     true},
    {"NullInValuePositionCountsAsNoValue",
     {"--user", std::nullopt, "w"},
     {},
     "",
     "Null argument at position 2\n"},
    {"GpuIdsSkipEmptyFields",
     {"--gpu-ids", "3,,5,"},
     {},
     "Selected GPUs: 3,,5,\n",
     "",
     kDefaultUser,
     false,
     {3, 5}},
    {"GpuIdsNonNumericIsZero", {"--gpu-ids", "x"}, {}, "Selected GPUs: x\n", "", kDefaultUser, false, {0}},
    {"GpuIdsOnlyCommasSelectNothing", {"--gpu-ids", ",,,"}, {}, "Selected GPUs: ,,,\n"},
    {"GpuIdsFirstSixteen",
     {"--gpu-ids", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18"},
     {},
     "Selected GPUs: 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18\n",
     "",
     kDefaultUser,
     false,
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
    {"OnlyTheLastGpuIdsIsSplit",
     {"--gpu-ids", "1,2", "--gpu-ids", "7"},
     {},
     "Selected GPUs: 1,2\nSelected GPUs: 7\n",
     "",
     kDefaultUser,
     false,
     {7}},
};

// The row's name becomes part of the test's name, so within a table it must be unique and contain
// no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Table, ParseCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Digits are read from the start of the text: "7z" gives 7, while "x1" has none at its start and
// gives 0.
TEST(ParseArgs, NonNumericNumbersAreZero) {
    auto p = parse({"--cpu-threads", "abc", "--api-port", "x1", "--opencl-o", "7z"});
    EXPECT_EQ(p->config->cpu_threads, 0);
    EXPECT_EQ(p->config->api_port, 0);
    EXPECT_EQ(p->config->opencl_optimization_level, 7);
}

// A number that does not fit an int is no number at all (wrapped, it could be any count, level or
// port): every numeric option reads it as text that is no number, 0; numbers in range read as atoi does.
TEST(ParseArgs, NumbersOutsideAnIntReadAsNoNumber) {
    // Each row names an option, the text to put before the number and a way to read the result
    // back. The lambdas capture nothing, so they convert to plain function pointers. For --gpu-ids
    // and --stratum the reader returns -1 when the number of entries is wrong, a value that no
    // case below expects.
    const struct Option {
        const char *option;
        const char *value_before; // the value is this followed by the case's text
        int (*field)(const ZylminerConfig &c);
    } options[] = {
        {"--cpu-threads", "", [](const ZylminerConfig &c) { return c.cpu_threads; }},
        {"--opencl-o", "", [](const ZylminerConfig &c) { return c.opencl_optimization_level; }},
        {"--gpu-work-multiplier", "", [](const ZylminerConfig &c) { return c.gpu_work_multiplier; }},
        {"--api-port", "", [](const ZylminerConfig &c) { return c.api_port; }},
        {"--gpu-ids", "4,",
         [](const ZylminerConfig &c) { return c.selected_gpus_num == 2 ? c.selected_gpus[1] : -1; }},
        {"--stratum", "stratum+tcp://h:",
         [](const ZylminerConfig &c) { return c.stratum_urls_num == 1 ? c.stratum_urls[0].pool_port : -1; }},
    };
    // The limits of int stand next to their first neighbours outside. Wrapped to 32 bits,
    // 99999999999 would become 1215752191, a believable count, where 0 is wanted; the twenty-digit
    // text does not fit 64 bits either. Leading space, a sign and trailing text are read as atoi
    // reads them.
    const struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"99999999999", 0},
        {"-99999999999", 0},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"2147483647", 2147483647},
        {"-2147483648", INT_MIN},
        {"99999999999999999999", 0},
        {" 12x", 12},
        {"3333/path", 3333},
        {"-7", -7},
        {"0", 0},
        {"+5", 5},
    };
    // Runs all 12 texts through each of the 6 options, so an option that reads its number in
    // another way fails under its own name.
    for (const Option &o : options)
        for (const Case &k : cases) {
            const std::string value = std::string(o.value_before) + k.text;
            auto p = parse({o.option, value});
            EXPECT_EQ(o.field(*p->config), k.value) << o.option << " '" << value << "'";
        }
}

TEST(ParseArgs, HostIsACopyOfItsOwn) {
    auto p = parse({"--stratum", "stratum+tcp://pool:1"});
    ASSERT_EQ(p->config->stratum_urls_num, 1);
    EXPECT_STREQ(p->config->stratum_urls[0].pool_ip, "pool");
    EXPECT_NE(p->config->stratum_urls[0].pool_ip, p->line->argv[2] + 14);
}

struct ExitCase {
    const char *name;
    std::vector<std::optional<std::string>> args;
    int status;
    std::string out;
    std::string err;
};

void PrintTo(const ExitCase &k, std::ostream *os) {
    *os << k.name;
}

class ParseExits : public ::testing::TestWithParam<ExitCase> {};

// The two streams are compared separately, so a message sent to the wrong one fails. Text printed
// before the end counts too: MissingPortAfterGoodUrl expects the debug lines of both URLs ahead of
// the error.
TEST_P(ParseExits, EndTheProcessWithStatusAndStreams) {
    const ExitCase &k = GetParam();
    ProcessResult r = parse_in_child(k.args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
}

const char kBadScheme[] =
    "Invalid stratum URL format: must start with stratum+tcp://, stratum+ssl://, or stratum+tls://\n";

// Help ends the parse where it stands: "--gpu-ids 1" before it is echoed, the build options after
// it are not. Inside a URL list "-h" is no option, because only "--" ends the list, so it fails
// the scheme check. In the last row the list is already full with 16 pools, so "not-a-url" is not
// looked at and the parse returns, which CHILD_RETURNED stands for.
const ExitCase kExits[] = {
    {"Help", {"--help"}, 0, usage_for("zylminer-test"), ""},
    {"ShortHelp", {"-h", "--user", "x"}, 0, usage_for("zylminer-test"), ""},
    {"HelpAfterOtherOptions",
     {"--gpu-ids", "1", "--help", "--opencl-build-options", "x"},
     0,
     "Selected GPUs: 1\n" + usage_for("zylminer-test"),
     ""},
    {"HelpAfterDebugUrl",
     {"--debug", "--stratum", "stratum+tcp://a:1", "--help"},
     0,
     "Processing token: stratum+tcp://a:1\nParsed URL part: 'a:1'\n" + usage_for("zylminer-test"),
     ""},
    {"ExtraWordIsTakenAsAUrl", {"--stratum", "stratum+tcp://a:3333", "extra"}, 1, "", kBadScheme},
    {"ShortHelpIsTakenAsAUrl", {"--stratum", "stratum+tcp://a:3333", "-h"}, 1, "", kBadScheme},
    {"SchemeIsCaseSensitive", {"--stratum", "stratum+TCP://a:1"}, 1, "", kBadScheme},
    {"ShortUrl", {"--stratum", "stratum"}, 1, "", kBadScheme},
    {"MissingPort", {"--stratum", "stratum+tcp://a"}, 1, "", "Stratum URL missing port\n"},
    {"MissingPortAfterGoodUrl",
     {"--debug", "--stratum", "stratum+ssl://a:1", "stratum+ssl://b"},
     1,
     "Processing token: stratum+ssl://a:1\nParsed URL part: 'a:1'\nProcessing token: stratum+ssl://b\n"
     "Parsed URL part: 'b'\n",
     "Stratum URL missing port\n"},
    {"SeventeenthUrlIsNotChecked", concat(urls(16), {"not-a-url"}), CHILD_RETURNED, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, ParseExits, ::testing::ValuesIn(kExits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ParseArgs, MissingRecordOrVectorEndsWithStatusOne) {
    // The first round passes a null argument vector with a valid record, the second a valid vector
    // with a null record, so each check is met on its own.
    for (int which = 0; which < 2; which++) {
        CommandLine line({});
        ZylminerConfig config{};
        ProcessResult r = run_in_child([&] {
            if (which == 0)
                parse_args(1, nullptr, &config);
            else
                parse_args(line.argc(), line.argv.data(), nullptr);
        });
        EXPECT_EQ(r.status, 1) << which;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Invalid parameters passed to parse_args\n");
    }
}

TEST(ShowConfig, UsesZylminerWithoutAProgramName) {
    // A vector with no program name in it, which a process started with an empty argument list
    // gets. The loop tries it and a null vector, and both must fall back to the same name.
    char *no_name[] = {nullptr};
    for (char **argv : {static_cast<char **>(nullptr), no_name}) {
        testing::internal::CaptureStdout();
        show_config(argv);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_for("zylminer"));
    }
}

TEST(GetStratum, CyclesThroughThePools) {
    auto p = parse({"--stratum", "stratum+tcp://a:1", "stratum+tcp://b:2", "stratum+tcp://c:3"});
    ZylminerConfig *c = p->config.get();
    const char *expected[] = {"a", "b", "c", "a", "b"};
    // Five steps over three pools go past the end once: index 3 is 3 % 3 = 0, pool a again.
    for (int i = 0; i < 5; i++) {
        StratumConfig *s = get_stratum(c, i);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->pool_ip, expected[i]) << "index " << i;
        // Same address, not just same content: callers get the entry inside the record, which
        // stays valid only as long as the record does.
        EXPECT_EQ(s, &c->stratum_urls[i % 3]);
    }
}

TEST(GetStratum, NoneWithoutPools) {
    auto p = parse({});
    // With a pool count of 0 a remainder would divide by zero, so each index, negative ones
    // included, has to be answered with null before any arithmetic.
    for (int i : {0, 1, 5, -1})
        EXPECT_EQ(get_stratum(p->config.get(), i), nullptr);
    EXPECT_EQ(get_stratum(nullptr, 0), nullptr);
}

// An int counter that ran past its maximum arrives negative. Read as unsigned 32-bit, -1 is
// 4294967295, whose remainder by 2 is 1, and -4 is 4294967292, remainder 0. A signed remainder of
// -1 would be -1, an entry before the array.
TEST(GetStratum, IndexPastIntMaxStillNamesAPool) {
    auto p = parse({"--stratum", "stratum+tcp://a:1", "stratum+tcp://b:2"});
    EXPECT_EQ(get_stratum(p->config.get(), -1), &p->config->stratum_urls[1]);
    EXPECT_EQ(get_stratum(p->config.get(), -4), &p->config->stratum_urls[0]);
}

} // namespace
