// SPDX-License-Identifier: Apache-2.0
// Runs the fuzz target once on each file named on the command line (directories: each file
// in them), so the target builds and runs without libFuzzer, with any compiler.

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// Hands each named file, or each regular file directly inside a named directory, whole to the fuzz
// target in one call. A named path or input file that cannot be opened ends the run with status 1.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replayFile(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        perror(path.c_str());
        return false;
    }
    std::vector<uint8_t> input;
    uint8_t chunk[65536];
    // A 70000-byte file arrives as 65536 bytes, then 4464.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), file)) > 0;) {
        input.insert(input.end(), chunk, chunk + n);
    }
    fclose(file);
    // An empty file may give a null pointer here, with size 0.
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat info;
        if (stat(argv[i], &info) != 0) {
            perror(argv[i]);
            return 1;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (!replayFile(argv[i])) return 1;
            ++replayed;
            continue;
        }
        DIR* directory = opendir(argv[i]);
        if (directory == nullptr) {
            perror(argv[i]);
            return 1;
        }
        for (dirent* entry; (entry = readdir(directory)) != nullptr;) {
            const std::string path = std::string(argv[i]) + "/" + entry->d_name;
            // Leaves out . and .. as well as subdirectories; stat follows links, so a link to a
            // file counts.
            if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                if (!replayFile(path)) return 1;
                ++replayed;
            }
        }
        closedir(directory);
    }
    printf("replayed %d inputs\n", replayed);
    // No arguments, or only empty directories, give 1, so replaying nothing cannot pass.
    return replayed > 0 ? 0 : 1;
}
