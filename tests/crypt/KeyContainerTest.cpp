// CryptAcquireContextW on key containers in private user and machine key stores.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CryptTestSupport.h"

namespace crypt_test {
namespace {

// Checks how CryptAcquireContextW creates, opens and refuses key containers, which are files in a
// user or a machine store directory. Most tests go through Acquire, which turns one call into an
// error code, and alter the stores directly with POSIX calls in between. The stores are chosen
// through environment variables, which are shared by the whole process, so a test sets them before
// the opens they concern. Many tests open a container more than once, change something on its path
// and expect the next open to notice. The racing tests call the API themselves from threads or
// forked processes and count the outcomes.
class KeyContainers : public KeyStoreFixture {
protected:
    // The result: ERROR_SUCCESS, or the last error of the failed call. A context obtained is released.
    DWORD Acquire(LPCWSTR container, DWORD flags) {
        HCRYPTPROV provider = 0;
        // Cleared so that an error left behind by an earlier call cannot pass for the result of
        // this one.
        SetLastError(0);
        if (!CryptAcquireContextW(&provider, container, nullptr, PROV_RSA_FULL, flags)) return GetLastError();
        EXPECT_NE(provider, 0u);
        EXPECT_TRUE(CryptReleaseContext(provider, 0));
        return ERROR_SUCCESS;
    }

