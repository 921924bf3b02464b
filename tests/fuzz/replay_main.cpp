// Runs a fuzz target once over every file of the corpus directories (or files) given, without libFuzzer:
// the seed corpus becomes a regression test in every build, the sanitizer builds of gcc included.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool read_file(const std::string &path, std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes.clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return true;
}

static void list_inputs(const std::string &path, std::vector<std::string> &inputs) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        inputs.push_back(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(path + "/" + entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    inputs.insert(inputs.end(), names.begin(), names.end());
}

static bool finished = false;

// An exit from inside a target (one the target failed to catch) must not pass for a clean replay.
static void exit_before_the_end() {
    if (!finished) {
        fprintf(stderr, "the process exited before replaying every input\n");
        _exit(3);
    }
}

int main(int argc, char **argv) {
    atexit(exit_before_the_end);
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++)
        list_inputs(argv[i], inputs);
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s corpus-dir-or-file...\n", argv[0]);
        return 2;
    }
    // The targets print what the program prints; only a failure on standard error matters here.
    if (!freopen("/dev/null", "w", stdout))
        return 2;
    std::vector<uint8_t> bytes;
    for (const std::string &input : inputs) {
        if (!read_file(input, bytes)) {
            fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        fprintf(stderr, "input %s (%zu bytes)\n", input.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    finished = true;
    return 0;
}
