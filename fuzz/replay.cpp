// Feeds every file of the corpus folders named on the command line to the harness, in name order: the test run's
// check that no kept input, crashes found before included, fails again. No search, no mutation.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzzer.h"

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    bytes->clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes->insert(bytes->end(), chunk, chunk + got);
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

bool CorpusFiles(const std::string& folder, std::vector<std::string>* files) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return false;
    while (dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        std::string path = folder + "/" + entry->d_name;
        struct stat status;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) files->push_back(path);
    }
    closedir(listing);
    std::sort(files->begin(), files->end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(argc < 2 ? stderr : stdout, "usage: %s CORPUS_FOLDER...\n"
                "Runs every file of each folder through this fuzz harness once.\n", argv[0]);
        return argc < 2 ? 2 : 0;
    }
    if (FuzzerInitialize(&argc, &argv) != 0) {
        fprintf(stderr, "%s: the harness did not initialise\n", argv[0]);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> files;
        if (!CorpusFiles(argv[i], &files) || files.empty()) {
            fprintf(stderr, "%s: no corpus in %s\n", argv[0], argv[i]);
            return 1;
        }
        std::vector<uint8_t> bytes;
        for (const std::string& file : files) {
            if (!ReadFile(file, &bytes)) {
                fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
                return 1;
            }
            FuzzerTestOneInput(bytes.data(), bytes.size());
        }
        printf("corpus %s: %zu inputs replayed\n", argv[i], files.size());
    }
    return 0;
}
