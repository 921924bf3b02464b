#pragma once
// Processes for end-to-end tests: the test pool (tests/pool/test_pool.py) and the real zylminer binary,
// each with its output in files of a private temporary directory and killed when the test ends.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct json_object;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// One child process with standard output and error in files; killed (SIGKILL) if still alive at the end.
class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    void start(const std::vector<std::string> &argv, const std::string &out_path,
               const std::string &err_path);
    void send_signal(int signum);
    // Exit status (or 128 + signal); -1 when it did not end in time (it is then killed).
    int wait_exit(double timeout_seconds);
    bool alive();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

std::string read_file(const std::string &path);
// Polls until pred() holds, every 50 ms; false after the time-out.
bool wait_until(const std::function<bool()> &pred, double timeout_seconds);
// A loopback TCP port on which nothing listens (bound once, then released).
int unused_port();

// One test pool process. Extra arguments go to the pool (--difficulty 1e-7, --job-interval 1, ...).
class TestPool {
  public:
    TestPool(const TempDir &dir, const std::string &name, const std::vector<std::string> &extra_args,
             double max_seconds = 120);
    int port() const { return port_; }
    std::string url() const;
    void stop() { child_.send_signal(15); }
    void send_signal(int signum) { child_.send_signal(signum); }
    // Every event of the pool's JSON-lines log so far; each pointer is released by the vector's owner.
    std::vector<json_object *> events() const;
    const std::string &log_path() const { return log_; }

  private:
    Child child_;
    std::string log_;
    int port_ = 0;
};

// The events of a log, parsed; frees them on destruction.
class PoolEvents {
  public:
    explicit PoolEvents(const TestPool &pool) : events_(pool.events()) {}
    ~PoolEvents();
    PoolEvents(const PoolEvents &) = delete;
    PoolEvents &operator=(const PoolEvents &) = delete;
    const std::vector<json_object *> &all() const { return events_; }
    // Events whose "event" field equals kind (and, for connection >= 1, whose "conn" equals it).
    std::vector<json_object *> of(const std::string &kind, int connection = 0) const;
    // Received lines whose JSON "method" equals method.
    std::vector<json_object *> received(const std::string &method, int connection = 0) const;
    int connections() const { return static_cast<int>(of("connect").size()); }

  private:
    std::vector<json_object *> events_;
};

std::string json_string(json_object *object, const char *key);
double json_number(json_object *object, const char *key);

// The pool's verdicts on the shares of its log so far: accepted ones by where their nonce lies
// (below `split`, or at or above it), duplicates (error 22) and any other error.
struct ShareTally {
    int accepted_below = 0;
    int accepted_above = 0;
    int duplicates = 0;
    int other_errors = 0;
};
ShareTally tally_shares(const TestPool &pool, uint64_t split);

// The real miner binary.
class Miner {
  public:
    Miner(const TempDir &dir, const std::vector<std::string> &args, const std::string &name = "miner");
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    bool wait_for_output(const std::string &text, double timeout_seconds) const;
    // Count of non-overlapping occurrences of text in standard output.
    int count(const std::string &text) const;
    void send_signal(int signum) { child_.send_signal(signum); }
    int wait_exit(double timeout_seconds) { return child_.wait_exit(timeout_seconds); }

  private:
    Child child_;
    std::string out_;
    std::string err_;
};

// One CPU row of the hashrate table.
struct CpuRow {
    double rate = 0; // in H/s
    long accepted = 0;
    long stales = 0;
    long rejected = 0;
    size_t offset = 0; // where the row starts in the output
};
std::vector<CpuRow> cpu_rows(const std::string &output);

// A small reader for console lines: each call consumes what it matched, or nothing and gives false.
struct Cursor {
    const std::string &text;
    size_t pos;
    bool expect(const std::string &literal);
    bool number(double &value);
    bool integer(unsigned long long &value);
    std::string word(); // up to the next blank, tab or newline
};

int count_of(const std::string &haystack, const std::string &needle);
// Sanitizer builds hash many times slower; time-outs scale with this.
double slow_factor();
