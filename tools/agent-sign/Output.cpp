// Where a command's output goes, written whole or not at all.
#include "Output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <random>

#include "Files.h"

namespace {

// The named temporary of this run, for the handler of a signal that ends the run.
char pendingTemporary[PATH_MAX];
volatile sig_atomic_t temporaryPending = 0;

void RemoveTemporaryAndEnd(int number) {
    if (temporaryPending) unlink(pendingTemporary);
    signal(number, SIG_DFL);
    raise(number);
}

// From here on a signal that ends the run removes `path` first.
void RemoveOnSignal(const std::string& path) {
    static bool handled = false;
    if (!handled) {
        struct sigaction action {};
        action.sa_handler = RemoveTemporaryAndEnd;
        sigemptyset(&action.sa_mask);
        for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
        handled = true;
    }
    temporaryPending = 0;
    snprintf(pendingTemporary, sizeof pendingTemporary, "%s", path.c_str());
    temporaryPending = 1;
}

// Temporaries are named OUTPUT.tmp-PID-XXXXXX after the run that made them, XXXXXX as mkstemp makes them.
constexpr char kTemporaryLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
std::string TemporaryPrefix(const std::string& target) { return target + ".tmp-"; }

// Signals that end a run, held back while its output is being put in place.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t ending;
        sigemptyset(&ending);
        for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, number);
        sigprocmask(SIG_BLOCK, &ending, &previous_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

}  // namespace

Output::~Output() {
    if (!temporary_.empty()) unlink(temporary_.c_str());
    temporaryPending = 0;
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
    // A signal now would leave the named temporary: it waits until the output is in place.
    SignalsHeld held;
    if (unnamed_ && !NameTemporary()) return false;
    if (close(file_.Release()) != 0) {
        Complain("output '%s': %s", path_.c_str(), strerror(errno));
        return false;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        Complain("output '%s': cannot put it in place: %s", path_.c_str(), strerror(errno));
        return false;
    }
    temporary_.clear();
    temporaryPending = 0;
    return true;
}

// Links the complete unnamed file under a fresh temporary name beside the target.
bool Output::NameTemporary() {
    std::string descriptor = "/proc/self/fd/" + std::to_string(file_.Get());
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%06x", static_cast<unsigned>(random()) & 0xFFFFFF);
        std::string name = TemporaryPrefix(target_) + std::to_string(getpid()) + "-" + suffix;
        if (linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temporary_ = name;
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) {
            Complain("output '%s': cannot name the new file: %s", path_.c_str(), strerror(errno));
            return false;
        }
    }
    Complain("output '%s': cannot name the new file: every name tried is taken", path_.c_str());
    return false;
}

// Removes the temporaries beside the target that runs which are gone left: OUTPUT.tmp-PID-XXXXXX of this
// user, whose process no longer exists. Those of a run still going are its own.
void Output::RemoveStaleTemporaries() {
    size_t slash = target_.rfind('/');
    std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string prefix = TemporaryPrefix(slash == std::string::npos ? target_ : target_.substr(slash + 1));
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = name.substr(prefix.size());
        size_t dash = rest.find('-');
        if (dash == std::string::npos || dash == 0 || rest.size() != dash + 7 ||
            rest.find_first_not_of("0123456789") != dash ||
            rest.find_first_not_of(kTemporaryLetters, dash + 1) != std::string::npos) {
            continue;
        }
        long pid = strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        std::string path = (slash == std::string::npos ? "" : folder) + name;
        struct stat status;
        if (pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
                unlink(path.c_str());
            }
        }
    }
    closedir(listing);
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
    RemoveStaleTemporaries();
    size_t slash = target_.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    // The mode any new file of this user gets (the umask applies).
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        file_.Reset(fd);
        unnamed_ = true;
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        Complain("output '%s': cannot create a file beside it: %s", path_.c_str(), strerror(errno));
        return false;
    }
    std::string pattern = TemporaryPrefix(target_) + std::to_string(getpid()) + "-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        Complain("output '%s': cannot create a file beside it: %s", path_.c_str(), strerror(errno));
        return false;
    }
    file_.Reset(fd);
    temporary_ = pattern;
    RemoveOnSignal(temporary_);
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
