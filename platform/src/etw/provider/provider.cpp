// Event tracing, provider side: the registry of providers, enable notifications and event delivery to sessions.
//
// A registration reads the sessions directories once, when it registers: the shared one, and the process's own
// where the host set one up for a session of its own. It holds one connection per session
// that enables its GUID; the notification thread (one per process, started by the first EventRegister) watches
// the directories in use with inotify and the connections for a session's hang-up, rebuilds those connection
// lists and tells each provider what changed. Events travel through a ring per connection, without a system call.
// Callbacks run under the registry lock, which EventUnregister takes too: once it returns, no callback runs.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
// The probe's semaphore: a tracer that attaches to the probe raises it, which is how this process learns that it
// listens (a tracer listens at every level, like a session at level 0).
#define _SDT_HAS_SEMAPHORES 1
#include <sys/sdt.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pal/host/descriptor.h"
#include "errors/errors.h"
#include "etw/provider/provider.h"
#include "etw/wire/wire.h"
#include "internal.h"
#include "mutex.h"
#include "pal/evntprov.h"

extern "C" {
__attribute__((visibility("hidden"), section(".probes"))) volatile unsigned short agent_trace_event_semaphore = 0;
}

namespace {

using namespace pal::etw;

// How often the notification thread looks whether a tracer attached to the probe, or left.
constexpr int kTracerCheckMs = 1000;

constexpr size_t kMaxRegistrations = 2048;

// One session that a registration delivers to: events go into a ring in memory shared with the session, and the
// socket only wakes a session that sleeps and tells either side when the other is gone.
struct SessionLink {
    std::string name;
    std::string instance;
    pal::Descriptor socket;
    RingLayout* ring = nullptr;  // RingMemoryBytes(capacity), of a memfd this process made and sealed
    size_t capacity = 0;         // the session's choice, within the bounds
    // Writers' own, under the registration's link lock: never read back from memory the session can write.
    uint64_t written = 0;
    uint64_t readSeen = 0;  // the session's position when last looked at: room up to there needs no look
    uint64_t droppedSinceWritten = 0;
    // Written under the registration's link lock, read by writers holding it.
    UCHAR level = 0;
    ULONGLONG matchAny = 0;
    ULONGLONG matchAll = 0;
    std::atomic<bool> broken{false};  // a write found the session gone

    BYTE* Events() const { return reinterpret_cast<BYTE*>(ring) + kRingHeaderBytes; }

    ~SessionLink() {
        if (ring != nullptr) munmap(ring, RingMemoryBytes(capacity));
    }
};

struct EnableState {
    bool enabled = false;
    UCHAR level = 0;
    ULONGLONG matchAny = 0;
    ULONGLONG matchAll = 0;
};

// A registration slot, reused after EventUnregister under a new generation; never freed.
struct Registration {
    // The event writers' lock; taken after the registry lock, never before it.
    pal::EventMutex linkMutex;
    bool active GUARDED_BY(linkMutex) = false;
    uint32_t generation GUARDED_BY(linkMutex) = 0;
    std::vector<std::shared_ptr<SessionLink>> links GUARDED_BY(linkMutex);

    // Registry lock only.
    GUID provider{};
    PENABLECALLBACK callback = nullptr;
    PVOID context = nullptr;
    std::vector<std::string> directories;  // empty: no usable sessions directory
    EnableState reported;
    std::map<std::string, uint64_t> captureSeen;  // session instance -> capture count already answered
    std::vector<BYTE> traits;
};

// Never destroyed: the module unregisters in its own teardown, after the C library's exit handlers.
struct Registry {
    pal::RecursiveMutex mutex;
    std::atomic<Registration*> slots[kMaxRegistrations] = {};
    size_t slotsCreated GUARDED_BY(mutex) = 0;
    std::vector<size_t> freeSlots GUARDED_BY(mutex);

    bool threadStarted GUARDED_BY(mutex) = false;
    // Set before the notification thread starts, which then reads them without the lock.
    pal::Descriptor inotifyFd;
    pal::Descriptor wakeFd;     // refresh every registration
    pal::Descriptor rewatchFd;  // only look again at which connections to watch
    std::map<int, std::string> directoryByWatch GUARDED_BY(mutex);
    std::map<std::string, int> watchByDirectory GUARDED_BY(mutex);

    bool tracerAttached GUARDED_BY(mutex) = false;  // the notification thread's last look at the probe's semaphore

    pal::Mutex syncMutex;
    std::condition_variable syncDone;
    uint64_t syncRequested GUARDED_BY(syncMutex) = 0;
    uint64_t syncSeen GUARDED_BY(syncMutex) = 0;

