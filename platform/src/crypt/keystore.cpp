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

std::string DataHome(const Lookup& lookup) {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share";
    Account account = EffectiveAccount(lookup);
    if (account.found && account.home[0] == '/') return account.home + "/.local/share";
    return std::string();
}

std::string DefaultContainerName(const Lookup& lookup) {
    Account account = EffectiveAccount(lookup);
    if (account.found && !account.name.empty()) return account.name;
    return "uid-" + std::to_string(lookup.user);
}

Store PerUserStore(const Lookup& lookup, const char* leaf) {
    std::string dataHome = DataHome(lookup);
    return Store{dataHome.empty() ? std::string() : dataHome + "/" + leaf, true};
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

Store ChooseStore(const Lookup& lookup, bool machine) {
    if (machine) {
        if (const char* configured = Setting("PAL_MACHINE_KEYSTORE", nullptr)) return Store{configured, false};
        if (SystemStoreUsable(kSystemMachineStore)) return Store{kSystemMachineStore, true};
        return PerUserStore(lookup, "agent-machine-keys");
    }
    if (const char* configured = Setting("PAL_USER_KEYSTORE", nullptr)) return Store{configured, false};
    return PerUserStore(lookup, "agent-keys");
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
    std::string containerName;
    if (name == nullptr) {
        containerName = DefaultContainerName(lookup);
    } else if (!pal::Utf8FromUtf16(name, &containerName) || !ValidContainerName(containerName)) {
        return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
    }

    Store store = ChooseStore(lookup, machine);
    if (store.directory.empty()) return ERROR_FILE_NOT_FOUND;
    std::string containerPath = store.directory + "/" + containerName;
    // A container opened before and unchanged since opens again; its store exists, since its path resolves.
    if (!create && ContainerUnchanged(containerPath, lookup)) return ERROR_SUCCESS;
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
    if (!create) RememberContainer(containerPath, lookup, watchEpoch, status, openedAfter);
    return ERROR_SUCCESS;
}

std::string DescribeName(const WCHAR* name) {
    if (name == nullptr) return "(default)";
    std::string text;
    return pal::Utf8FromUtf16(name, &text) ? text : "(not UTF-16)";
}

}  // namespace pal::keystore
