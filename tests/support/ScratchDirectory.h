// Private directories for tests, and the platform settings pointed into them for a scope.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), mode 0700, removed with everything in it at the end of the scope.
// A directory that cannot be made is a test failure, and Path() is then empty.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& stem = "agent-test");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Makes the subdirectory `name` and returns its path; a test failure when it cannot be made.
    std::string MakeDirectory(const std::string& name, mode_t mode = 0700) const;
    // Writes `text` to the file `name` and returns its path.
    std::string WriteFile(const std::string& name, const std::string& text) const;
    // Copies `program` and the shared libraries it loads from the build tree into the new subdirectory `name`,
    // which every user may read and run (this directory too becomes searchable by all), and returns the command
    // that runs the copy over those libraries. A program run as another user must not depend on whether that
    // user can reach the build tree: a checkout in a private home directory is as good as any other.
    std::vector<std::string> CopyProgramForAnyUser(const std::string& name, const std::string& program,
                                                   const std::vector<std::string>& libraries) const;

private:
    std::string path_;
};

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> DirectoryEntries(const std::string& directory);

// Sets an environment variable (the platform reads its settings there) for the scope, then puts back what was
// there before, or unsets it.
class ScopedSetting {
public:
    ScopedSetting(const char* name, const std::string& value);
    ~ScopedSetting();
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string name_;
    std::string previous_;
    bool hadPrevious_ = false;
};
