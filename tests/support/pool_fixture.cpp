/*
 * Starts the pool and the miner as child processes whose output goes to files, then learns what
 * they did by polling and parsing those files. TestPool and Miner both launch through Child, which
 * forks, redirects and later reaps the process. Waiting goes through wait_until: for the pool's
 * port file, for text in the miner's output or for a child's end. PoolEvents holds one parsed
 * snapshot of the pool's log, so a test that needs newer events builds another. Cursor and
 * cpu_rows turn the miner's console table into numbers.
 */
#include "pool_fixture.h"
#include "test_support.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

TempDir::TempDir() {
    // An empty TMPDIR counts as unset; otherwise the path would begin at the root directory.
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zylminer-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
    // copy, from which the final path is then read.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, as an exception leaving a
    // destructor would end the test process.
    std::filesystem::remove_all(path_, ignored);
}

Child::~Child() {
    if (pid_ > 0 && alive()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Child::start(const std::vector<std::string> &argv, const std::string &out_path,
                  const std::string &err_path) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Status 126 tells a failed redirection from 127, a failed execvp; the parent sees either
        // through wait_exit.
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The test runner may ignore or block signals; the child must see them as a user's shell would.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // The signal mask survives execvp, as ignored signals do, so both are reset before the new
        // program starts.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
}

// Polls without blocking and reaps the child once it has ended. A status_ other than -1 means
// already reaped, and the pid is then not waited for again, since the system may have reused it.
bool Child::alive() {
    if (pid_ <= 0 || status_ != -1)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0)
        return true;
    // An exit with 3 is stored as 3, and death by SIGKILL (9) as 128 + 9 = 137.
    if (r == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

// Asking alive() first reaps a child that has already ended, so no signal goes to a pid that may
// belong to another process.
void Child::send_signal(int signum) {
    if (alive())
        kill(pid_, signum);
}

int Child::wait_exit(double timeout_seconds) {
    if (wait_until([this] { return !alive(); }, timeout_seconds))
        return status_;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // With -2 stored, alive() treats the killed child as finished, so neither a later send_signal
    // nor the destructor touches its pid.
    status_ = -2;
    return -1;
}

// A file that does not exist yet reads as an empty string, which the TestPool constructor relies
// on while it waits for the port file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The predicate is tested before the clock, so it runs at least once even with a time-out of 0,
// and once more after the last sleep. The steady clock keeps the limit unaffected by changes of
// the system time.
bool wait_until(const std::function<bool()> &pred, double timeout_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int unused_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    int port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

double slow_factor() {
#ifdef ZYL_SANITIZED
    return 4.0;
#else
    return 1.0;
#endif
}

TestPool::TestPool(const TempDir &dir, const std::string &name, const std::vector<std::string> &extra_args,
                   double max_seconds) {
    std::string port_file = dir.file(name + ".port");
    log_ = dir.file(name + ".jsonl");
    std::vector<std::string> argv = {"python3",       ZYL_TESTS_DIR "/pool/test_pool.py",
                                     "--port-file",   port_file,
                                     "--log",         log_,
                                     "--hash-tool",   ZYL_HASH_TOOL,
                                     "--max-seconds", std::to_string(max_seconds),
                                     "--quiet"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    child_.start(argv, dir.file(name + ".out"), dir.file(name + ".err"));
    // Also stops waiting when the pool dies, so a start-up error is reported at once with its
    // standard error instead of after 30 seconds. The port file is read again because the wait may
    // have ended for either reason. If this throws, the destructor of child_ still kills a running
    // pool.
    if (!wait_until([&] { return !read_file(port_file).empty() || !child_.alive(); }, 30) ||
        read_file(port_file).empty())
        throw std::runtime_error("test pool did not start: " + read_file(dir.file(name + ".err")));
    port_ = std::stoi(read_file(port_file));
}

std::string TestPool::url() const {
    return "stratum+tcp://127.0.0.1:" + std::to_string(port_);
}

// Rereads the whole log on each call. The caller owns one reference per returned object and must
// release it with json_object_put, as PoolEvents does.
std::vector<json_object *> TestPool::events() const {
    std::vector<json_object *> events;
    std::istringstream in(read_file(log_));
    std::string line;
    while (std::getline(in, line)) {
        // A line that does not parse, such as a last one the pool has only partly written, is left
        // out; a later call can pick it up complete.
        json_object *event = json_tokener_parse(line.c_str());
        if (event)
            events.push_back(event);
    }
    return events;
}

// The pointers given out by of() and received() are borrowed from events_, so they must not be
// used after this object is gone, nor released by the caller.
PoolEvents::~PoolEvents() {
    for (json_object *e : events_)
        json_object_put(e);
}

// Gives an empty string for a null object, a missing key or a value that is not a string; a number
// is not converted to text.
std::string json_string(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!object || !json_object_object_get_ex(object, key, &value) ||
        !json_object_is_type(value, json_type_string))
        return "";
    return json_object_get_string(value);
}

// A missing key gives 0, the same as a stored 0. That is why of() can use connection 0 for "any":
// an event without "conn" never matches a connection of 1 or more.
double json_number(json_object *object, const char *key) {
    json_object *value = nullptr;
    if (!object || !json_object_object_get_ex(object, key, &value))
        return 0;
    return json_object_get_double(value);
}

std::vector<json_object *> PoolEvents::of(const std::string &kind, int connection) const {
    std::vector<json_object *> found;
    for (json_object *e : events_)
        if (json_string(e, "event") == kind && (connection == 0 || json_number(e, "conn") == connection))
            found.push_back(e);
    return found;
}

ShareTally tally_shares(const TestPool &pool, uint64_t split) {
    ShareTally tally;
    PoolEvents events(pool);
    for (json_object *e : events.of("share")) {
        // The nonce is hexadecimal text. With split 0x8000, "7fff" counts as below and "8000" as
        // above.
        const uint64_t nonce = strtoull(json_string(e, "nonce").c_str(), nullptr, 16);
        if (json_string(e, "verdict") == "accepted")
            (nonce < split ? tally.accepted_below : tally.accepted_above)++;
        else if (json_number(e, "code") == 22)
            tally.duplicates++;
        else
            tally.other_errors++;
    }
    return tally;
}

// The method sits in the message nested under "json", but the outer event is returned, so the
// caller can still read its "conn".
std::vector<json_object *> PoolEvents::received(const std::string &method, int connection) const {
    std::vector<json_object *> found;
    for (json_object *e : of("recv", connection)) {
        json_object *message = nullptr;
        if (json_object_object_get_ex(e, "json", &message) && json_string(message, "method") == method)
            found.push_back(e);
    }
    return found;
}

// Returns right after the fork, before the miner has printed anything; tests have to wait for
// output.
Miner::Miner(const TempDir &dir, const std::vector<std::string> &args, const std::string &name) {
    out_ = dir.file(name + ".out");
    err_ = dir.file(name + ".err");
    std::vector<std::string> argv = {ZYL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.start(argv, out_, err_);
}

// Searches the output from its beginning, so text printed before the call counts too. A miner that
// has exited does not end the wait early.
bool Miner::wait_for_output(const std::string &text, double timeout_seconds) const {
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout_seconds);
}

// The search resumes after the whole match, so "aa" is found twice in "aaaa", not three times. The
// needle must not be empty, because its length is the step.
int count_of(const std::string &haystack, const std::string &needle) {
    int n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size()))
        n++;
    return n;
}

int Miner::count(const std::string &text) const {
    return count_of(out(), text);
}

bool Cursor::expect(const std::string &literal) {
    if (text.compare(pos, literal.size(), literal) != 0)
        return false;
    pos += literal.size();
    return true;
}

// strtod would skip leading blanks and accept a sign, "inf" or "nan"; the digit test refuses
// these, so blanks have to be consumed with expect() first. On false pos stays put, but value may
// have been overwritten.
bool Cursor::number(double &value) {
    const char *begin = text.c_str() + pos;
    char *end = nullptr;
    value = strtod(begin, &end);
    if (end == begin || !isdigit(static_cast<unsigned char>(*begin)))
        return false;
    pos += static_cast<size_t>(end - begin);
    return true;
}

bool Cursor::integer(unsigned long long &value) {
    const char *begin = text.c_str() + pos;
    char *end = nullptr;
    value = strtoull(begin, &end, 10);
    if (end == begin || !isdigit(static_cast<unsigned char>(*begin)))
        return false;
    pos += static_cast<size_t>(end - begin);
    return true;
}

// Stops in front of the separator without consuming it, and gives an empty string when pos is
// already on one.
std::string Cursor::word() {
    size_t end = text.find_first_of(" \t\n", pos);
    std::string w = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos += w.size();
    return w;
}

// Finds rows by their fixed middle cell and parses the rest strictly. A row that differs anywhere
// is dropped, and the search goes on one character further, so it cannot hide the next row.
std::vector<CpuRow> cpu_rows(const std::string &output) {
    static const std::string cell = "] | CPU \t\t | ";
    static const std::map<std::string, double> units = {
        {"H/s", 1}, {"KH/s", 1e3}, {"MH/s", 1e6}, {"GH/s", 1e9}, {"TH/s", 1e12}};
    std::vector<CpuRow> rows;
    for (size_t at = output.find(cell); at != std::string::npos; at = output.find(cell, at + 1)) {
        // The closing bracket is at `at`, so the opening one lies 9 back, with eight characters
        // between them. Testing at < 9 first keeps the index from wrapping below zero.
        if (at < 9 || output[at - 9] != '[')
            continue;
        Cursor c{output, at + cell.size()};
        CpuRow r;
        unsigned long long accepted, stales, rejected;
        if (!c.number(r.rate) || !c.expect(" "))
            continue;
        while (c.expect(" ")) {
        }
        auto unit = units.find(c.word());
        if (unit == units.end())
            continue;
        while (c.expect(" ")) {
        }
        // The tabs and blanks must match the miner's table exactly. Requiring the final newline
        // leaves out a row that is still being written.
        if (!c.expect("\t\t| ") || !c.integer(accepted) || !c.expect(" \t\t  | ") || !c.integer(stales) ||
            !c.expect("  \t\t    | ") || !c.integer(rejected) || !c.expect("\t\t      |\n"))
            continue;
        // A row showing 12.50 MH/s becomes 12.5 * 1e6 = 12500000 H/s.
        r.rate *= unit->second;
        r.accepted = static_cast<long>(accepted);
        r.stales = static_cast<long>(stales);
        r.rejected = static_cast<long>(rejected);
        r.offset = at - 9;
        rows.push_back(r);
    }
    return rows;
}
