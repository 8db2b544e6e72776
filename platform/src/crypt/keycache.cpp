// What key container lookups learn from the file system, kept between calls: the effective user's account entry
// and the containers opened. Each is used only while the files it came from are unchanged: as the change watch
// reports them, or where it cannot watch them, as one stat of each shows them. Either way a lookup reaches the
// file system again only when one of them changed.
//
// A file's stamp (device, inode, type and permissions, owner, size, modification and change times) changes with
// any write, chmod, chown, rename over it or new file at its path. A change in the same tick of the file
// system's clock as the reading could leave the times as they were, so a stamp is trusted only once the file
// had been left alone for a while when it was read; until then every lookup reads the file afresh.

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "crypt/crypt.h"
#include "mutex.h"

namespace pal::keystore {
namespace {

// How long a file must have been left alone before its stamp is trusted: longer than its timestamps' tick.
// File systems with whole-second timestamps (their nanoseconds zero) tick in one or two seconds; the others
// stamp files from the kernel's coarse clock, which ticks every few milliseconds.
constexpr long kQuietCoarseNanoseconds = 3'000'000'000;
constexpr long kQuietFineNanoseconds = 100'000'000;
constexpr long kNanosecondsPerSecond = 1'000'000'000;
// The containers of one process are few: the user's default and the machine one. Bounded all the same.
constexpr size_t kMaxContainers = 32;
constexpr const char* kAccountFiles[] = {"/etc/nsswitch.conf", "/etc/passwd"};

struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
           a.owner == b.owner && a.group == b.group && a.size == b.size && SameTime(a.modified, b.modified) &&
           SameTime(a.changed, b.changed);
}

FileStamp StampOf(const struct stat& status) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.mode = status.st_mode;
    stamp.owner = status.st_uid;
    stamp.group = status.st_gid;
    stamp.size = status.st_size;
    stamp.modified = status.st_mtim;
    stamp.changed = status.st_ctim;
    return stamp;
}

// False when the file cannot be looked at for another reason than its absence.
bool StampPath(const char* path, FileStamp* stamp) {
    struct stat status;
    if (stat(path, &status) == 0) {
        *stamp = StampOf(status);
        return true;
    }
    *stamp = FileStamp{};
    return errno == ENOENT;
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// `readAt` was taken before the file was looked at.
bool Quiet(const FileStamp& stamp, const timespec& readAt) {
    if (!stamp.exists) return true;
    bool coarse = stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0;
    long quiet = coarse ? kQuietCoarseNanoseconds : kQuietFineNanoseconds;
    timespec settledBefore = readAt;
    settledBefore.tv_sec -= quiet / kNanosecondsPerSecond;
    settledBefore.tv_nsec -= quiet % kNanosecondsPerSecond;
    if (settledBefore.tv_nsec < 0) {
        settledBefore.tv_nsec += kNanosecondsPerSecond;
        --settledBefore.tv_sec;
    }
    return Before(stamp.modified, settledBefore) && Before(stamp.changed, settledBefore);
}

timespec Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

struct CachedAccount {
    bool valid = false;
    uid_t user = 0;
    uint64_t watchEpoch = 0;  // 0: revalidated by the stamps
    Account account;
    FileStamp files[sizeof kAccountFiles / sizeof kAccountFiles[0]];
};

struct CachedContainer {
    uid_t user = 0;
    gid_t group = 0;
    uint64_t watchEpoch = 0;  // 0: revalidated by the stamp
    FileStamp stamp;
    bool groupMayDecide = true;
};

// Never destroyed: lookups may run after the C library has run its exit handlers.
struct Cache {
    pal::Mutex mutex;
    CachedAccount account GUARDED_BY(mutex);
    std::map<std::string, CachedContainer> containers GUARDED_BY(mutex);
};

Cache& GetCache() {
    static auto* cache = new Cache;
    return *cache;
}

Account LookUpAccount(uid_t user) {
    Account account;
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        account.found = true;
        if (entry.pw_name != nullptr) account.name = entry.pw_name;
        if (entry.pw_dir != nullptr) account.home = entry.pw_dir;
    }
    return account;
}

}  // namespace