    // Set in a forked child, which has neither links nor a notification thread until its next call.
    std::atomic<bool> resumeAfterFork{false};
};

void LockForFork();
void UnlockAfterForkInParent();
void DropLinksInForkedChild();

Registry& GetRegistry() {
    static Registry* registry = [] {
        auto* made = new Registry;
        pthread_atfork(LockForFork, UnlockAfterForkInParent, DropLinksInForkedChild);
        return made;
    }();
    return *registry;
}

REGHANDLE MakeHandle(size_t index, uint32_t generation) {
    return (static_cast<REGHANDLE>(generation) << 32) | static_cast<REGHANDLE>(index + 1);
}

// The slot a handle names, without checking that the registration is still the same.
Registration* SlotOf(REGHANDLE handle, uint32_t* generation) {
    uint64_t low = handle & 0xFFFFFFFFu;
    if (low == 0 || low > kMaxRegistrations) return nullptr;
    *generation = static_cast<uint32_t>(handle >> 32);
    return GetRegistry().slots[low - 1].load(std::memory_order_acquire);
}

// Whether the slot still holds the registration of that generation.
bool HoldsGeneration(Registration& registration, uint32_t generation) {
    pal::MutexLock lock(registration.linkMutex);
    return registration.active && registration.generation == generation;
}

bool IsActive(Registration& registration) {
    pal::MutexLock lock(registration.linkMutex);
    return registration.active;
}

// Registry lock held.
Registration* ActiveRegistration(REGHANDLE handle) {
    uint32_t generation = 0;
    Registration* registration = SlotOf(handle, &generation);
    return registration != nullptr && HoldsGeneration(*registration, generation) ? registration : nullptr;
}

// The ring of one session, with the count of events dropped for it, in memory the provider makes: a sealed memfd,
// so that no truncation by the session can fault a write here. Its pages are all provided now, on the thread that
// connects: otherwise the writer of each 4 KiB of the ring's first pass would wait for a page fault (about a
// microsecond each, under the lock that every writer of the process queues on).
RingLayout* CreateRing(size_t capacity, pal::Descriptor* memoryFd) {
    pal::Descriptor fd(memfd_create("agent-trace-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.Valid()) return nullptr;
    void* mapped = MAP_FAILED;
    const size_t bytes = RingMemoryBytes(capacity);
    if (ftruncate(fd.Get(), static_cast<off_t>(bytes)) == 0 && fcntl(fd.Get(), F_ADD_SEALS, kCounterSeals) == 0) {
        mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd.Get(), 0);
    }
    if (mapped == MAP_FAILED) return nullptr;
    *memoryFd = std::move(fd);
    return static_cast<RingLayout*>(mapped);
}

// Null when the session does not answer: a session that is gone, or one that left its files behind. The ring
// has the capacity the session chose, which its control file, when parsed, showed to lie within the bounds.
std::shared_ptr<SessionLink> ConnectSession(const std::string& directory, const std::string& name,
                                            const std::string& instance, size_t capacity) {
    sockaddr_un address;
    socklen_t length;
    if (!SocketAddress(SessionFile(directory, name, kSocketSuffix), &address, &length)) return nullptr;
    auto link = std::make_shared<SessionLink>();
    link->name = name;
    link->instance = instance;
    link->socket.Reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!link->socket.Valid()) return nullptr;
    int fd = link->socket.Get();
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return nullptr;
    pal::Descriptor memoryFd;
    link->ring = CreateRing(capacity, &memoryFd);
    if (link->ring == nullptr) return nullptr;
    link->capacity = capacity;
    return SendCounterMemory(fd, memoryFd.Get(), static_cast<uint32_t>(RingMemoryBytes(capacity))) ? link : nullptr;
}

bool LinkIsBroken(const SessionLink& link) {
    if (link.broken.load(std::memory_order_relaxed)) return true;
    pollfd probe{link.socket.Get(), 0, 0};
    return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool EndsWith(const char* text, const char* suffix) {
    size_t textLength = strlen(text);
    size_t suffixLength = strlen(suffix);
    return textLength >= suffixLength && strcmp(text + textLength - suffixLength, suffix) == 0;
}

void InvokeCallback(Registration& registration, ULONG code, const EnableState& state) {
    if (registration.callback == nullptr) return;
    registration.callback(&registration.provider, code, state.level, state.matchAny, state.matchAll, nullptr,
                          registration.context);
}

// Rebuilds the registration's session links from the directory and tells the provider what changed.
// Registry lock held. During EventRegister the capture counts found are taken as already answered. An attached
// tracer listens at every level.
void RefreshRegistration(Registration& registration, bool duringRegister, bool tracerAttached) {
    struct Plan {
        std::shared_ptr<SessionLink> link;
        SessionProvider settings;
    };
    std::vector<Plan> plans;
    std::vector<std::shared_ptr<SessionLink>> current;
    {
        pal::MutexLock lock(registration.linkMutex);
        current = registration.links;
    }
    {
        struct Candidate {
            std::string directory;
            NamedSession session;
            SessionProvider settings;
            std::shared_ptr<SessionLink> existing;
        };
        std::vector<Candidate> candidates;
        for (const std::string& directory : registration.directories) {
            for (NamedSession& session : ReadSessions(directory)) {
                const SessionProvider* settings = nullptr;
                for (const SessionProvider& provider : session.control.providers) {
                    if (pal::SameGuid(provider.provider, registration.provider)) settings = &provider;
                }
                if (settings == nullptr) continue;
                Candidate candidate{directory, session, *settings, nullptr};
                for (const std::shared_ptr<SessionLink>& existing : current) {
                    if (existing->name == session.name && existing->instance == session.control.instance &&
                        !LinkIsBroken(*existing)) {
                        candidate.existing = existing;
                    }
                }
                candidates.push_back(std::move(candidate));
            }
        }
        // The sessions already served keep their places: a newcomer over the bounds cannot push one out.
        std::stable_partition(candidates.begin(), candidates.end(),
                              [](const Candidate& candidate) { return candidate.existing != nullptr; });
        std::map<uid_t, size_t> servedByOwner;
        for (Candidate& candidate : candidates) {
            if (plans.size() == kMaxSessionsPerProvider) break;
            size_t& ofOwner = servedByOwner[candidate.session.owner];
            if (ofOwner == kMaxSessionsPerUser) continue;
            std::shared_ptr<SessionLink> link = candidate.existing;
            if (link == nullptr) {
                link = ConnectSession(candidate.directory, candidate.session.name, candidate.session.control.instance,
                                      candidate.session.control.ringCapacity);
            }
            if (link == nullptr) continue;
            ++ofOwner;
            plans.push_back({link, candidate.settings});
        }
    }

    EnableState next;
    std::vector<std::shared_ptr<SessionLink>> links;
    std::map<std::string, uint64_t> captureSeen;
    unsigned captureRequests = 0;
    for (const Plan& plan : plans) {
        const SessionProvider& settings = plan.settings;
        if (!next.enabled) {
            next.enabled = true;
            next.level = settings.level;
            next.matchAny = settings.matchAny;
            next.matchAll = settings.matchAll;
        } else {
            // Level 0 means every level, so it wins over any other.
            if (next.level != 0 && (settings.level == 0 || settings.level > next.level)) next.level = settings.level;
            next.matchAny |= settings.matchAny;
            next.matchAll &= settings.matchAll;
        }
        const std::string& instance = plan.link->instance;
        auto seen = registration.captureSeen.find(instance);
        uint64_t answered = seen != registration.captureSeen.end() ? seen->second : 0;
        if (!duringRegister && settings.captureCount > answered) ++captureRequests;
        captureSeen[instance] = settings.captureCount;
        links.push_back(plan.link);
    }

    if (tracerAttached) {
        // It reads every event at the probe, whatever the sessions take.
        next.enabled = true;
        next.level = 0;
        next.matchAny = 0;
        next.matchAll = 0;
    }

    std::vector<std::shared_ptr<SessionLink>> dropped;
    uint32_t generation;
    {
        pal::MutexLock lock(registration.linkMutex);
        generation = registration.generation;
        for (const Plan& plan : plans) {
            plan.link->level = plan.settings.level;
            plan.link->matchAny = plan.settings.matchAny;
            plan.link->matchAll = plan.settings.matchAll;
        }
        dropped.swap(registration.links);
        registration.links = std::move(links);
    }
    dropped.clear();  // closes the connections no longer in use, outside the link lock
    registration.captureSeen = std::move(captureSeen);

    const EnableState previous = registration.reported;
    registration.reported = next;
    if (next.enabled) {
        bool changed = !previous.enabled || previous.level != next.level || previous.matchAny != next.matchAny ||
                       previous.matchAll != next.matchAll;
        if (changed) InvokeCallback(registration, EVENT_CONTROL_CODE_ENABLE_PROVIDER, next);
        for (unsigned i = 0; i < captureRequests && HoldsGeneration(registration, generation); ++i) {
            InvokeCallback(registration, EVENT_CONTROL_CODE_CAPTURE_STATE, next);
        }
    } else if (previous.enabled) {
        InvokeCallback(registration, EVENT_CONTROL_CODE_DISABLE_PROVIDER, next);
    }
}

void WatchDirectory(Registry& registry, const std::string& directory) REQUIRES(registry.mutex) {
    if (directory.empty() || registry.watchByDirectory.count(directory) != 0) return;
    int watch = inotify_add_watch(registry.inotifyFd.Get(), directory.c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ONLYDIR);
    if (watch < 0) return;
    registry.watchByDirectory[directory] = watch;
    registry.directoryByWatch[watch] = directory;
}

void UnwatchUnusedDirectory(Registry& registry, const std::string& directory) REQUIRES(registry.mutex) {
    auto found = registry.watchByDirectory.find(directory);
    if (found == registry.watchByDirectory.end()) return;
    for (size_t i = 0; i < registry.slotsCreated; ++i) {
        Registration* other = registry.slots[i].load(std::memory_order_relaxed);
        if (!IsActive(*other)) continue;
        for (const std::string& used : other->directories) {
            if (used == directory) return;
        }
    }
    inotify_rm_watch(registry.inotifyFd.Get(), found->second);
    registry.directoryByWatch.erase(found->second);
    registry.watchByDirectory.erase(found);
}

bool ParseSyncMarker(const char* name, uint64_t* sequence) {
    const size_t prefixLength = strlen(kSyncMarkerPrefix);
    if (strncmp(name, kSyncMarkerPrefix, prefixLength) != 0) return false;
    unsigned long long pid = 0;
    unsigned long long value = 0;
    if (sscanf(name + prefixLength, "%llu.%llu", &pid, &value) != 2) return false;
    if (pid != static_cast<unsigned long long>(getpid())) return false;
    *sequence = value;
    return true;
}

[[noreturn]] void NotificationThread(Registry* registry) {
    alignas(inotify_event) char buffer[16 * 1024];
    std::vector<pollfd> waits;
    for (;;) {
        waits.assign({{registry->inotifyFd.Get(), POLLIN, 0},
                      {registry->wakeFd.Get(), POLLIN, 0},
                      {registry->rewatchFd.Get(), POLLIN, 0}});
        {
            // Writes never touch the socket of a session that keeps up, so its hang-up is watched for here.
            pal::MutexLock lock(registry->mutex);
            for (size_t i = 0; i < registry->slotsCreated; ++i) {
                Registration* registration = registry->slots[i].load(std::memory_order_relaxed);
                pal::MutexLock linkLock(registration->linkMutex);
                if (!registration->active) continue;
                for (const std::shared_ptr<SessionLink>& link : registration->links) {
                    waits.push_back({link->socket.Get(), 0, 0});
                }
            }
        }
        if (poll(waits.data(), waits.size(), kTracerCheckMs) < 0) continue;
        bool refreshAll = false;
        const bool tracerAttached = __atomic_load_n(&agent_trace_event_semaphore, __ATOMIC_RELAXED) != 0;
        uint64_t count;
        if ((waits[2].revents & POLLIN) && read(registry->rewatchFd.Get(), &count, sizeof count) < 0) continue;
        for (size_t i = 3; i < waits.size(); ++i) {
            if (waits[i].revents != 0) refreshAll = true;
        }
        std::set<std::string> changedDirectories;
        uint64_t syncSeen = 0;
        if (waits[1].revents & POLLIN) {
            if (read(registry->wakeFd.Get(), &count, sizeof count) == sizeof count) refreshAll = true;
        }
        pal::MutexLock lock(registry->mutex);
        if (tracerAttached != registry->tracerAttached) {
            registry->tracerAttached = tracerAttached;
            refreshAll = true;
        }
        if (waits[0].revents & POLLIN) {
            ssize_t got = read(registry->inotifyFd.Get(), buffer, sizeof buffer);
            for (ssize_t offset = 0; got > 0 && offset < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) refreshAll = true;
                auto watched = registry->directoryByWatch.find(event->wd);
                if (watched == registry->directoryByWatch.end()) continue;
                if (event->mask & IN_IGNORED) {
                    changedDirectories.insert(watched->second);
                    registry->watchByDirectory.erase(watched->second);
                    registry->directoryByWatch.erase(watched);
                    continue;
                }
                if (event->len == 0) continue;
                uint64_t sequence;
                if (ParseSyncMarker(event->name, &sequence)) {
                    if (sequence > syncSeen) syncSeen = sequence;
                    // A session that died shows only as a hang-up, perhaps on a socket this poll did not watch yet.
                    refreshAll = true;
                } else if (event->name[0] != '.' && EndsWith(event->name, kControlSuffix)) {
                    changedDirectories.insert(watched->second);
                }
            }
        }
        if (refreshAll || !changedDirectories.empty()) {
            for (size_t i = 0; i < registry->slotsCreated; ++i) {
                Registration* registration = registry->slots[i].load(std::memory_order_relaxed);
                if (!IsActive(*registration)) continue;
                bool changed = refreshAll;
                for (const std::string& directory : registration->directories) {
                    changed = changed || changedDirectories.count(directory) != 0;
                }
                if (changed) RefreshRegistration(*registration, false, registry->tracerAttached);
            }
        }
        if (syncSeen != 0) {
            pal::MutexLock syncLock(registry->syncMutex);
            if (syncSeen > registry->syncSeen) registry->syncSeen = syncSeen;
            registry->syncDone.notify_all();
        }
    }
}

DWORD StartNotificationThread(Registry& registry) REQUIRES(registry.mutex) {
    if (registry.threadStarted) return ERROR_SUCCESS;
    pal::Descriptor inotifyFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotifyFd.Valid()) return pal::errors::Win32FromErrno(errno);
    pal::Descriptor wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd.Valid()) return pal::errors::Win32FromErrno(errno);
    pal::Descriptor rewatchFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!rewatchFd.Valid()) return pal::errors::Win32FromErrno(errno);
    registry.inotifyFd = std::move(inotifyFd);
    registry.wakeFd = std::move(wakeFd);
    registry.rewatchFd = std::move(rewatchFd);
    try {
        std::thread(NotificationThread, &registry).detach();
    } catch (const std::system_error&) {
        registry.inotifyFd.Reset();
        registry.wakeFd.Reset();
        registry.rewatchFd.Reset();
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    registry.threadStarted = true;
    return ERROR_SUCCESS;
}

