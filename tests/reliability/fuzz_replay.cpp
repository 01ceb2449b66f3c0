// Runs the fuzz target on every file of the given directories: the seed
// corpus and the inputs that once made it fail.  The target aborts on any
// inconsistency, so reaching the end means every input passed.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    int inputs = 0;
    for (int a = 1; a < argc; ++a) {
        DIR *d = opendir(argv[a]);
        if (!d) continue;
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && !std::string(e->d_name).ends_with(".md")) names.push_back(e->d_name);
        closedir(d);
        for (const std::string &n : names) {
            std::string path = std::string(argv[a]) + "/" + n;
            std::ifstream f(path, std::ios::binary);
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
            std::printf("%s (%zu bytes)\n", path.c_str(), data.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++inputs;
        }
    }
    std::printf("%d inputs replayed\n", inputs);
    return inputs > 0 ? 0 : 1;
}