Lookup BeginLookup() {
    Lookup lookup;
    lookup.user = geteuid();
    lookup.epoch = CurrentEpoch();
    return lookup;
}

gid_t LookupGroup(Lookup* lookup) {
    if (!lookup->groupRead) {
        lookup->group = getegid();
        lookup->groupRead = true;
    }
    return lookup->group;
}

Account EffectiveAccount(const Lookup& lookup) {
    Cache& cache = GetCache();
    CachedAccount cached;
    {
        pal::MutexLock lock(cache.mutex);
        cached = cache.account;
    }
    if (cached.valid && cached.user == lookup.user) {
        if (cached.watchEpoch != 0 && cached.watchEpoch == lookup.epoch) return cached.account;
        if (cached.watchEpoch == 0) {
            bool unchanged = true;
            for (size_t i = 0; i < sizeof kAccountFiles / sizeof kAccountFiles[0]; ++i) {
                FileStamp now;
                unchanged = StampPath(kAccountFiles[i], &now) && now == cached.files[i] && unchanged;
            }
            if (unchanged) return cached.account;
        }
    }
    CachedAccount fresh;
    fresh.user = lookup.user;
    // Watched before they are read: a change from now on moves the epoch past this one.
    fresh.watchEpoch = UINT64_MAX;
    for (const char* file : kAccountFiles) fresh.watchEpoch = std::min(fresh.watchEpoch, WatchPath(file));
    timespec readAt = Now();
    bool stampable = true;
    for (size_t i = 0; i < sizeof kAccountFiles / sizeof kAccountFiles[0]; ++i) {
        stampable = StampPath(kAccountFiles[i], &fresh.files[i]) && stampable;
    }
    fresh.account = LookUpAccount(lookup.user);
    bool quiet = stampable;
    for (const FileStamp& stamp : fresh.files) quiet = quiet && Quiet(stamp, readAt);
    fresh.valid = fresh.watchEpoch != 0 || quiet;
    fresh.account.watchEpoch = fresh.watchEpoch;
    pal::MutexLock lock(cache.mutex);
    cache.account = fresh;
    return fresh.account;
}

bool ContainerUnchanged(const std::string& path, const Lookup& lookup, bool* byWatch, bool* groupMayDecide) {
    *byWatch = false;
    *groupMayDecide = true;
    Cache& cache = GetCache();
    CachedContainer cached;
    {
        pal::MutexLock lock(cache.mutex);
        auto found = cache.containers.find(path);
        if (found == cache.containers.end()) return false;
        cached = found->second;
    }
    // The same file, unchanged, for the same user and group: opening it again would succeed again.
    bool unchanged = cached.user == lookup.user && cached.group == lookup.group;
    *byWatch = unchanged && cached.watchEpoch != 0;
    if (*byWatch) {
        unchanged = cached.watchEpoch == lookup.epoch;
        *groupMayDecide = cached.groupMayDecide;
    } else if (unchanged) {
        FileStamp now;
        unchanged = StampPath(path.c_str(), &now) && now == cached.stamp;
    }
    if (unchanged) return true;
    pal::MutexLock lock(cache.mutex);
    cache.containers.erase(path);
    return false;
}

void RememberContainer(const std::string& path, const Lookup& lookup, uint64_t watchEpoch, const struct stat& opened,
                       const timespec& openedAfter, bool groupMayDecide) {
    CachedContainer entry{lookup.user, lookup.group, watchEpoch, StampOf(opened), groupMayDecide};
    if (watchEpoch == 0 && !Quiet(entry.stamp, openedAfter)) return;
    Cache& cache = GetCache();
    pal::MutexLock lock(cache.mutex);
    if (cache.containers.size() >= kMaxContainers) cache.containers.clear();
    cache.containers[path] = entry;
}

}  // namespace pal::keystore