bool LevelPasses(const SessionLink& link, const EVENT_DESCRIPTOR& descriptor) {
    return link.level == 0 || descriptor.Level == 0 || descriptor.Level <= link.level;
}

// Keyword 0 passes every session; otherwise the usual any/all matching, where match-any 0 takes everything.
bool KeywordPasses(const SessionLink& link, const EVENT_DESCRIPTOR& descriptor) {
    if (descriptor.Keyword == 0 || link.matchAny == 0) return true;
    return (descriptor.Keyword & link.matchAny) != 0 && (descriptor.Keyword & link.matchAll) == link.matchAll;
}

// An event carries the writer's process and thread ids; both are system calls, so they are kept, and forgotten in
// a forked child, whose ids differ.
std::atomic<pid_t> processIdCache{0};
thread_local pid_t threadIdCache = 0;

// A forked child must never write into its parent's rings: each process keeps its own write position, so the
// two would overwrite each other's events and the session would find the positions going backwards. The locks
// are held across the fork, so that the child finds none of them held by a thread it does not have; the child
// drops every link, closing only its own copies of the sockets and unmapping only its own view of the rings,
// which leaves the parent's connections as they were, and connects afresh at its next write or registration.
void LockForFork() NO_THREAD_SAFETY_ANALYSIS {
    Registry& registry = GetRegistry();
    registry.mutex.Lock();
    for (size_t i = 0; i < registry.slotsCreated; ++i) {
        registry.slots[i].load(std::memory_order_relaxed)->linkMutex.Lock();
    }
    registry.syncMutex.Lock();
}

