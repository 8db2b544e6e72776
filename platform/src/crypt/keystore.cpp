// Key containers: one file per container, named after it, in a user or a machine key store directory.
//
// The stores are settings, read at every call:
//   PAL_USER_KEYSTORE     default $XDG_DATA_HOME/agent-keys, else ~/.local/share/agent-keys
//   PAL_MACHINE_KEYSTORE  default /var/lib/agent-keys when this process can write there, else the per-user
//                         $XDG_DATA_HOME/agent-machine-keys (or ~/.local/share/agent-machine-keys)
// Opening a container never creates a store. A default store is created, mode 0700, by the first container
// created in it, as a user profile would have one; a store named by a setting stands for the system's own
// configuration and is never created here, so its absence shows as ERROR_FILE_NOT_FOUND.
// Containers hold no key material: only public keys are ever imported, and they live in memory.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "crypt/crypt.h"
#include "pal/host/descriptor.h"
#include "errors/errors.h"
#include "internal.h"
#include "pal/wincrypt.h"

namespace pal::keystore {
namespace {

constexpr mode_t kStoreMode = 0700;
constexpr mode_t kContainerMode = 0600;
constexpr const char* kSystemMachineStore = "/var/lib/agent-keys";

struct Store {
    std::string directory;  // empty when no home directory is known
    bool isDefault = false;
};

// Where the store's directory comes from, as the environment alone tells.
enum class StoreOrigin { Setting, DataHome, Home, Account, System };
struct StoreSource {
    StoreOrigin origin;
    const char* text = nullptr;  // the variable's value, for Setting, DataHome and Home
    const char* leaf = nullptr;  // the per-user store's name in the data directory
};

StoreSource PerUserSource(const char* leaf) {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return StoreSource{StoreOrigin::DataHome, xdg, leaf};
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') return StoreSource{StoreOrigin::Home, home, leaf};
    return StoreSource{StoreOrigin::Account, nullptr, leaf};
}

StoreSource FindStoreSource(bool machine) {
    const char* configured = Setting(machine ? "PAL_MACHINE_KEYSTORE" : "PAL_USER_KEYSTORE", nullptr);
    if (configured != nullptr) return StoreSource{StoreOrigin::Setting, configured};
    if (machine) return StoreSource{StoreOrigin::System, nullptr, "agent-machine-keys"};
    return PerUserSource("agent-keys");
}

// The account entry of the lookup's user, read once a lookup and only when needed.
class AccountOfLookup {
public:
    explicit AccountOfLookup(const Lookup& lookup) : lookup_(lookup) {}
    const Account& Get() {
        if (!read_) account_ = EffectiveAccount(lookup_);
        read_ = true;
        return account_;
    }
    // True unless it was read and is vouched for otherwise than by the change watch at the lookup's epoch.
    bool GoodForEpoch() const { return !read_ || (account_.watchEpoch != 0 && account_.watchEpoch == lookup_.epoch); }

private:
    const Lookup& lookup_;
    bool read_ = false;
    Account account_;
};

std::string DefaultContainerName(AccountOfLookup& account, const Lookup& lookup) {
    if (account.Get().found && !account.Get().name.empty()) return account.Get().name;
    return "uid-" + std::to_string(lookup.user);
}

Store PerUserStore(const StoreSource& source, AccountOfLookup& account) {
    std::string dataHome;
    if (source.origin == StoreOrigin::DataHome) {
        dataHome = source.text;
    } else if (source.origin == StoreOrigin::Home) {
        dataHome = std::string(source.text) + "/.local/share";
    } else if (account.Get().found && account.Get().home[0] == '/') {
        dataHome = account.Get().home + "/.local/share";
    }
    return Store{dataHome.empty() ? std::string() : dataHome + "/" + source.leaf, true};
}

// Writable by this process as it is, or creatable in a writable parent.
bool SystemStoreUsable(const char* directory) {
    struct stat status;
    if (stat(directory, &status) == 0) return S_ISDIR(status.st_mode) && access(directory, W_OK | X_OK) == 0;
    if (errno != ENOENT) return false;
    std::string parent(directory);
    parent.erase(parent.rfind('/'));
    return access(parent.c_str(), W_OK | X_OK) == 0;
}

Store ChooseStore(const StoreSource& source, AccountOfLookup& account) {
    if (source.origin == StoreOrigin::Setting) return Store{source.text, false};
    if (source.origin != StoreOrigin::System) return PerUserStore(source, account);
    if (SystemStoreUsable(kSystemMachineStore)) return Store{kSystemMachineStore, true};
    return PerUserStore(PerUserSource(source.leaf), account);
}

// This thread's last open that succeeded on what the lookups had learnt at an epoch: the same open at the same
// epoch, by the same user and group, with the same name and settings, comes to the same container, unchanged,
// so it succeeds again without looking at anything else. Where the group cannot decide what the open gives, the
// same user suffices, and the group is not read. Plain data, so that the thread's end has nothing to run; names
// and settings longer than it holds are not remembered. A machine store chosen by this process's rights on the
// system directory is not either: that choice is made afresh every time.
constexpr size_t kRecentNameUnits = 64;
constexpr size_t kRecentTextBytes = 256;
struct RecentOpen {
    uint64_t epoch = 0;  // 0: none
    uid_t user = 0;
    bool groupMayDecide = true;
    gid_t group = 0;
    bool machine = false;
    bool named = false;
    StoreOrigin origin = StoreOrigin::System;
    WCHAR name[kRecentNameUnits] = {};
    char text[kRecentTextBytes] = {};
};
thread_local RecentOpen recentOpen;

// Once a lookup: each use of the thread-local variable itself looks up its address again.
__attribute__((noinline)) RecentOpen& ThisThreadsRecentOpen() { return recentOpen; }

// Copies `text` with its terminator when it fits.
template <typename Char>
bool CopyTerminated(const Char* text, Char* into, size_t capacity) {
    for (size_t i = 0; i < capacity; ++i) {
        into[i] = text[i];
        if (text[i] == 0) return true;
    }
    return false;
}

template <typename Char>
bool SameTerminated(const Char* held, const Char* text) {
    for (size_t i = 0;; ++i) {
        if (held[i] != text[i]) return false;
        if (text[i] == 0) return true;
    }
}

bool OpenedRecently(bool machine, const WCHAR* name, const StoreSource& source, Lookup* lookup) {
    const RecentOpen& recent = ThisThreadsRecentOpen();
    return recent.epoch != 0 && recent.epoch == lookup->epoch && recent.user == lookup->user &&
           recent.machine == machine && recent.named == (name != nullptr) &&
           (name == nullptr || SameTerminated(recent.name, name)) && recent.origin == source.origin &&
           (source.text == nullptr || SameTerminated(recent.text, source.text)) &&
           (!recent.groupMayDecide || recent.group == LookupGroup(lookup));
}

// Opening a path searches every directory on the way and reads the file. The effective group takes no part in
// the kernel's check of one that belongs to `user` (its owner's rights apply), nor of one whose group has the
// same rights as everyone else and that has no access control list (whose entries may name groups). Where each
// is one of these, another group gets the same answer. A change to any of them moves the watch's epoch on.
bool GroupMayDecideAt(const std::string& path, uid_t user) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return true;
    if (status.st_uid == user) return false;
    if (((status.st_mode >> 3) & 07) != (status.st_mode & 07)) return true;
    if (getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP;
}

// `path` is absolute: "/a/b" gives "/", "/a" and "/a/b".
bool GroupMayDecide(const std::string& path, uid_t user) {
    for (size_t end = 1;; end = path.find('/', end + 1)) {
        if (GroupMayDecideAt(path.substr(0, end), user)) return true;
        if (end == std::string::npos) return false;
    }
}

void RememberOpen(bool machine, const WCHAR* name, const StoreSource& source, bool groupMayDecide, Lookup* lookup) {
    RecentOpen& recent = ThisThreadsRecentOpen();
    recent.epoch = 0;
    if (lookup->epoch == 0 || source.origin == StoreOrigin::System) return;
    if (name != nullptr && !CopyTerminated(name, recent.name, kRecentNameUnits)) return;
    if (source.text != nullptr && !CopyTerminated(source.text, recent.text, kRecentTextBytes)) return;
    recent.user = lookup->user;
    recent.groupMayDecide = groupMayDecide;
    recent.group = LookupGroup(lookup);
    recent.machine = machine;
    recent.named = name != nullptr;
    recent.origin = source.origin;
    recent.epoch = lookup->epoch;
}

// Like mkdir -p; the directories it makes are private to the user.
DWORD MakeDirectories(const std::string& directory) {
    for (size_t end = directory.find('/', 1);; end = directory.find('/', end + 1)) {
        std::string prefix = directory.substr(0, end);
        if (mkdir(prefix.c_str(), kStoreMode) != 0 && errno != EEXIST) return errors::Win32FromErrno(errno);
        if (end == std::string::npos) break;
    }
    struct stat status;
    if (stat(directory.c_str(), &status) != 0) return errors::Win32FromErrno(errno);
    return S_ISDIR(status.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

// A container name is one path component of the store: never "." or "..", never with a separator.
bool ValidContainerName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() <= NAME_MAX;
}

// A container is a regular file; the open does not wait, so that a FIFO or a device at its path cannot hold the
// caller.
DWORD OpenExisting(const std::string& path, struct stat* status) {
    Descriptor file;
    do {
        file.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    } while (!file.Valid() && errno == EINTR);
    if (!file.Valid()) return errors::CryptFromErrno(errno);
    bool regular = fstat(file.Get(), status) == 0 && S_ISREG(status->st_mode);
    return regular ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_KEYSET);
}

DWORD CreateNew(const std::string& path) {
    // O_EXCL makes creation the one atomic step: of two racing creators exactly one succeeds.
    Descriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kContainerMode));
    if (file.Valid()) return ERROR_SUCCESS;
    // The store vanished between the check and the creation.
    if (errno == ENOENT) return ERROR_FILE_NOT_FOUND;
    return errors::CryptFromErrno(errno);
}

}  // namespace