    // Follows symbolic links and accepts an entry of any type. Every failure of stat counts as
    // absence, including a directory that may not be searched.
    bool Exists(const std::string& path) {
        struct stat status;
        return stat(path.c_str(), &status) == 0;
    }
};

// Goes by the effective user rather than the real one, so the name follows a change of the
// effective user ID.
std::string UserName() { return getpwuid(geteuid())->pw_name; }

// Narrows each UTF-16 unit to one char, which is right for ASCII names only; a name with other
// characters needs its UTF-8 form spelled out.
std::string ContainerPath(const std::string& store, const std::u16string& name) {
    return store + "/" + std::string(name.begin(), name.end());
}

// Waits until each file has been left alone for longer than its file system's timestamp tick, after which the
// platform trusts its stamp: 3 seconds for whole-second timestamps, 100 milliseconds for finer ones. Some
// margin on top, as the platform compares against the time it read before it looked at the file.
void WaitUntilSettled(const std::vector<std::string>& paths) {
    constexpr int64_t kMarginNs = 50'000'000;
    for (const std::string& path : paths) {
        struct stat status;
        // A fatal assertion returns from this helper only; the calling test records the failure
        // and carries on.
        ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
        // Whole-second file systems leave both nanosecond parts at zero. A finer stamp that
        // happens to be zero in both merely costs a longer wait.
        bool coarse = status.st_mtim.tv_nsec == 0 && status.st_ctim.tv_nsec == 0;
        // With the margin this comes to 3.05 seconds for whole-second stamps and 0.15 seconds for
        // finer ones.
        int64_t settledNs = (coarse ? 3'000'000'000 : 100'000'000) + kMarginNs;
        auto nanoseconds = [](const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; };
        // The later of the two counts, because chmod moves the change time and leaves the
        // modification time alone.
        int64_t last = std::max(nanoseconds(status.st_mtim), nanoseconds(status.st_ctim));
        for (;;) {
            // File stamps are wall-clock times, so they have to be compared with the real-time
            // clock and not a monotonic one. A file last changed at 10.00 s with fine stamps is
            // settled once this clock passes 10.15 s.
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            if (nanoseconds(now) - last > settledNs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

TEST_F(KeyContainers, DefaultContainerMissingThenCreatedThenOpened) {
    const DWORD kBadKeyset = static_cast<DWORD>(NTE_BAD_KEYSET);
    const DWORD kExists = static_cast<DWORD>(NTE_EXISTS);
    // The steps build on each other: the second creates the container that the third opens and the
    // fourth finds in the way. Reordering them changes the expected results.
    struct Step {
        const char* name;
        DWORD flags;
        DWORD expected;
    } steps[] = {
        {"open missing", 0, kBadKeyset},
        {"create", CRYPT_NEWKEYSET, ERROR_SUCCESS},
        {"open created", 0, ERROR_SUCCESS},
        {"create again", CRYPT_NEWKEYSET, kExists},
        {"machine container still missing", CRYPT_MACHINE_KEYSET, kBadKeyset},
    };
    for (const Step& step : steps) EXPECT_EQ(Acquire(nullptr, step.flags), step.expected) << step.name;
    // The default container is named after the calling user.
    EXPECT_TRUE(Exists(userStore_ + "/" + UserName()));
}

TEST_F(KeyContainers, MachineContainerCreatedWithNewKeysetThenOpened) {
    const char16_t* name = u"KELMSIG";
    EXPECT_EQ(Acquire(name, CRYPT_MACHINE_KEYSET), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_EQ(Acquire(name, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET), ERROR_SUCCESS);
    EXPECT_TRUE(Exists(machineStore_ + "/KELMSIG"));
    // The machine flag picks the store, so the same name must leave no file in the user store.
    EXPECT_FALSE(Exists(userStore_ + "/KELMSIG"));
    EXPECT_EQ(Acquire(name, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_EQ(Acquire(name, CRYPT_MACHINE_KEYSET), ERROR_SUCCESS);
    EXPECT_EQ(Acquire(name, 0), static_cast<DWORD>(NTE_BAD_KEYSET)) << "the user store is another store";
}

TEST_F(KeyContainers, MissingConfiguredStoreIsFileNotFoundAndNeverCreated) {
    std::string missing = root_ / "no-such-store";
    setenv("PAL_USER_KEYSTORE", missing.c_str(), 1);
    // A missing store and a missing container are told apart: here the directory itself is absent,
    // whereas an existing store without the container gives NTE_BAD_KEYSET.
    EXPECT_EQ(Acquire(nullptr, 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Acquire(nullptr, CRYPT_NEWKEYSET), ERROR_FILE_NOT_FOUND);
    setenv("PAL_MACHINE_KEYSTORE", missing.c_str(), 1);
    EXPECT_EQ(Acquire(u"KELMSIG", CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Exists(missing));
}

TEST_F(KeyContainers, DefaultUserStoreIsCreatedPrivateOnFirstNewKeyset) {
    unsetenv("PAL_USER_KEYSTORE");
    std::string dataHome = root_ / "data";
    // With no store configured, the user store is the directory agent-keys under this one. Neither
    // exists yet, so the first creation has to make both.
    setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    EXPECT_EQ(Acquire(nullptr, 0), ERROR_FILE_NOT_FOUND) << "opening never creates the store";
    EXPECT_FALSE(Exists(dataHome));
    EXPECT_EQ(Acquire(nullptr, CRYPT_NEWKEYSET), ERROR_SUCCESS);
    struct stat status;
    ASSERT_EQ(stat((dataHome + "/agent-keys").c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: the owner has full access,
    // group and others have none.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(Exists(dataHome + "/agent-keys/" + UserName()));
    EXPECT_EQ(Acquire(nullptr, 0), ERROR_SUCCESS);
    // The environment outlasts the test, so the variable is removed before other tests in this
    // process run.
    unsetenv("XDG_DATA_HOME");
}

TEST_F(KeyContainers, StoreSettingIsReadAtEveryCall) {
    EXPECT_EQ(Acquire(u"switch", CRYPT_NEWKEYSET), ERROR_SUCCESS);
    std::string other = root_ / "other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    setenv("PAL_USER_KEYSTORE", other.c_str(), 1);
    // The container exists in the first store alone. A store path kept from the first call would
    // wrongly find it here.
    EXPECT_EQ(Acquire(u"switch", 0), static_cast<DWORD>(NTE_BAD_KEYSET));
    setenv("PAL_USER_KEYSTORE", userStore_.c_str(), 1);
    EXPECT_EQ(Acquire(u"switch", 0), ERROR_SUCCESS);
}

// Opens that found a container remember it; a change to the container or its store after it has been quiet for
// a while must still show at the next open.
TEST_F(KeyContainers, AnOpenedContainerThatChangesIsSeenAtTheNextOpen) {
    std::string replacement = root_ / "replacement";
    std::string otherStore = root_ / "other-store";
    ASSERT_EQ(mkdir(otherStore.c_str(), 0700), 0);
    struct Case {
        const char16_t* name;
        const char* change;
        // Gets the container's full path and changes the file behind the platform's back. An
        // assertion that fails in it ends just the lambda, not the test.
        std::function<void(const std::string& path)> apply;
        DWORD expected;
    } cases[] = {
        {u"unchanged", "nothing", [](const std::string&) {}, ERROR_SUCCESS},
        {u"removed", "removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {u"directory", "replaced by a directory",
         [](const std::string& path) {
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         },
         static_cast<DWORD>(NTE_BAD_KEYSET)},
        {u"renamed-over", "another file renamed over it",
         [&](const std::string& path) {
             // Opening for writing creates an empty file, which is enough: an empty regular file
             // is accepted as a container.
             FILE* file = fopen(replacement.c_str(), "w");
             ASSERT_NE(file, nullptr);
             fclose(file);
             // The rename puts a different file at the path in one step, without a moment when the
             // name is missing. The path still leads to a regular file, so the open is expected to
             // succeed.
             ASSERT_EQ(rename(replacement.c_str(), path.c_str()), 0);
         },
         ERROR_SUCCESS},
        // Root reads it all the same.
        {u"unreadable", "made unreadable", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0), 0); },
         geteuid() == 0 ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_ACCESS_DENIED)},
    };
    std::vector<std::string> paths;
    // All containers are made before the wait, so one settling period serves the whole table
    // instead of one for each case.
    for (const Case& c : cases) {
        ASSERT_EQ(Acquire(c.name, CRYPT_NEWKEYSET), ERROR_SUCCESS) << c.change;
        paths.push_back(ContainerPath(userStore_, c.name));
    }
    // Left alone for longer than their file system's timestamp tick, so that the opens below remember them.
    WaitUntilSettled(paths);
    for (const Case& c : cases) {
        ASSERT_EQ(Acquire(c.name, 0), ERROR_SUCCESS) << c.change;
        // The second open can be answered from what the first one remembered, which is the state
        // the change below has to overcome.
        ASSERT_EQ(Acquire(c.name, 0), ERROR_SUCCESS) << c.change << ", opened again";
        c.apply(ContainerPath(userStore_, c.name));
        EXPECT_EQ(Acquire(c.name, 0), c.expected) << c.change;
    }

    // The store itself taken away, then another store named by the setting.
    EXPECT_EQ(Acquire(u"unchanged", 0), ERROR_SUCCESS);
    // Moving the directory does not touch the container file or its stamps, so a look at the
    // file's own stamp alone would miss this change.
    ASSERT_EQ(rename(userStore_.c_str(), (root_ / "moved-store").c_str()), 0);
    EXPECT_EQ(Acquire(u"unchanged", 0), ERROR_FILE_NOT_FOUND) << "store gone";
    // The setting now names an existing, empty store, so the result turns from a missing store
    // into a missing container.
    setenv("PAL_USER_KEYSTORE", otherStore.c_str(), 1);
    EXPECT_EQ(Acquire(u"unchanged", 0), static_cast<DWORD>(NTE_BAD_KEYSET)) << "another store";
}

// The opens below follow each other without a pause: what an open remembered must not hide a change made right
// after it, to the container or to any directory on the way to it.
TEST_F(KeyContainers, AChangeRightAfterAnOpenIsSeenAtTheNextOpen) {
    const DWORD kBadKeyset = static_cast<DWORD>(NTE_BAD_KEYSET);
    // Root opens it all the same.
    const DWORD kDenied = geteuid() == 0 ? ERROR_SUCCESS : static_cast<DWORD>(ERROR_ACCESS_DENIED);
    struct Case {
        const char* change;
        // The three paths let a case change the container, its store or the directory above the
        // store.
        std::function<void(const std::string& above, const std::string& store, const std::string& container)> apply;
        DWORD expected;
    } cases[] = {
        {"nothing", [](const std::string&, const std::string&, const std::string&) {}, ERROR_SUCCESS},
        {"another container made beside it",
         [](const std::string&, const std::string& store, const std::string&) {
             // This changes the store directory but not the container, which must still open.
             FILE* file = fopen((store + "/beside").c_str(), "w");
             ASSERT_NE(file, nullptr);
             fclose(file);
         },
         ERROR_SUCCESS},
        {"removed",
         [](const std::string&, const std::string&, const std::string& container) {
             ASSERT_EQ(unlink(container.c_str()), 0);
         },
         kBadKeyset},
        {"replaced by a directory",
         [](const std::string&, const std::string&, const std::string& container) {
             ASSERT_EQ(unlink(container.c_str()), 0);
             ASSERT_EQ(mkdir(container.c_str(), 0700), 0);
         },
         kBadKeyset},
        {"made unreadable",
         [](const std::string&, const std::string&, const std::string& container) {
             ASSERT_EQ(chmod(container.c_str(), 0), 0);
         },
         kDenied},
        {"its store made unsearchable",
         [](const std::string&, const std::string& store, const std::string&) {
             // Mode 0600 takes away the search permission, so names inside the store can no longer
             // be resolved, even by its owner unless that is root.
             ASSERT_EQ(chmod(store.c_str(), 0600), 0);
         },
         kDenied},
        {"its store renamed away",
         [](const std::string&, const std::string& store, const std::string&) {
             ASSERT_EQ(rename(store.c_str(), (store + "-moved").c_str()), 0);
         },
         ERROR_FILE_NOT_FOUND},
        {"the directory above its store replaced by another with an empty store",
         [](const std::string& above, const std::string& store, const std::string&) {
             // The path ends up spelled as before but leads through new directories. The store
             // exists and is empty, so a missing container is expected and not a missing store.
             ASSERT_EQ(rename(above.c_str(), (above + "-old").c_str()), 0);
             ASSERT_EQ(mkdir(above.c_str(), 0700), 0);
             ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
         },
         kBadKeyset},
    };
    int number = 0;
    for (const Case& c : cases) {
        // Each case works in its own tree, case-0 to case-7, so that a store moved or closed by
        // one cannot disturb the next.
        std::string above = root_ / ("case-" + std::to_string(number++));
        std::string store = above + "/store";
        std::string container = store + "/changed";
        ASSERT_EQ(mkdir(above.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
        setenv("PAL_USER_KEYSTORE", store.c_str(), 1);
        ASSERT_EQ(Acquire(u"changed", CRYPT_NEWKEYSET), ERROR_SUCCESS) << c.change;
        ASSERT_EQ(Acquire(u"changed", 0), ERROR_SUCCESS) << c.change;
        ASSERT_EQ(Acquire(u"changed", 0), ERROR_SUCCESS) << c.change << ", opened again";
        c.apply(above, store, container);
        EXPECT_EQ(Acquire(u"changed", 0), c.expected) << c.change;
        // Asked twice, since the first open after the change may itself be remembered and must not
        // bring back the earlier answer.
        EXPECT_EQ(Acquire(u"changed", 0), c.expected) << c.change << ", opened again";
        // Gives back the search permission that one case removed, so that the tree can be entered
        // again. The result is ignored because the store is gone from this path in the case that
        // renamed it.
        chmod(store.c_str(), 0700);
    }
}

// This thread alone as another user and group, the way a raw system call changes them: the kernel keeps
// credentials per thread. Root's are back at the end of the scope.
class ThreadIdentity {
public:
    // The order matters: once the effective user is no longer root, the thread has lost the
    // privilege to take an arbitrary group. The saved user ID stays 0, which is what lets the
    // destructor return to root.
    ThreadIdentity(uid_t user, gid_t group) {
        // The group is saved too, so that the thread may take it back after giving it up.
        taken_ = syscall(SYS_setresgid, -1, group, group) == 0 && syscall(SYS_setresuid, -1, user, -1) == 0;
    }
    // The reverse order of the constructor: the user comes back first through the saved ID, and
    // with it the privilege to set the group. It restores 0 and not the earlier values, so the
    // object is meant for a thread that started as root.
    ~ThreadIdentity() {
        EXPECT_EQ(syscall(SYS_setresuid, -1, 0, -1), 0);
        EXPECT_EQ(syscall(SYS_setresgid, -1, 0, 0), 0);
    }
    ThreadIdentity(const ThreadIdentity&) = delete;
    ThreadIdentity& operator=(const ThreadIdentity&) = delete;

    bool Taken() const { return taken_; }
    // Changes the effective group alone. Without privilege a thread may choose among its real,
    // effective and saved groups, so both root's real group and the one saved by the constructor
    // stay within reach.
    bool SetGroup(gid_t group) { return syscall(SYS_setresgid, -1, group, -1) == 0; }

private:
    bool taken_ = false;
};

// Where only a directory's group may pass it, a change of the effective group alone, right after opens that
// succeeded, shows at the next open: of the container opened last and of one opened before it.
TEST_F(KeyContainers, AChangeOfTheEffectiveGroupIsSeenWhereTheGroupDecides) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user and group";
    constexpr uid_t kUser = 4242;
    constexpr gid_t kGroup = 4243;
    // Group 0 is the real group of a thread started as root, so it can be switched to after root
    // has been given up.
    constexpr gid_t kOtherGroup = 0;
    // Root owns the gate, and others get no access with mode 0750, so user 4242 passes it through
    // group 4243 alone.
    std::string gate = root_.MakeDirectory("gate", 0750);
    std::string store = gate + "/store";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    // The scratch directory has to let other users through as well, or the gate would never be the
    // deciding directory.
    ASSERT_EQ(chmod(root_.Path().c_str(), 0755), 0);
    // The store belongs to the test user with mode 0700, so creating containers works as soon as
    // the gate has been passed.
    if (chown(gate.c_str(), 0, kGroup) != 0 || chown(store.c_str(), kUser, kGroup) != 0) {
        GTEST_SKIP() << "cannot give directories to another user and group: " << strerror(errno);
    }
    setenv("PAL_USER_KEYSTORE", store.c_str(), 1);
    // Declared after the directories are set up, which needs root. It goes out of scope at the end
    // of the test body, before the fixture is torn down.
    ThreadIdentity identity(kUser, kGroup);
    ASSERT_TRUE(identity.Taken()) << strerror(errno);
    // AT_EACCESS makes the check use the effective IDs; by default it would use the real ones,
    // which are still root's. It catches a directory further up that shuts other users out.
    if (faccessat(AT_FDCWD, store.c_str(), X_OK, AT_EACCESS) != 0) {
        GTEST_SKIP() << "the scratch directory cannot be reached by other users: " << strerror(errno);
    }
    const char16_t* containers[] = {u"grouped", u"beside"};
    for (const char16_t* name : containers) ASSERT_EQ(Acquire(name, CRYPT_NEWKEYSET), ERROR_SUCCESS);
    // In turn, so that each is opened both as the one opened last and after the other.
    for (int round = 0; round < 3; ++round) {
        for (const char16_t* name : containers) ASSERT_EQ(Acquire(name, 0), ERROR_SUCCESS) << "round " << round;
    }
    ASSERT_TRUE(identity.SetGroup(kOtherGroup)) << strerror(errno);
    // No file, directory or stamp has changed, just the thread's group, so the refusal has to come
    // from looking at the credentials anew. The order begins with the container opened last, then
    // turns to the other.
    for (const char16_t* name : {u"beside", u"grouped", u"beside"}) {
        EXPECT_EQ(Acquire(name, 0), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "another group";
    }
    // The refusals must not be remembered either: with the group back, the same opens succeed.
    ASSERT_TRUE(identity.SetGroup(kGroup)) << strerror(errno);
    for (const char16_t* name : {u"beside", u"grouped", u"beside"}) {
        EXPECT_EQ(Acquire(name, 0), ERROR_SUCCESS) << "the directory's group again";
    }
}

// Threads that open one container while it is removed: once the removal is done, no thread's open finds it.
TEST_F(KeyContainers, ARemovalIsSeenByEveryThreadsNextOpen) {
    const DWORD kBadKeyset = static_cast<DWORD>(NTE_BAD_KEYSET);
    ASSERT_EQ(Acquire(u"shared", CRYPT_NEWKEYSET), ERROR_SUCCESS);
    constexpr int kThreads = 8;
    std::atomic<bool> removed{false};
    std::atomic<int> openedBefore{0};
    std::atomic<int> foundAfter{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (;;) {
                // Read before the open on purpose. If it is true, the removal was finished before
                // this open began, so finding the container is an error. Read after the open, it
                // would also blame opens that had started before the removal.
                bool after = removed.load();
                HCRYPTPROV provider = 0;
                bool opened = CryptAcquireContextW(&provider, u"shared", nullptr, PROV_RSA_FULL, 0);
                if (opened) CryptReleaseContext(provider, 0);
                if (after) {
                    // Each thread makes one open after seeing the flag and then leaves. Any
                    // failure other than a missing container is counted as well.
                    if (opened || GetLastError() != kBadKeyset) ++foundAfter;
                    return;
                }
                // A failed open is not counted here, because the file may already be gone while
                // the flag is not yet set.
                if (opened) ++openedBefore;
            }
        });
    }
    while (openedBefore.load() < 100 * kThreads) std::this_thread::yield();
    // At this point the threads have made at least 800 successful opens between them, so the
    // removal falls among opens that are well under way.
    ASSERT_EQ(unlink((userStore_ + "/shared").c_str()), 0);
    // Set after unlink has returned. The other way round, a thread could see the flag while the
    // container still exists and count a correct open as a failure.
    removed = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(foundAfter.load(), 0);
}

// A forked child shares what its parent remembered but looks for changes on its own: the child's opens must not
// take away the parent's notice of a change.
TEST_F(KeyContainers, AForkedChildsOpensLeaveTheParentsNoticeOfAChange) {
    const DWORD kBadKeyset = static_cast<DWORD>(NTE_BAD_KEYSET);
    ASSERT_EQ(Acquire(u"forked", CRYPT_NEWKEYSET), ERROR_SUCCESS);
    ASSERT_EQ(Acquire(u"forked", 0), ERROR_SUCCESS);
    ASSERT_EQ(Acquire(u"forked", 0), ERROR_SUCCESS);
    std::string path = userStore_ + "/forked";
    // Forked after several opens, so the child starts with a copy of whatever the parent's process
    // has remembered.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, which skips the exit handlers and buffered output
        // inherited from the parent. Status 2 means that the removal failed, 1 that the open gave
        // a wrong result and 0 that it was refused as expected.
        if (unlink(path.c_str()) != 0) _exit(2);
        HCRYPTPROV provider = 0;
        bool opened = CryptAcquireContextW(&provider, u"forked", nullptr, PROV_RSA_FULL, 0);
        _exit(!opened && GetLastError() == kBadKeyset ? 0 : 1);
    }
    int status = 0;
    // Waiting places the child's removal and its own open before the parent's next open, which is
    // the order this test is about.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child sees its own removal";
    EXPECT_EQ(Acquire(u"forked", 0), kBadKeyset) << "the parent sees it too";
}

// A store reached through a symbolic link, whose opens are remembered by the container's stamp: the link turned
// to another store shows at the next open.
TEST_F(KeyContainers, AStoreBehindASymbolicLinkFollowsTheLink) {
    const DWORD kBadKeyset = static_cast<DWORD>(NTE_BAD_KEYSET);
    std::string other = root_ / "other";
    std::string link = root_ / "link";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(Acquire(u"linked", CRYPT_NEWKEYSET), ERROR_SUCCESS);
    ASSERT_EQ(symlink(userStore_.c_str(), link.c_str()), 0);
    // Left alone for longer than its file system's timestamp tick, so that the opens below trust the stamp.
    WaitUntilSettled({ContainerPath(userStore_, u"linked")});
    // The container was made through the real path; from here on the store is reached through the
    // link alone.
    setenv("PAL_USER_KEYSTORE", link.c_str(), 1);
    ASSERT_EQ(Acquire(u"linked", 0), ERROR_SUCCESS);
    ASSERT_EQ(Acquire(u"linked", 0), ERROR_SUCCESS);
    // Only the link is replaced. The container keeps its file and its stamp, so a check of the
    // remembered file alone would still report it as present.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    EXPECT_EQ(Acquire(u"linked", 0), kBadKeyset) << "turned to a store without it";
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(userStore_.c_str(), link.c_str()), 0);
    EXPECT_EQ(Acquire(u"linked", 0), ERROR_SUCCESS) << "turned back";
    // Removed by its real path, while the setting still names the link.
    ASSERT_EQ(unlink((userStore_ + "/linked").c_str()), 0);
    EXPECT_EQ(Acquire(u"linked", 0), kBadKeyset) << "removed behind the link";
}

// Only a regular file is a container, and looking does not wait: a FIFO without a writer held the open forever.
TEST_F(KeyContainers, EntriesThatAreNotRegularFilesAreNoContainersAndNeverWait) {
    struct Case {
        const char16_t* name;
        // Returns 0 on success, like the system calls it wraps. The device case is a symbolic link
        // to /dev/null, so what counts is the type of the link's target.
        std::function<int(const std::string& path)> make;
    } cases[] = {
        {u"fifo", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }},
        {u"directory", [](const std::string& path) { return mkdir(path.c_str(), 0700); }},
        {u"device", [](const std::string& path) { return symlink("/dev/null", path.c_str()); }},
    };
    for (const Case& c : cases) {
        std::string name(c.name, c.name + std::char_traits<char16_t>::length(c.name));
        SCOPED_TRACE(name);
        // Both stores are tried, as the user and the machine store are selected by different
        // flags.
        for (const auto& [store, flags] : {std::pair{userStore_, DWORD{0}}, {machineStore_, DWORD{CRYPT_MACHINE_KEYSET}}}) {
            // The store may be there already, so EEXIST is as good as having made it.
            ASSERT_EQ(mkdir(store.c_str(), 0700) == 0 || errno == EEXIST, true);
            ASSERT_EQ(c.make(store + "/" + name), 0);
            EXPECT_EQ(Acquire(c.name, flags), static_cast<DWORD>(NTE_BAD_KEYSET));
        }
    }
}

TEST_F(KeyContainers, NamesThatCouldLeaveTheStoreAreRefused) {
    // The last name holds a high surrogate without its partner, which has no valid UTF-8 form and
    // so could not become a file name.
    const char16_t* names[] = {u"", u".", u"..", u"../escape", u"a/b", u"/tmp/abs", u"bad\xD800surrogate"};
    for (const char16_t* name : names) {
        // Creating must be refused just like opening, and with the error for a bad name rather
        // than the one for a missing container.
        for (DWORD flags : {DWORD{0}, CRYPT_NEWKEYSET}) {
            EXPECT_EQ(Acquire(name, flags), static_cast<DWORD>(NTE_BAD_KEYSET_PARAM))
                << std::u16string(name).size() << " units, flags " << flags;
        }
    }
    EXPECT_FALSE(Exists(root_ / "escape"));
    EXPECT_EQ(Acquire(u"caf\u00e9 \U0001F511", CRYPT_NEWKEYSET), ERROR_SUCCESS) << "other names are fine";
    // The accented letter takes two bytes in UTF-8. The last character is two UTF-16 units, a
    // surrogate pair, and must become one sequence of four bytes, not two of three.
    EXPECT_TRUE(Exists(userStore_ + "/caf\xC3\xA9 \xF0\x9F\x94\x91")) << "stored under its UTF-8 name";
}

TEST_F(KeyContainers, RefusesOtherProvidersTypesAndFlags) {
    HCRYPTPROV provider = 0;
    // Most rows differ from an acceptable call in one respect, so that the error can be traced to
    // it. Type 0 and type 24 are kept apart: the first is no valid type number, the second is one
    // that has no provider here.
    struct Case {
        const char* name;
        LPCWSTR container;
        LPCWSTR providerName;
        DWORD type;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {"named provider", nullptr, u"Some Provider", PROV_RSA_FULL, 0, static_cast<DWORD>(NTE_KEYSET_NOT_DEF)},
        {"type out of range", nullptr, nullptr, 0, 0, static_cast<DWORD>(NTE_BAD_PROV_TYPE)},
        {"other type", nullptr, nullptr, 24, 0, static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF)},
        {"delete keyset", nullptr, nullptr, PROV_RSA_FULL, 0x10, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"part of verify context", nullptr, nullptr, PROV_RSA_FULL, 0x10000000, static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"verify context creating", nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET,
         static_cast<DWORD>(NTE_BAD_FLAGS)},
        {"verify context naming", u"x", nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT,
         static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(CryptAcquireContextW(&provider, c.container, c.providerName, c.type, c.flags)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    // The other arguments are acceptable here, so the error must come from the missing place for
    // the handle.
    EXPECT_FALSE(CryptAcquireContextW(nullptr, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KeyContainers, VerifyContextNeedsNoStore) {
    // The configured store does not exist, which would make an ordinary open fail with
    // ERROR_FILE_NOT_FOUND. A verify context must not look at it.
    setenv("PAL_USER_KEYSTORE", (root_ / "absent").c_str(), 1);
    EXPECT_EQ(Acquire(nullptr, CRYPT_VERIFYCONTEXT), ERROR_SUCCESS);
}

TEST_F(KeyContainers, ReleaseContextRefusesStaleHandlesAndReleasesDespiteFlags) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_FALSE(CryptReleaseContext(provider, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_FLAGS));
    EXPECT_FALSE(CryptReleaseContext(provider, 0)) << "released by the call that failed on its flags";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
    // Zero is treated like a handle that has been released, with the same error.
    EXPECT_FALSE(CryptReleaseContext(0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_UID));
}

TEST_F(KeyContainers, RacingCreatorsOfOneContainerExactlyOneSucceeds) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 20; ++round) {
        // Containers stay in the store after a round, so each one needs a fresh name: race-a in
        // the first round to race-t in the twentieth.
        std::u16string name = u"race-" + std::u16string(1, static_cast<char16_t>(u'a' + round));
        // Holds the threads back until all of them have been started, so that their creations
        // overlap as far as possible.
        std::atomic<bool> go{false};
        std::atomic<int> created{0};
        std::atomic<int> existed{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                HCRYPTPROV provider = 0;
                if (CryptAcquireContextW(&provider, name.c_str(), nullptr, PROV_RSA_FULL,
                                         CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET)) {
                    ++created;
                    CryptReleaseContext(provider, 0);
                } else if (GetLastError() == static_cast<DWORD>(NTE_EXISTS)) {
                    ++existed;
                }
            });
        }
        go = true;
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(created.load(), 1) << "round " << round;
        // A thread that fails with some other error is counted in neither total, so it shows up
        // here as fewer than 15.
        EXPECT_EQ(existed.load(), kThreads - 1) << "round " << round;
    }
}

TEST_F(KeyContainers, RacingProcessesCreateOneContainerOnce) {
    constexpr int kProcesses = 8;
    // Nothing is written to this pipe. It serves as a starting gate, since a read returns end of
    // file once the last copy of the write end is closed.
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char start;
            // The child inherits the write end too. If it kept its copy open, end of file would
            // never arrive and the children would wait forever.
            close(pipes[1]);
            // Every child waits on the pipe, so they all start creating at once when it closes.
            (void)!read(pipes[0], &start, 1);
            HCRYPTPROV provider = 0;
            bool won = CryptAcquireContextW(&provider, u"shared", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET);
            // The exit status carries the outcome to the parent: 0 for the creator, 1 for finding
            // the container there, 2 for any other error.
            _exit(won ? 0 : GetLastError() == static_cast<DWORD>(NTE_EXISTS) ? 1 : 2);
        }
        children.push_back(child);
    }
    close(pipes[0]);
    // This opens the gate, and must come after the last fork; closed earlier, it would let the
    // first children run ahead of the others.
    close(pipes[1]);
    int winners = 0;
    int losers = 0;
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The comparisons add 1 or 0. A child that ended with status 2 raises neither count, so
        // the sums below would fall short of 8.
        winners += WEXITSTATUS(status) == 0;
        losers += WEXITSTATUS(status) == 1;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(losers, kProcesses - 1);
}

}  // namespace
}  // namespace crypt_test