void UnlockAfterForkInParent() NO_THREAD_SAFETY_ANALYSIS {
    Registry& registry = GetRegistry();
    registry.syncMutex.Unlock();
    for (size_t i = registry.slotsCreated; i-- > 0;) {
        registry.slots[i].load(std::memory_order_relaxed)->linkMutex.Unlock();
    }
    registry.mutex.Unlock();
}

void DropLinksInForkedChild() NO_THREAD_SAFETY_ANALYSIS {
    Registry& registry = GetRegistry();
    for (size_t i = 0; i < registry.slotsCreated; ++i) {
        Registration* registration = registry.slots[i].load(std::memory_order_relaxed);
        registration->linkMutex.ResetInForkedChild();
        registration->links.clear();
    }
    // The parent's notification thread and its descriptors stay the parent's.
    registry.threadStarted = false;
    registry.inotifyFd.Reset();
    registry.wakeFd.Reset();
    registry.rewatchFd.Reset();
    registry.directoryByWatch.clear();
    registry.watchByDirectory.clear();
    registry.syncMutex.ResetInForkedChild();
    new (&registry.syncDone) std::condition_variable();
    registry.syncRequested = 0;
    registry.syncSeen = 0;
    registry.mutex.ResetInForkedChild();
    processIdCache.store(0, std::memory_order_relaxed);
    threadIdCache = 0;
    registry.resumeAfterFork.store(true, std::memory_order_release);
}