DWORD AcquireContainer(bool machine, const WCHAR* name, bool create) {
    Lookup lookup = BeginLookup();
    StoreSource source = FindStoreSource(machine);
    if (!create && OpenedRecently(machine, name, source, &lookup)) return ERROR_SUCCESS;
    LookupGroup(&lookup);

    AccountOfLookup account(lookup);
    std::string containerName;
    if (name == nullptr) {
        containerName = DefaultContainerName(account, lookup);
    } else if (!pal::Utf8FromUtf16(name, &containerName) || !ValidContainerName(containerName)) {
        return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
    }

    Store store = ChooseStore(source, account);
    if (store.directory.empty()) return ERROR_FILE_NOT_FOUND;
    std::string containerPath = store.directory + "/" + containerName;
    // A container opened before and unchanged since opens again; its store exists, since its path resolves.
    bool byWatch = false;
    bool groupMayDecide = true;
    if (!create && ContainerUnchanged(containerPath, lookup, &byWatch, &groupMayDecide)) {
        if (byWatch && account.GoodForEpoch()) RememberOpen(machine, name, source, groupMayDecide, &lookup);
        return ERROR_SUCCESS;
    }
    uint64_t watchEpoch = create ? 0 : WatchPath(containerPath);
    timespec openedAfter{};
    clock_gettime(CLOCK_REALTIME, &openedAfter);
    struct stat status;
    if (stat(store.directory.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return errors::Win32FromErrno(errno);
        if (!create || !store.isDefault) return ERROR_FILE_NOT_FOUND;
        DWORD made = MakeDirectories(store.directory);
        if (made != ERROR_SUCCESS) return made;
    } else if (!S_ISDIR(status.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }

    DWORD result = create ? CreateNew(containerPath) : OpenExisting(containerPath, &status);
    if (result != ERROR_SUCCESS) return result;
    if (!create) {
        // Found once for each container the watch vouches for, so that opens of several in turn do not look again.
        groupMayDecide = watchEpoch == 0 || GroupMayDecide(containerPath, lookup.user);
        RememberContainer(containerPath, lookup, watchEpoch, status, openedAfter, groupMayDecide);
        // What was opened is good for the epoch the watch gave before, which is the lookup's when nothing moved
        // it on meanwhile.
        if (watchEpoch != 0 && watchEpoch == lookup.epoch && account.GoodForEpoch()) {
            RememberOpen(machine, name, source, groupMayDecide, &lookup);
        }
    }
    return ERROR_SUCCESS;
}

std::string DescribeName(const WCHAR* name) {
    if (name == nullptr) return "(default)";
    std::string text;
    return pal::Utf8FromUtf16(name, &text) ? text : "(not UTF-16)";
}

}  // namespace pal::keystore
