// Change notices for the files that key container lookups learn from, so that what they learnt is trusted without
// looking at the file system again. One inotify instance watches each such file and every directory on the way to
// it, for whatever could change what looking the file up gives: the file written, its permissions or owner, the
// file or a directory on its path removed, renamed over or replaced, a directory's permissions. The kernel queues
// an event before the call that made the change returns, so a check made after it sees it.
//
// A check is one epoll_wait, without waiting, on an epoll instance that holds the inotify instance: it consumes
// nothing, and costs about half a poll of the instance itself, which sets up a poll table every time. The kernel
// marks the instance ready as it queues the event, so the check sees it just as a poll would. Pending events are
// read under the lock, and the epoch moves on when one of them concerns a watched path; what was learnt at an
// epoch is good while it is current. A check that finds nothing pending while another thread is reading events
// waits for that reader, since the events it consumed may be the ones this check looks for.
//
// A second descriptor of the inotify instance keeps it open if its first is closed by someone else: the epoll
// instance then still reports its events, and reading them through the closed descriptor fails, which makes
// the watch give up the instance, as it would if nothing kept it open.
//
// Only absolute paths in their plain form with no symbolic link on the way are watched, so that the directories
// watched are those a lookup walks through; the callers revalidate other paths themselves, and every path when
// inotify cannot be had. A forked child leaves its parent's instance alone (reading its events would take them
// from the parent) and starts one of its own. A file system mounted over a watched directory changes no watched
// file and is not seen: the key stores are settled before a host verifies, as a user profile is.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypt/crypt.h"
#include "mutex.h"
#include "pal/host/descriptor.h"

namespace pal::keystore {
namespace {

constexpr uint32_t kWatchMask = IN_ATTRIB | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF;
// Lookups watch a few paths; when stores come and go (a setting changed), old watches are dropped all at once.
constexpr size_t kMaxWatches = 256;

struct Watched {
    std::set<std::string> names;  // a watched directory's entries whose changes count
    bool whole = false;           // every change of the watched object itself counts
};

// Never destroyed: lookups may run after the C library has run its exit handlers.
struct Watch {
    pal::Mutex mutex;
    std::atomic<int> fd{-1};     // the inotify instance, read for its events
    std::atomic<int> ready{-1};  // the epoll instance that tells whether any are pending
    std::atomic<int> keepOpen{-1};  // the inotify instance's second descriptor
    std::atomic<uint64_t> epoch{1};
    std::atomic<bool> draining{false};
    std::map<int, Watched> watched GUARDED_BY(mutex);
};

// Set once the watch exists, for the fork handler, which must not wait for the watch's creation.
std::atomic<Watch*> createdWatch{nullptr};

void CloseIfOpen(int fd) {
    if (fd >= 0) close(fd);
}

// The child's copies of the descriptors go; the parent's instances stay open through its own.
void LeaveParentsWatchInForkedChild() {
    Watch* watch = createdWatch.load();
    if (watch == nullptr) return;
    CloseIfOpen(watch->ready.exchange(-1));
    CloseIfOpen(watch->fd.exchange(-1));
    CloseIfOpen(watch->keepOpen.exchange(-1));
    watch->epoch.fetch_add(1);
}

Watch& GetWatch() {
    static Watch* watch = [] {
        auto* created = new Watch;
        createdWatch.store(created);
        pthread_atfork(nullptr, nullptr, LeaveParentsWatchInForkedChild);
        return created;
    }();
    return *watch;
}

int Instance(Watch& watch) REQUIRES(watch.mutex) {
    int fd = watch.fd.load();
    if (fd >= 0) return fd;
    pal::Descriptor inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    pal::Descriptor ready(epoll_create1(EPOLL_CLOEXEC));
    if (!inotify.Valid() || !ready.Valid()) return -1;
    pal::Descriptor keepOpen(fcntl(inotify.Get(), F_DUPFD_CLOEXEC, 0));
    epoll_event pending{};
    pending.events = EPOLLIN;
    if (!keepOpen.Valid() || epoll_ctl(ready.Get(), EPOLL_CTL_ADD, inotify.Get(), &pending) != 0) return -1;
    watch.watched.clear();  // a forked child's, from its parent's instance
    watch.epoch.fetch_add(1);
    watch.keepOpen.store(keepOpen.Release());
    fd = inotify.Release();
    watch.fd.store(fd);
    watch.ready.store(ready.Release());
    return fd;
}

// After one of the instance's descriptors was found closed by someone else; that one is not closed again, as
// its number may be reused.
void GiveUpInstance(Watch& watch, int closedElsewhere) REQUIRES(watch.mutex) {
    for (int fd : {watch.ready.exchange(-1), watch.fd.exchange(-1), watch.keepOpen.exchange(-1)}) {
        if (fd != closedElsewhere) CloseIfOpen(fd);
    }
    watch.epoch.fetch_add(1);
}

void DropAll(Watch& watch, int fd) REQUIRES(watch.mutex) {
    for (const auto& entry : watch.watched) inotify_rm_watch(fd, entry.first);
    watch.watched.clear();
    watch.epoch.fetch_add(1);
}

bool Relevant(const Watch& watch, const inotify_event& event) REQUIRES(watch.mutex) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) return true;
    auto found = watch.watched.find(event.wd);
    if (found == watch.watched.end()) return false;
    if (event.len == 0) return true;  // the watched object itself
    return found->second.whole || found->second.names.count(event.name) != 0;
}

