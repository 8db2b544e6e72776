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
#include <filesystem>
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

std::vector<std::string> ScratchDirectory::CopyProgramForAnyUser(const std::string& name, const std::string& program,
                                                                 const std::vector<std::string>& libraries) const {
    namespace fs = std::filesystem;
    std::string folder = MakeDirectory(name, 0755);
    if (chmod(path_.c_str(), 0755) != 0) ADD_FAILURE() << "cannot open " << path_ << " to all: " << strerror(errno);
    auto copy = [&folder](const std::string& file) {
        fs::path target = fs::path(folder) / fs::path(file).filename();
        std::error_code error;
        fs::copy_file(file, target, fs::copy_options::overwrite_existing, error);
        if (!error) fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec, error);
        if (error) ADD_FAILURE() << "cannot copy " << file << " to " << folder << ": " << error.message();
        return target.string();
    };
    for (const std::string& library : libraries) copy(library);
    return {"/usr/bin/env", "LD_LIBRARY_PATH=" + folder, copy(program)};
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