// The first write or registration of a forked child starts its own notification thread and connects to the
// sessions that listen now.
void ResumeAfterForkLocked(Registry& registry) REQUIRES(registry.mutex) {
    if (!registry.resumeAfterFork.exchange(false, std::memory_order_relaxed)) return;
    if (StartNotificationThread(registry) != ERROR_SUCCESS) return;
    bool linked = false;
    for (size_t i = 0; i < registry.slotsCreated; ++i) {
        Registration* registration = registry.slots[i].load(std::memory_order_relaxed);
        if (!IsActive(*registration)) continue;
        for (const std::string& directory : registration->directories) WatchDirectory(registry, directory);
        RefreshRegistration(*registration, false, registry.tracerAttached);
        pal::MutexLock linkLock(registration->linkMutex);
        linked = linked || !registration->links.empty();
    }
    if (linked) {
        uint64_t one = 1;
        ssize_t ignored = write(registry.rewatchFd.Get(), &one, sizeof one);
        (void)ignored;
    }
}

void ResumeAfterFork(Registry& registry) {
    if (!registry.resumeAfterFork.load(std::memory_order_acquire)) return;
    pal::MutexLock lock(registry.mutex);
    ResumeAfterForkLocked(registry);
}

pid_t CachedProcessId() {
    pid_t pid = processIdCache.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        processIdCache.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

pid_t CachedThreadId() {
    if (threadIdCache == 0) threadIdCache = static_cast<pid_t>(syscall(SYS_gettid));
    return threadIdCache;
}

void WakeNotificationThread() {
    uint64_t one = 1;
    ssize_t ignored = write(GetRegistry().wakeFd.Get(), &one, sizeof one);
    (void)ignored;
}

// The session is gone: the notification thread drops it and tells the provider.
void MarkBroken(SessionLink& link) {
    link.broken.store(true, std::memory_order_relaxed);
    WakeNotificationThread();
}

// One wake-up message; a full socket already holds one, so it does not matter.
void WakeSession(SessionLink& link) {
    uint32_t wake = kWakeMagic;
    ssize_t sent =
        pal::RetryOnInterrupt([&] { return send(link.socket.Get(), &wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) MarkBroken(link);
}

// An event's pieces are mostly short (its headers, a line of text), where a call of memcpy costs more than the
// copy: those take fixed-size moves, the last one overlapping the one before where the piece is not a multiple.
// From a gathered event's size on, the library's wide moves take fewer instructions than these.
void CopyPiece(BYTE* to, const BYTE* from, size_t bytes) {
    if (bytes > 128) {
        memcpy(to, from, bytes);
    } else if (bytes >= 16) {
        for (size_t at = 0; at + 16 < bytes; at += 16) memcpy(to + at, from + at, 16);
        memcpy(to + bytes - 16, from + bytes - 16, 16);
    } else if (bytes >= 8) {
        memcpy(to, from, 8);
        memcpy(to + bytes - 8, from + bytes - 8, 8);
    } else {
        for (size_t at = 0; at < bytes; ++at) to[at] = from[at];
    }
}

// A ring record's header as one 8-byte value. Built in a register and stored whole: two 4-byte stores read back
// as one 8-byte load cannot be forwarded, so that load would wait for every store before it to reach the cache,
// the previous ring's record among them.
uint64_t RecordHeaderWord(size_t messageBytes, uint64_t droppedBefore) {
    const RingRecordHeader record{static_cast<uint32_t>(messageBytes),
                                  static_cast<uint32_t>(droppedBefore < UINT32_MAX ? droppedBefore : UINT32_MAX)};
    uint64_t word;
    static_assert(sizeof record == sizeof word, "a record header is one 8-byte value");
    memcpy(&word, &record, sizeof word);
    return word;
}

// The event's wire message, as the pieces a write copies into a ring.
struct EventPieces {
    iovec parts[1 + 2 * kMaxDataDescriptors];
    size_t count = 0;
    size_t bytes = 0;
    // The whole ring record when it was gathered, header and padding included; 0 when it was not.
    size_t recordBytes = 0;
    alignas(8) BYTE record[2048];

    // Gathers a record that fits into one run of bytes, as a ring holds it, so that each session's ring takes one
    // copy of it instead of one for each piece and one for its header, and every session the same bytes. Its
    // header says that nothing was dropped before it; a ring where something was corrects that in place.
    void GatherRecord() {
        const size_t total = RingRecordBytes(bytes);
        if (total > sizeof record) return;
        // The padding is copied too: zeros, never what this stack held before.
        memset(record + total - kRingAlignment, 0, kRingAlignment);
        const uint64_t header = RecordHeaderWord(bytes, 0);
        memcpy(record, &header, sizeof header);
        size_t offset = sizeof header;
        for (size_t i = 0; i < count; ++i) {
            CopyPiece(record + offset, static_cast<const BYTE*>(parts[i].iov_base), parts[i].iov_len);
            offset += parts[i].iov_len;
        }
        recordBytes = total;
    }
};

// The ring's next lines were last read by the session, whose processor holds them: asking for them while this
// event is done lets the next ones be written without waiting for them. The lines that start within `bytes` past
// `position` are asked for: as each event asks from where the one before it stopped, for as many bytes as it
// wrote, each line is asked for once.
constexpr uint64_t kPrefetchAhead = 512;
void PrefetchForWriting(BYTE* events, size_t capacity, uint64_t position, size_t bytes) {
    constexpr uint64_t kLine = 64;
    for (uint64_t line = (position + kLine - 1) & ~(kLine - 1); line < position + bytes; line += kLine) {
        BYTE* at = events + (line & (capacity - 1));
#if defined(__x86_64__)
        // Asks for the line to own, not only to read; a processor without PREFETCHW takes it as a nop.
        asm volatile("prefetchw %0" : : "m"(*at));
#else
        __builtin_prefetch(at, 1);
#endif
    }
}

// Link lock held. Never waits for the session: a ring without room for the event drops it, and counts it where
// the session reads the count. Whatever the session wrote into the shared positions, every byte written here
// lies inside the ring, since the position written to is this process's own.
ULONG WriteToRing(SessionLink& link, const EventPieces& pieces) {
    RingLayout* ring = link.ring;
    const size_t capacity = link.capacity;
    const size_t recordBytes = RingRecordBytes(pieces.bytes);
    // Past the capacity when the session wrote nonsense.
    auto roomFor = [&](uint64_t read) {
        uint64_t used = link.written - read;
        return used <= capacity && recordBytes <= capacity - used;
    };
    // The session's position moves on every read: looking at it only when the room known is too small keeps its
    // cache line from bouncing between the two on every event.
    if (!roomFor(link.readSeen)) link.readSeen = __atomic_load_n(&ring->read, __ATOMIC_ACQUIRE);
    if (!roomFor(link.readSeen)) {
        __atomic_fetch_add(&ring->lost, 1, __ATOMIC_RELAXED);
        // A session that stopped reading may have died: look once per run of drops, without waiting.
        if (link.droppedSinceWritten++ == 0 && LinkIsBroken(link)) MarkBroken(link);
        return recordBytes > capacity ? ERROR_MORE_DATA : ERROR_NOT_ENOUGH_MEMORY;
    }
    const uint64_t header = RecordHeaderWord(pieces.bytes, link.droppedSinceWritten);
    BYTE* events = link.Events();
    uint64_t position = link.written;
    const size_t offset = static_cast<size_t>(position & (capacity - 1));
    if (recordBytes <= capacity - offset) {
        // The whole record lies before the ring's end, as all but about one in every pass round it does.
        BYTE* at = events + offset;
        if (pieces.recordBytes != 0) {
            memcpy(at, pieces.record, pieces.recordBytes);
            if (link.droppedSinceWritten != 0) memcpy(at, &header, sizeof header);
        } else {
            memcpy(at, &header, sizeof header);
            at += sizeof header;
            for (size_t i = 0; i < pieces.count; ++i) {
                CopyPiece(at, static_cast<const BYTE*>(pieces.parts[i].iov_base), pieces.parts[i].iov_len);
                at += pieces.parts[i].iov_len;
            }
        }
    } else {
        CopyToRing(events, capacity, position, &header, sizeof header);
        position += sizeof header;
        for (size_t i = 0; i < pieces.count; ++i) {
            CopyToRing(events, capacity, position, pieces.parts[i].iov_base, pieces.parts[i].iov_len);
            position += pieces.parts[i].iov_len;
        }
    }
    PrefetchForWriting(events, capacity, link.written + kPrefetchAhead, recordBytes);
    link.written += recordBytes;
    link.droppedSinceWritten = 0;
    __atomic_store_n(&ring->written, link.written, __ATOMIC_RELEASE);
    // No fence between the publication and this look: one would wait, on every event, for the stores into the
    // ring to reach the reader's cache. Should this look miss a reader falling asleep just now, the next event
    // wakes it, and a sleeping reader looks at its rings again after a short while anyway.
    if (__atomic_load_n(&ring->readerWaiting, __ATOMIC_RELAXED) != 0 &&
        __atomic_exchange_n(&ring->readerWaiting, 0u, __ATOMIC_SEQ_CST) != 0) {
        WakeSession(link);
    }
    return ERROR_SUCCESS;
}

}  // namespace

namespace pal::etw {

ULONG RegisterProvider(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                       PREGHANDLE RegHandle) {
    if (ProviderId == nullptr || RegHandle == nullptr) return ERROR_INVALID_PARAMETER;

    Registry& registry = GetRegistry();
    pal::MutexLock lock(registry.mutex);
    ResumeAfterForkLocked(registry);
    if (DWORD error = StartNotificationThread(registry); error != ERROR_SUCCESS) return error;

    size_t index;
    if (!registry.freeSlots.empty()) {
        index = registry.freeSlots.back();
        registry.freeSlots.pop_back();
    } else if (registry.slotsCreated < kMaxRegistrations) {
        index = registry.slotsCreated;
        registry.slots[index].store(new Registration, std::memory_order_release);
        ++registry.slotsCreated;
    } else {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    Registration& registration = *registry.slots[index].load(std::memory_order_relaxed);
    registration.provider = *ProviderId;
    registration.callback = EnableCallback;
    registration.context = CallbackContext;
    registration.reported = EnableState{};
    registration.captureSeen.clear();
    registration.traits.clear();
    // No usable directory means no session can reach this provider; registering still succeeds.
    registration.directories.clear();
    for (const std::string& directory : {SessionsDirectory(nullptr, true), ProcessSessionsDirectory(nullptr)}) {
        if (!directory.empty()) registration.directories.push_back(directory);
    }
    // Watch before reading the sessions, so no change between the two goes unnoticed.
    for (const std::string& directory : registration.directories) WatchDirectory(registry, directory);
    uint32_t generation;
    {
        pal::MutexLock linkLock(registration.linkMutex);
        generation = ++registration.generation;
        registration.active = true;
    }
    *RegHandle = MakeHandle(index, generation);
    RefreshRegistration(registration, true, registry.tracerAttached);
    bool linked;
    {
        pal::MutexLock linkLock(registration.linkMutex);
        linked = !registration.links.empty();
    }
    // The notification thread watches the connections it knew of when it last looked: show it these.
    if (linked) {
        uint64_t one = 1;
        ssize_t ignored = write(registry.rewatchFd.Get(), &one, sizeof one);
        (void)ignored;
    }
    return ERROR_SUCCESS;
}

}  // namespace pal::etw

ULONG WINAPI EventRegister(LPCGUID ProviderId, PENABLECALLBACK EnableCallback, PVOID CallbackContext,
                           PREGHANDLE RegHandle) {
    if (RegHandle != nullptr) *RegHandle = 0;
    uint32_t code;
    if (PAL_CALL_GATE("EventRegister", &code, "%p, %p, %p, %p", static_cast<const void*>(ProviderId),
                      reinterpret_cast<void*>(EnableCallback), CallbackContext, static_cast<void*>(RegHandle))) {
        return code;
    }
    return pal::etw::RegisterProvider(ProviderId, EnableCallback, CallbackContext, RegHandle);
}

ULONG WINAPI EventUnregister(REGHANDLE RegHandle) {
    uint32_t code;
    if (PAL_CALL_GATE("EventUnregister", &code, "%#llx", static_cast<unsigned long long>(RegHandle))) return code;
    Registry& registry = GetRegistry();
    pal::MutexLock lock(registry.mutex);
    Registration* registration = ActiveRegistration(RegHandle);
    if (registration == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<std::shared_ptr<SessionLink>> dropped;
    {
        pal::MutexLock linkLock(registration->linkMutex);
        registration->active = false;
        dropped.swap(registration->links);
    }
    dropped.clear();
    registration->callback = nullptr;
    registration->context = nullptr;
    registration->reported = EnableState{};
    registration->captureSeen.clear();
    registration->traits.clear();
    std::vector<std::string> directories;
    directories.swap(registration->directories);
    for (const std::string& directory : directories) UnwatchUnusedDirectory(registry, directory);
    registry.freeSlots.push_back((RegHandle & 0xFFFFFFFFu) - 1);
    return ERROR_SUCCESS;
}

ULONG WINAPI EventSetInformation(REGHANDLE RegHandle, EVENT_INFO_CLASS InformationClass, PVOID EventInformation,
                                 ULONG InformationLength) {
    uint32_t code;
    if (PAL_CALL_GATE("EventSetInformation", &code, "%#llx, %d, %p, %u", static_cast<unsigned long long>(RegHandle),
                      static_cast<int>(InformationClass), EventInformation, InformationLength)) {
        return code;
    }
    Registry& registry = GetRegistry();
    pal::MutexLock lock(registry.mutex);
    Registration* registration = ActiveRegistration(RegHandle);
    if (registration == nullptr) return ERROR_INVALID_PARAMETER;
    switch (InformationClass) {
    case EventProviderSetTraits: {
        // Traits: their own 16-bit size, then the NUL-terminated provider name, then optional trait records.
        if (EventInformation == nullptr || InformationLength < 3) return ERROR_INVALID_PARAMETER;
        const auto* bytes = static_cast<const BYTE*>(EventInformation);
        USHORT size;
        memcpy(&size, bytes, sizeof size);
        if (size != InformationLength || memchr(bytes + 2, 0, InformationLength - 2) == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        registration->traits.assign(bytes, bytes + InformationLength);
        return ERROR_SUCCESS;
    }
    case EventProviderUseDescriptorType:
        // Descriptor types always travel with the events here.
        return EventInformation != nullptr && InformationLength == sizeof(BOOLEAN) ? ERROR_SUCCESS
                                                                                   : ERROR_INVALID_PARAMETER;
    default:
        return ERROR_NOT_SUPPORTED;
    }
}

namespace pal::etw {

ULONG WriteEvent(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, ULONG UserDataCount,
                 PEVENT_DATA_DESCRIPTOR UserData) {
    if (EventDescriptor == nullptr || UserDataCount > kMaxDataDescriptors || (UserDataCount > 0 && UserData == nullptr))
        return ERROR_INVALID_PARAMETER;
    uint32_t generation = 0;
    Registration* registration = SlotOf(RegHandle, &generation);
    if (registration == nullptr) return ERROR_INVALID_HANDLE;
    ResumeAfterFork(GetRegistry());

    pal::MutexLock lock(registration->linkMutex);
    if (!registration->active || registration->generation != generation) return ERROR_INVALID_HANDLE;
    // For perf and bpftrace (USDT probe agent_trace:event): a nop until a tracer attaches, which then reads the
    // provider GUID, level, id and the data descriptors (count, then the array) of every event written here.
    DTRACE_PROBE5(agent_trace, event, &registration->provider, EventDescriptor->Level, EventDescriptor->Id,
                  UserDataCount, UserData);
    if (registration->links.empty()) return ERROR_SUCCESS;

    size_t dataBytes = 0;
    for (ULONG i = 0; i < UserDataCount; ++i) {
        if (UserData[i].Size > 0 && UserData[i].Ptr == 0) return ERROR_INVALID_PARAMETER;
        dataBytes += UserData[i].Size;
    }
    if (dataBytes > kMaxEventDataBytes) return ERROR_ARITHMETIC_OVERFLOW;
    const size_t messageBytes = sizeof(WireEventHeader) + UserDataCount * sizeof(WireDataHeader) + dataBytes;

    SessionLink* targets[kMaxSessionsPerProvider];
    size_t targetCount = 0;
    for (const std::shared_ptr<SessionLink>& link : registration->links) {
        if (link->broken.load(std::memory_order_relaxed)) continue;
        if (!LevelPasses(*link, *EventDescriptor) || !KeywordPasses(*link, *EventDescriptor)) continue;
        if (targetCount < kMaxSessionsPerProvider) targets[targetCount++] = link.get();
    }
    if (targetCount == 0) return ERROR_SUCCESS;

    WireEventHeader header{};
    header.magic = kWireMagic;
    header.headerSize = sizeof header;
    header.dataCount = static_cast<uint16_t>(UserDataCount);
    header.processId = static_cast<uint32_t>(CachedProcessId());
    header.threadId = static_cast<uint32_t>(CachedThreadId());
    header.timestampNs = WallClockNs();
    header.provider = registration->provider;
    header.descriptor = *EventDescriptor;
    WireDataHeader dataHeaders[kMaxDataDescriptors];
    EventPieces pieces;
    pieces.parts[pieces.count++] = {&header, sizeof header};
    for (ULONG i = 0; i < UserDataCount; ++i) {
        dataHeaders[i] = WireDataHeader{};
        dataHeaders[i].size = UserData[i].Size;
        // The type is the low byte of Reserved, whichever name the caller's headers gave the field.
        dataHeaders[i].type = static_cast<uint8_t>(UserData[i].Reserved & 0xFFu);
        pieces.parts[pieces.count++] = {&dataHeaders[i], sizeof dataHeaders[i]};
        if (UserData[i].Size > 0) {
            pieces.parts[pieces.count++] = {reinterpret_cast<void*>(static_cast<uintptr_t>(UserData[i].Ptr)),
                                            UserData[i].Size};
        }
    }
    pieces.bytes = messageBytes;
    // One session takes the pieces straight into its ring; several take a copy each of the record gathered once.
    if (targetCount > 1) pieces.GatherRecord();
    ULONG result = ERROR_SUCCESS;
    for (size_t i = 0; i < targetCount; ++i) {
        ULONG written = WriteToRing(*targets[i], pieces);
        if (written != ERROR_SUCCESS) result = written;
    }
    return result;
}

}  // namespace pal::etw

ULONG WINAPI EventWriteTransfer(REGHANDLE RegHandle, PCEVENT_DESCRIPTOR EventDescriptor, LPCGUID ActivityId,
                                LPCGUID RelatedActivityId, ULONG UserDataCount, PEVENT_DATA_DESCRIPTOR UserData) {
    uint32_t code;
    if (PAL_CALL_GATE("EventWriteTransfer", &code, "%#llx, id %u, level %u, %p, %p, %u, %p",
                      static_cast<unsigned long long>(RegHandle), EventDescriptor ? EventDescriptor->Id : 0u,
                      EventDescriptor ? EventDescriptor->Level : 0u, static_cast<const void*>(ActivityId),
                      static_cast<const void*>(RelatedActivityId), UserDataCount, static_cast<void*>(UserData))) {
        return code;
    }
    return pal::etw::WriteEvent(RegHandle, EventDescriptor, UserDataCount, UserData);
}

#ifdef AGENT_TEST_CONTROLS
namespace pal {

void WaitForTraceNotifications() {
    Registry& registry = GetRegistry();
    std::vector<std::string> directories;
    {
        pal::MutexLock lock(registry.mutex);
        if (!registry.threadStarted) return;
        for (const auto& watched : registry.watchByDirectory) directories.push_back(watched.first);
    }
    uint64_t sequence;
    {
        pal::MutexLock lock(registry.syncMutex);
        sequence = ++registry.syncRequested;
    }
    // inotify keeps one ordered queue: once the thread sees a marker, it has handled every earlier change.
    bool markerPlaced = false;
    for (const std::string& directory : directories) {
        std::string marker = directory + "/" + kSyncMarkerPrefix + std::to_string(getpid()) + "." +
                             std::to_string(sequence);
        pal::Descriptor created(open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!created.Valid()) continue;
        created.Reset();
        unlink(marker.c_str());
        markerPlaced = true;
    }
    if (!markerPlaced) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pal::MutexLock lock(registry.syncMutex);
    while (registry.syncSeen < sequence) {
        if (lock.WaitUntil(registry.syncDone, deadline) == std::cv_status::timeout) break;
    }
}

}  // namespace pal
#endif