// Reads every pending event; false when the instance no longer works. Reading fails only for a descriptor that is
// no longer the instance (closed by someone else), which is then forgotten, not closed: its number may be reused.
bool Drain(Watch& watch) REQUIRES(watch.mutex) {
    int fd = watch.fd.load();
    if (fd < 0) return false;
    watch.draining.store(true);
    bool changed = false;
    bool working = true;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        ssize_t got = pal::RetryOnInterrupt([&] { return read(fd, buffer, sizeof buffer); });
        if (got <= 0) {
            working = got < 0 && errno == EAGAIN;
            break;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (Relevant(watch, *event)) changed = true;
            if ((event->mask & IN_IGNORED) != 0) watch.watched.erase(event->wd);
        }
    }
    if (!working) {
        GiveUpInstance(watch, fd);
    } else if (changed) {
        watch.epoch.fetch_add(1);
    }
    watch.draining.store(false);
    return working;
}

// "/a/b/c" gives the directories "/", "/a", "/a/b" and the names "a", "b", "c" looked up in each.
bool SplitPlainPath(const std::string& path, std::vector<std::string>* directories,
                    std::vector<std::string>* names) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
    for (size_t start = 1; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        directories->push_back(start == 1 ? std::string("/") : path.substr(0, start - 1));
        names->push_back(std::move(name));
        start = end + 1;
    }
    return true;
}

// No symbolic link on the way to the path, nor at its end.
bool ResolvesAsWritten(const std::string& path, const std::string& directory) {
    char resolved[PATH_MAX];
    if (realpath(directory.c_str(), resolved) == nullptr || directory != resolved) return false;
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) return !S_ISLNK(status.st_mode);
    return errno == ENOENT;
}

}  // namespace

uint64_t WatchPath(const std::string& path) {
    std::vector<std::string> directories;
    std::vector<std::string> names;
    if (!SplitPlainPath(path, &directories, &names)) return 0;
    Watch& watch = GetWatch();
    pal::MutexLock lock(watch.mutex);
    int fd = Instance(watch);
    if (fd < 0) return 0;
    if (watch.watched.size() + directories.size() + 1 > kMaxWatches) DropAll(watch, fd);
    // Taken before the watches are added: a change after that shows as an event and moves the epoch on, a change
    // before it shows in what the caller reads next.
    uint64_t epoch = watch.epoch.load();
    for (size_t i = 0; i < directories.size(); ++i) {
        int wd = inotify_add_watch(fd, directories[i].c_str(), kWatchMask | IN_ONLYDIR);
        if (wd < 0) return 0;
        watch.watched[wd].names.insert(names[i]);
    }
    // A missing file has nothing to watch; its directory's watch sees it made.
    int wd = inotify_add_watch(fd, path.c_str(), kWatchMask | IN_DONT_FOLLOW);
    if (wd >= 0) {
        watch.watched[wd].whole = true;
    } else if (errno != ENOENT) {
        return 0;
    }
    return ResolvesAsWritten(path, directories.back()) ? epoch : 0;
}

uint64_t CurrentEpoch() {
    Watch& watch = GetWatch();
    int ready = watch.ready.load();
    if (ready < 0) return 0;
    epoll_event pending;
    int found = epoll_wait(ready, &pending, 1, 0);
    if (found != 0 || watch.draining.load()) {
        pal::MutexLock lock(watch.mutex);
        // Without waiting, epoll_wait fails only for a descriptor that is no longer the epoll instance.
        if (found < 0 && errno != EINTR && watch.ready.load() == ready) GiveUpInstance(watch, ready);
        if (!Drain(watch)) return 0;
    }
    return watch.epoch.load();
}

}  // namespace pal::keystore
