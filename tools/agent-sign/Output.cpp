// Where a command's output goes, written whole or not at all.
#include "Output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "Files.h"

Output::~Output() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool Output::Open(const std::vector<std::string>& inputs) {
    toStandardOutput_ = path_ == "-" || path_ == "/dev/stdout";
    struct stat status;
    bool exists = false;
    if (toStandardOutput_) {
        exists = fstat(STDOUT_FILENO, &status) == 0;
    } else if (stat(path_.c_str(), &status) == 0) {
        exists = true;
        if (S_ISDIR(status.st_mode)) {
            Complain("output '%s': is a directory", path_.c_str());
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            Complain("output '%s': is not a regular file; give '-' for standard output", path_.c_str());
            return false;
        }
    } else if (errno != ENOENT) {
        Complain("output '%s': %s", path_.c_str(), strerror(errno));
        return false;
    }
    if (exists && S_ISREG(status.st_mode) && IsOneOf(status, inputs)) return false;
    return toStandardOutput_ ? OpenSpool() : OpenBeside();
}

bool Output::Commit() {
    if (toStandardOutput_) return CopySpoolToStandardOutput();
    if (fsync(file_.Get()) != 0) {
        Complain("output '%s': %s", path_.c_str(), strerror(errno));
        return false;
    }
    if (close(file_.Release()) != 0) {
        Complain("output '%s': %s", path_.c_str(), strerror(errno));
        return false;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        Complain("output '%s': cannot put it in place: %s", path_.c_str(), strerror(errno));
        return false;
    }
    temporary_.clear();
    return true;
}

bool Output::IsOneOf(const struct stat& output, const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
        struct stat status;
        bool same = input == "-" ? fstat(STDIN_FILENO, &status) == 0 : stat(input.c_str(), &status) == 0;
        if (same && status.st_dev == output.st_dev && status.st_ino == output.st_ino) {
            Complain("output '%s': is the input '%s'; write the output to another file", path_.c_str(),
                     input.c_str());
            return true;
        }
    }
    return false;
}

// The name to replace: the path with its symbolic links followed, to the file or to where a dangling link's
// target will be created.
bool Output::FindTarget() {
    std::string path = path_;
    for (int links = 0;; ++links) {
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                Complain("output '%s': %s", path_.c_str(), strerror(errno));
                return false;
            }
            break;
        }
        if (!S_ISLNK(status.st_mode)) break;
        if (links == 40) {
            Complain("output '%s': too many levels of symbolic links", path_.c_str());
            return false;
        }
        std::vector<char> text(static_cast<size_t>(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        ssize_t length = readlink(path.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<size_t>(length) >= text.size()) {
            Complain("output '%s': cannot read the link %s", path_.c_str(), path.c_str());
            return false;
        }
        std::string next(text.data(), static_cast<size_t>(length));
        size_t slash = path.rfind('/');
        path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
    }
    target_ = path;
    return true;
}

bool Output::OpenBeside() {
    if (!FindTarget()) return false;
    std::string pattern = target_ + ".tmp-XXXXXX";
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        Complain("output '%s': cannot create a file beside it: %s", path_.c_str(), strerror(errno));
        return false;
    }
    file_.Reset(fd);
    temporary_ = pattern;
    // mkostemp makes the file private; give it the mode any new file of this user would get.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) {
        Complain("output '%s': %s", temporary_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Standard output gets the output only once it is complete, so a failure writes nothing there.
bool Output::OpenSpool() {
    const char* directory = getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
    int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        Complain("cannot create a temporary file in %s: %s", directory, strerror(errno));
        return false;
    }
    file_.Reset(fd);
    return true;
}

bool Output::CopySpoolToStandardOutput() {
    if (lseek(file_.Get(), 0, SEEK_SET) != 0) {
        Complain("temporary file: %s", strerror(errno));
        return false;
    }
    std::vector<unsigned char> chunk(kCopyChunk);
    for (;;) {
        ssize_t got = ReadSome(file_.Get(), chunk.data(), chunk.size(), "temporary file", "output");
        if (got < 0) return false;
        if (got == 0) return true;
        if (!WriteFully(STDOUT_FILENO, chunk.data(), static_cast<size_t>(got), "standard output")) return false;
    }
}
