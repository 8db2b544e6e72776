// Private directories for tests, and the platform settings pointed into them for a scope.
#include "ScratchDirectory.h"

#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
}  // namespace

ScratchDirectory::ScratchDirectory(const std::string& stem) {
    const char* temporary = getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/" + stem + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a directory from " << pattern << ": " << strerror(errno);
        return;
    }
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDirectory::MakeDirectory(const std::string& name, mode_t mode) const {
    std::string path = *this / name;
    if (mkdir(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot make " << path << ": " << strerror(errno);
    return path;
}

std::string ScratchDirectory::WriteFile(const std::string& name, const std::string& text) const {
    std::string path = *this / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.good()) ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::vector<std::string> DirectoryEntries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return names;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

ScopedSetting::ScopedSetting(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = getenv(name); previous != nullptr) {
        previous_ = previous;
        hadPrevious_ = true;
    }
    setenv(name, value.c_str(), 1);
}

ScopedSetting::~ScopedSetting() {
    if (hadPrevious_) {
        setenv(name_.c_str(), previous_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}
