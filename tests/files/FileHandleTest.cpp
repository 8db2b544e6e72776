// File handles of the platform layer: open, size, read and close on real files, FIFOs and child processes.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScratchDirectory.h"
#include "pal/windows.h"
#include "pal_testing.h"

// Drives the platform layer's Win32-style file calls against real files, a FIFO and child
// processes, and checks the results, byte counts, contents and last-error codes. Test files are
// made with POSIX calls, so the layer under test has no part in preparing its own input; MakeFile
// returns the UTF-16 path that OpenLikeTheModule then turns into a handle. FileHandleTest owns the
// scratch directory and resets the injected faults and the journal after a test. FifoTest adds a
// pipe fed in parts, and LargeReadTest a file of about 40 MiB that is read once with read(2) and
// once with ReadFile, so the two outcomes can be compared.
extern char** environ;

namespace {

// Copies each char into one UTF-16 unit without decoding, so the result is right for ASCII alone.
// A name with other characters has to reach MakeFile separately as wideName.
std::u16string WidenAscii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so on. As 131 is odd, the values repeat after
// 256 bytes and not sooner, so data shifted by a smaller distance does not compare equal.
std::vector<unsigned char> Pattern(size_t size) {
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + 7) & 0xFF);
    return bytes;
}

// Loops because write(2) may take fewer bytes than offered, above all on a pipe. The ASSERT leaves
// just this function, which is why it returns void; the caller carries on after a failed write.
void WriteAll(int descriptor, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(descriptor, data, size);
        ASSERT_GT(written, 0);
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// The module's own way of opening an index file.
HANDLE OpenLikeTheModule(const std::u16string& path, DWORD shareMode = 0) {
    // The default share mode 0 asks for exclusive use: while such a handle is open, a second open
    // of the same path is expected to fail with ERROR_SHARING_VIOLATION.
    return CreateFileW(path.c_str(), GENERIC_READ, shareMode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class FileHandleTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test builds paths from an empty
    // directory name.
    void SetUp() override { ASSERT_FALSE(scratch_.Path().empty()); }
    // Faults and journal are reached through free functions and so outlive the fixture. Resetting
    // them here also covers a test that an ASSERT ended early, which would otherwise pass its
    // fault on to the next test.
    void TearDown() override {
        pal::testing::ClearFaults();
        pal::testing::JournalEnd();
    }

    std::string PathOf(const std::string& name) const { return scratch_ / name; }

    // Creates the file `name` (UTF-8) with `bytes` and returns its path as UTF-16 of the ASCII directory part
    // followed by `wideName`.
    std::u16string MakeFile(const std::string& name, const std::vector<unsigned char>& bytes,
                            const std::u16string& wideName = u"") {
        // O_TRUNC lets a test make the same name again and start from an empty file, as the loop
        // over the sparse sizes does.
        int descriptor = open(PathOf(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_GE(descriptor, 0);
        if (descriptor >= 0) {
            WriteAll(descriptor, bytes.data(), bytes.size());
            close(descriptor);
        }
        return WidenAscii(directory_ + "/") + (wideName.empty() ? WidenAscii(name) : wideName);
    }

    // Must stay declared before directory_, whose initializer calls scratch_.Path(): members are
    // initialized in the order of their declaration.
    ScratchDirectory scratch_{"files"};
    const std::string directory_ = scratch_.Path();
};

TEST_F(FileHandleTest, OpensSizesReadsToEndOfFileAndCloses) {
    const std::vector<unsigned char> content = Pattern(70000);
    std::u16string path = MakeFile("index.bin", content);

    HANDLE file = OpenLikeTheModule(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_NE(file, nullptr);

    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 70000);

    // The 100 extra bytes make the request larger than the file, and the filler 0xEE shows whether
    // anything lands behind the 70000 bytes read.
    std::vector<unsigned char> buffer(content.size() + 100, 0xEE);
    DWORD read = 12345;
    ASSERT_TRUE(ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr));
    EXPECT_EQ(read, content.size()) << "a read past the end stops at the end";
    EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.begin()));
    EXPECT_EQ(buffer[content.size()], 0xEE) << "nothing written past the bytes read";

    // Set to a value that no correct result has, so a ReadFile that succeeds at the end without
    // storing a count is noticed. Success with a count of 0 is how the end of the file is told
    // from an error.
    read = 12345;
    EXPECT_TRUE(ReadFile(file, buffer.data(), 10, &read, nullptr)) << "at the end of the file a read succeeds";
    EXPECT_EQ(read, 0u);

    EXPECT_TRUE(CloseHandle(file));
    // Cleared first, so that the code checked below must come from this CloseHandle and not from
    // an earlier call. The other failure checks do the same.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(file)) << "a closed handle stays invalid";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileHandleTest, EmptyFileHasSizeZeroAndReadsNothing) {
    HANDLE file = OpenLikeTheModule(MakeFile("empty", {}));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    // Starts at -1 because 0 is the expected answer; a call that stored nothing would otherwise
    // pass.
    size.QuadPart = -1;
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 0);
    unsigned char byte = 0;
    DWORD read = 1;
    EXPECT_TRUE(ReadFile(file, &byte, 1, &read, nullptr));
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileHandleTest, OpenFailuresGiveTheWin32Code) {
    MakeFile("present", Pattern(10));
    // An existing directory for the "directory" case below: open(2) with O_RDONLY accepts a
    // directory, so the refusal has to be made by the layer itself.
    ASSERT_EQ(mkdir(PathOf("folder").c_str(), 0700), 0);
    const std::u16string base = WidenAscii(directory_ + "/");

    // One CreateFileW call with the last error it must leave; `what` names the case in a failure
    // message.
    struct Case {
        const char* what;
        std::u16string path;
        DWORD access, disposition, flags;
        DWORD expected;
    };
    // The surrogate cases cover the ways a unit can lack its partner: a high one at the end or
    // before a letter, a low one alone, and a pair in the wrong order. In u"a\xD83Dz" the escape
    // ends before z, which is no hex digit, so the units are a, D83D, z. The last three cases name
    // an existing, readable file, so their failure can come from the access, disposition or flags
    // alone.
    const Case cases[] = {
        {"missing file", base + u"absent", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_FILE_NOT_FOUND},
        {"file as a folder", base + u"present/below", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
         ERROR_PATH_NOT_FOUND},
        {"directory", base + u"folder", GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, ERROR_ACCESS_DENIED},
        {"lone high surrogate at the end", base + u"name\xD83D", GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
        {"high surrogate before a letter", base + u"a\xD83Dz", GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
        {"lone low surrogate", base + u"\xDE00", GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
        {"swapped pair", base + u"\xDE00\xD83D", GENERIC_READ, OPEN_EXISTING, 0, ERROR_INVALID_NAME},
        {"write access", base + u"present", 0x40000000u, OPEN_EXISTING, 0, ERROR_NOT_SUPPORTED},
        {"create disposition", base + u"present", GENERIC_READ, 2u, 0, ERROR_NOT_SUPPORTED},
        {"overlapped flag", base + u"present", GENERIC_READ, OPEN_EXISTING, 0x40000000u, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        HANDLE file = CreateFileW(c.path.c_str(), c.access, 0, nullptr, c.disposition, c.flags, nullptr);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE) << c.what;
        EXPECT_EQ(GetLastError(), c.expected) << c.what;
        // Should a case open after all, its handle is closed, since a share mode of 0 left in
        // force could change what later cases on "present" report.
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }

    SetLastError(0);
    // A null path is a bad argument and gets ERROR_INVALID_PARAMETER, unlike a malformed name,
    // which gets ERROR_INVALID_NAME.
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(FileHandleTest, UnreadableFileIsAccessDenied) {
    // Permission bits do not stop root from reading, so the open below would succeed and the test
    // would fail for no fault of the layer.
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    std::u16string path = MakeFile("secret", Pattern(10));
    ASSERT_EQ(chmod(PathOf("secret").c_str(), 0), 0);
    SetLastError(0);
    EXPECT_EQ(OpenLikeTheModule(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FileHandleTest, NonAsciiNameRoundTrips) {
    // The same name twice: as UTF-8 for the file system and as UTF-16 (with a surrogate pair) for the open.
    const std::vector<unsigned char> content = Pattern(300);
    // The emoji U+1F600 is the pair D83D DE00 in UTF-16 but one four-byte sequence in UTF-8. A
    // conversion that encoded the two halves separately would look for a different name and not
    // find the file.
    std::u16string path = MakeFile(u8"Gr\u00f6\u00dfe-\u65e5\u672c-\U0001F600.idx", content,
                                   u"Gr\u00f6\u00dfe-\u65e5\u672c-\U0001F600.idx");
    HANDLE file = OpenLikeTheModule(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<unsigned char> buffer(content.size());
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr));
    EXPECT_EQ(buffer, content);
    EXPECT_TRUE(CloseHandle(file));

    SetLastError(0);
    // U+1F601 is D83D DE01, so it differs from the existing name in the low surrogate alone. A
    // conversion that lost or altered that half could wrongly find the file.
    EXPECT_EQ(OpenLikeTheModule(WidenAscii(directory_ + "/") + u"Gr\u00f6\u00dfe-\u65e5\u672c-\U0001F601.idx"),
              INVALID_HANDLE_VALUE)
        << "a neighbouring code point names another file";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileHandleTest, ShareModesExcludeOtherOpensUntilClosed) {
    std::u16string path = MakeFile("shared", Pattern(10));
    // Share modes of two opens that overlap in time. The second succeeds when both sides allow
    // what the other does; as both read, that takes FILE_SHARE_READ on both.
    struct Case {
        const char* what;
        DWORD first, second;
        bool secondOpens;
    };
    const Case cases[] = {
        {"no sharing, then no sharing", 0, 0, false},
        {"no sharing, then shared reading", 0, FILE_SHARE_READ, false},
        {"shared reading, then no sharing", FILE_SHARE_READ, 0, false},
        {"shared reading twice", FILE_SHARE_READ, FILE_SHARE_READ, true},
        {"write and delete sharing only, then shared reading", FILE_SHARE_WRITE | FILE_SHARE_DELETE,
         FILE_SHARE_READ, false},
    };
    // For each pair the second open is tried while the first handle is held and again after the
    // close. The repeat shows that the refusal came from the first handle and that closing it ends
    // the exclusion.
    for (const Case& c : cases) {
        HANDLE first = OpenLikeTheModule(path, c.first);
        ASSERT_NE(first, INVALID_HANDLE_VALUE) << c.what;
        SetLastError(0);
        HANDLE second = OpenLikeTheModule(path, c.second);
        if (c.secondOpens) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE) << c.what;
            if (second != INVALID_HANDLE_VALUE) {
                // Has to be closed before the last open of the round, and before the next case,
                // which may ask for the same path without sharing.
                EXPECT_TRUE(CloseHandle(second));
            }
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.what;
        }
        // The close comes before the reopening below; the handles of a round are gone when the
        // next case starts, so the cases do not affect one another.
        EXPECT_TRUE(CloseHandle(first));

        HANDLE again = OpenLikeTheModule(path, c.second);
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << c.what << ": the close released the file";
        if (again != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(again));
        }
    }
}

TEST_F(FileHandleTest, ExclusiveOpenExcludesAnotherProcess) {
    std::u16string path = MakeFile("locked", Pattern(10));
    HANDLE file = OpenLikeTheModule(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    // Opens the path in a forked child and returns its exit status: 0 when the open worked,
    // otherwise the low seven bits of the last error, or -1 when the child did not exit normally.
    auto openInChild = [&path]() {
        pid_t child = fork();
        if (child == 0) {
            HANDLE opened = OpenLikeTheModule(path);
            // An exit status carries 8 bits, so the code is cut to 7; ERROR_SHARING_VIOLATION is
            // 32 and passes unchanged. _exit skips the exit handlers and stdio buffers copied from
            // the parent, so the child does not run the test program's cleanup or print its output
            // twice.
            _exit(opened == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError() & 0x7F) : 0);
        }
        int status = -1;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(openInChild(), static_cast<int>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(CloseHandle(file));
    // The same open in a new child now succeeds, so the first refusal was due to the parent's
    // handle.
    EXPECT_EQ(openInChild(), 0);
}

TEST_F(FileHandleTest, ProgramsStartedWhileOpenDoNotKeepTheFileLocked) {
    std::u16string path = MakeFile("inherited", Pattern(10));
    HANDLE file = OpenLikeTheModule(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    pid_t child = -1;
    // posix_spawn takes an array of char* that are not const, so the arguments are local arrays
    // and not string literals.
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* arguments[] = {sleepPath, seconds, nullptr};
    // With no file actions given, the program inherits every descriptor that is not marked
    // close-on-exec. The 30 seconds keep it alive well beyond the reopening below, so an inherited
    // lock would still be held then.
    ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, arguments, environ), 0);
    EXPECT_TRUE(CloseHandle(file));

    HANDLE again = OpenLikeTheModule(path);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the started program inherited the descriptor and its lock";
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
    // Ends the sleeper at once instead of waiting out its 30 seconds; waitpid then collects it, so
    // no zombie remains.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(FileHandleTest, SizesBeyondTwoGibibytesAreReported) {
    // The sizes lie at the edges of 32-bit arithmetic: 2^31 - 1 is the largest signed value, 2^31
    // would turn negative, and 2^32 + 5 would be reported as 5 if the upper half were lost.
    for (long long size : {2147483647LL, 2147483648LL, 4294967296LL + 5}) {
        std::u16string path = MakeFile("sparse", {});
        // Growing an empty file with truncate leaves a hole, so gigabytes of size take next to no
        // disk space on file systems with sparse files.
        ASSERT_EQ(truncate(PathOf("sparse").c_str(), size), 0);
        HANDLE file = OpenLikeTheModule(path);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER reported;
        EXPECT_TRUE(GetFileSizeEx(file, &reported));
        EXPECT_EQ(reported.QuadPart, size);
        EXPECT_TRUE(CloseHandle(file));
    }
}

// A FIFO hands over what the writer has written so far, so one read(2) returns a part: ReadFile must go on.
class FifoTest : public FileHandleTest {
protected:
    // The base SetUp runs first because the FIFO is created inside its scratch directory.
    void SetUp() override {
        FileHandleTest::SetUp();
        ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
        // A reader that stops early must fail the test, not kill the process with SIGPIPE.
        previousPipeHandler_ = signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        // The signal disposition belongs to the whole process, so it is put back for the tests
        // that follow.
        signal(SIGPIPE, previousPipeHandler_);
        FileHandleTest::TearDown();
    }

    // The FIFO's write end, opened once a reader holds it open (so that the reader does not see the end of the
    // stream first), for blocking writes.
    int OpenWriter() {
        // Without O_NONBLOCK this open would wait for a reader, forever if there is none; with it
        // the open fails at once. A test must therefore open its reading handle before it calls
        // this.
        int descriptor = open(PathOf("fifo").c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        EXPECT_GE(descriptor, 0) << "no reader";
        if (descriptor >= 0) {
            // Clears O_NONBLOCK again. Otherwise a write to a full pipe would return an error,
            // which WriteAll takes as a failure, instead of waiting for the reader.
            EXPECT_EQ(fcntl(descriptor, F_SETFL, 0), 0);
        }
        return descriptor;
    }

    // Writes `content` into the FIFO in `pieces` parts with pauses between them, then closes it.
    std::thread StartWriter(const std::vector<unsigned char>& content, size_t pieces) {
        // The capture is evaluated in the calling thread, so the write end is open before
        // StartWriter returns and a ReadFile started next cannot meet an early end of stream.
        // `content` is captured by reference and must live until the thread is joined.
        return std::thread([descriptor = OpenWriter(), &content, pieces] {
            if (descriptor < 0) return;
            size_t piece = content.size() / pieces;
            // With 60000 bytes in 3 pieces, the parts start at 0, 20000 and 40000. If the division
            // leaves a remainder, std::min shortens one more, last part.
            for (size_t offset = 0; offset < content.size(); offset += piece) {
                // The pause lets the reader empty the pipe and block again, so that a single
                // read(2) is unlikely to see more than one part.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                WriteAll(descriptor, content.data() + offset, std::min(piece, content.size() - offset));
            }
            // Closing the last write end is what gives the reader its end of stream.
            close(descriptor);
        });
    }

    sighandler_t previousPipeHandler_ = SIG_DFL;
};

TEST_F(FifoTest, OpeningWithoutAWriterReturnsAtOnceWithSizeZero) {
    // A plain blocking open(2) of a FIFO for reading waits for a writer. None exists here, so such
    // an open would hang the test.
    HANDLE file = OpenLikeTheModule(WidenAscii(PathOf("fifo")));
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    LARGE_INTEGER size;
    size.QuadPart = -1;
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 0);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FifoTest, ReadFileGathersPartialReadsUpToTheCount) {
    const std::vector<unsigned char> content = Pattern(3 * 20000);
    HANDLE file = OpenLikeTheModule(WidenAscii(PathOf("fifo")));
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    // Started after the handle is open, as OpenWriter needs a reader, and before ReadFile, which
    // would otherwise find a pipe with no writer.
    std::thread writer = StartWriter(content, 3);

    std::vector<unsigned char> buffer(content.size());
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr));
    // One ReadFile must deliver all 60000 bytes although they arrive as three parts; returning
    // after the first read(2) would give about 20000.
    EXPECT_EQ(read, content.size());
    EXPECT_EQ(buffer, content);
    EXPECT_TRUE(CloseHandle(file));
    writer.join();
}

TEST_F(FifoTest, ReadFileStopsAtTheEndWithWhatArrived) {
    const std::vector<unsigned char> content = Pattern(2 * 5000);
    HANDLE file = OpenLikeTheModule(WidenAscii(PathOf("fifo")));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::thread writer = StartWriter(content, 2);

    // Asks for 40000 bytes while 10000 arrive. The call can end only through the writer's close,
    // and must then succeed with a short count.
    std::vector<unsigned char> buffer(content.size() * 4);
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr));
    EXPECT_EQ(read, content.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), buffer.begin()));
    EXPECT_TRUE(CloseHandle(file));
    writer.join();
}

// Does nothing, yet has to be a real handler: an ignored signal would not interrupt a blocked
// read(2).
void IgnoreSignal(int) {}

TEST_F(FifoTest, InterruptedReadIsResumed) {
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;  // no SA_RESTART: a blocked read(2) fails with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const std::vector<unsigned char> content = Pattern(4096);
    // Set by the reader as its last step, so the loop below stops sending signals once ReadFile
    // has returned.
    std::atomic<bool> done{false};
    std::vector<unsigned char> buffer(content.size());
    DWORD read = 0;
    BOOL result = FALSE;
    DWORD error = 0;
    HANDLE file = OpenLikeTheModule(WidenAscii(PathOf("fifo")));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    int writerDescriptor = OpenWriter();
    ASSERT_GE(writerDescriptor, 0);
    std::thread reader([&] {
        result = ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
        // The last error is kept per thread, so it is fetched here; asking in the main thread
        // would give that thread's value.
        error = GetLastError();
        CloseHandle(file);
        done = true;
    });
    // These 100 bytes let ReadFile get part of its data before the signals come. A resumed read
    // must keep them and continue at offset 100, not start over or return early.
    WriteAll(writerDescriptor, content.data(), 100);
    // Up to five signals, 20 ms apart, so that at least one is likely to arrive while the reader
    // is blocked waiting for the other 3996 bytes.
    for (int i = 0; i < 5 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(reader.native_handle(), SIGUSR1);
    }
    WriteAll(writerDescriptor, content.data() + 100, content.size() - 100);
    close(writerDescriptor);
    // After the join the reader's plain variables result, error, read and buffer can be looked at
    // without a data race.
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_TRUE(result) << "error " << error;
    EXPECT_EQ(read, content.size());
    EXPECT_EQ(buffer, content);
}

// Large reads of regular files: whatever way ReadFile reads them, the result, the count, the bytes and the file
// position must be those of plain read(2) calls from the same position.
class LargeReadTest : public FileHandleTest {
protected:
    // 40 MiB plus 12345 bytes, which is 41955385 and no multiple of 8 or of a 4096-byte page, so
    // the file ends inside a word and inside a page.
    static constexpr size_t kFileSize = (40u << 20) + 12345;

    void SetUp() override {
        FileHandleTest::SetUp();
        // Every 8-byte word holds its own index, so a part read into the wrong place shows.
        content_.resize(kFileSize);
        for (size_t i = 0; i < kFileSize; ++i) {
            // The shift binds tighter than the XOR: byte i % 8 of the word's index, lowest first,
            // is taken and then XORed. Bytes 2048 and 2049 belong to word 256 and become 0x00 ^
            // 0x5A = 0x5A and 0x01 ^ 0x5A = 0x5B. The XOR keeps the high bytes of the small
            // indexes from being 0, which fresh memory also holds.
            content_[i] = static_cast<unsigned char>((i / 8) >> (8 * (i % 8)) ^ 0x5A);
        }
        path_ = MakeFile("large", content_);
    }

    // The common form in which both ways of reading are compared. `error` is an errno value from
    // PlainRead but a Win32 code from ReadFromHandle, so these two are not compared with each
    // other.
    struct Outcome {
        bool ok;
        size_t count;
        DWORD error;
        off_t positionAfter;
    };

    // What a loop of read(2) calls, the way one read of a file is finished off, gives from `start`.
    Outcome PlainRead(off_t start, unsigned char* buffer, size_t count) {
        int descriptor = open(PathOf("large").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(descriptor, 0);
        EXPECT_EQ(lseek(descriptor, start, SEEK_SET), start);
        Outcome outcome{true, 0, 0, 0};
        // Goes on after short reads until the count is reached, the file ends or read(2) fails;
        // bytes read before a failure stay counted.
        while (outcome.count < count) {
            ssize_t got = read(descriptor, buffer + outcome.count, count - outcome.count);
            if (got < 0) {
                outcome.ok = false;
                outcome.error = static_cast<DWORD>(errno);
                break;
            }
            if (got == 0) break;
            outcome.count += static_cast<size_t>(got);
        }
        // Asks the kernel for the real position, which ReadFromHandle's computed one is measured
        // against.
        outcome.positionAfter = lseek(descriptor, 0, SEEK_CUR);
        close(descriptor);
        return outcome;
    }

    // ReadFile from `start` (reached by reading that many bytes first); the position afterwards is found by
    // reading on: the next bytes must be the file's bytes from there.
    Outcome ReadFromHandle(off_t start, unsigned char* buffer, size_t count) {
        HANDLE file = OpenLikeTheModule(path_);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        std::vector<unsigned char> skipped(static_cast<size_t>(start));
        DWORD read = 0;
        // Moves the handle's position without a seek call. A start of 0 makes this a read of zero
        // bytes, which must succeed too.
        EXPECT_TRUE(ReadFile(file, skipped.data(), static_cast<DWORD>(start), &read, nullptr));
        EXPECT_EQ(read, static_cast<DWORD>(start));
        SetLastError(0);
        Outcome outcome{};
        outcome.ok = ReadFile(file, buffer, static_cast<DWORD>(count), &read, nullptr) != FALSE;
        outcome.error = outcome.ok ? 0 : GetLastError();
        // Taken on failure as well: ReadFile is expected to report the bytes that arrived before
        // the error.
        outcome.count = read;
        unsigned char next[64] = {};
        DWORD nextRead = 0;
        // Reads on from wherever the call left the handle. If the position did not match the
        // reported count, these up to 64 bytes would differ from the content at start + read.
        EXPECT_TRUE(ReadFile(file, next, sizeof next, &nextRead, nullptr));
        outcome.positionAfter = start + static_cast<off_t>(read);
        // std::min keeps the unsigned subtraction from wrapping should the position lie beyond the
        // file. After reading the whole file `left` is 0, so the probe must return nothing; 10
        // bytes before the end it must return 10.
        const size_t left = kFileSize - std::min(kFileSize, static_cast<size_t>(outcome.positionAfter));
        const size_t expectedNext = std::min(sizeof next, left);
        EXPECT_EQ(nextRead, expectedNext) << "the position after the read is where it stopped";
        EXPECT_TRUE(std::equal(next, next + nextRead, content_.begin() + outcome.positionAfter))
            << "the position after the read is where it stopped";
        EXPECT_TRUE(CloseHandle(file));
        return outcome;
    }

    std::vector<unsigned char> content_;
    std::u16string path_;
};

TEST_F(LargeReadTest, ReadsMatchPlainReadsAtAnyStartCountAndBufferAddress) {
    // `start` and `count` choose the part of the file, while bufferOffset chooses how the
    // destination lies relative to a 2 MiB boundary.
    struct Case {
        const char* what;
        off_t start;
        size_t count;
        size_t bufferOffset;  // from a 2 MiB boundary
    };
    const Case cases[] = {
        {"the whole file", 0, kFileSize, 16},
        {"the whole file into an odd address", 0, kFileSize, 4093},
        {"more than the file holds", 0, kFileSize + (3u << 20), 16},
        {"from inside the file to its end", 12347, kFileSize - 12347, 0},
        {"from inside the file, past its end", 777, kFileSize, 1},
        {"less than the file holds", 5, (36u << 20) + 3, 16},
        {"what is left is less than a large read", (20u << 20) + 1, 32u << 20, 16},
        {"at the end of the file", static_cast<off_t>(kFileSize), 33u << 20, 16},
    };
    for (const Case& c : cases) {
        // One byte more than asked for, kept as a guard behind the buffer.
        const size_t span = c.bufferOffset + c.count + 1;
        // Another 2 MiB, since rounding the start up to a boundary can skip almost that much.
        const size_t mapped = span + (2u << 20);
        void* reserved = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(reserved, MAP_FAILED);
        // Rounds up to the next 2 MiB boundary by adding 2 MiB - 1 and clearing the low 21 bits:
        // an address ending in 0x201000 becomes 0x400FFF and then 0x400000. An address already on
        // a boundary stays.
        auto* aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(reserved) + (2u << 20) - 1) &
                                                          ~static_cast<uintptr_t>((2u << 20) - 1));
        unsigned char* buffer = aligned + c.bufferOffset;
        memset(buffer, 0xEE, c.count + 1);
        // Filled with the same 0xEE as the buffer under test, so comparing the full count also
        // proves that bytes past the end of the file were left alone.
        std::vector<unsigned char> expected(c.count, 0xEE);
        Outcome plain = PlainRead(c.start, expected.data(), c.count);
        Outcome got = ReadFromHandle(c.start, buffer, c.count);

        EXPECT_TRUE(got.ok) << c.what << ": error " << got.error;
        EXPECT_EQ(got.count, plain.count) << c.what;
        EXPECT_EQ(got.positionAfter, plain.positionAfter) << c.what;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer)) << c.what;
        EXPECT_EQ(buffer[c.count], 0xEE) << c.what << ": nothing written past the count asked";
        munmap(reserved, mapped);
    }
}

// A buffer that cannot be written from some page on: the read ends there, with the bytes before it, as when the
// disk fails at that point of the file.
TEST_F(LargeReadTest, AFailureInsideTheReadEndsItWhereItHappened) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // All four are page multiples, as mprotect requires. With 4096-byte pages the last is
    // 41955328, the start of the file's final page, which holds just 57 bytes of it.
    for (size_t failAt : {page * 3, (9u << 20) + page * 5, size_t{24} << 20, kFileSize / page * page}) {
        const size_t mapped = (kFileSize + page - 1) / page * page;
        auto* buffer = static_cast<unsigned char*>(
            mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(buffer, MAP_FAILED);
        // Closes one page in the middle of the destination; the kernel cannot copy into it, so the
        // read fails there although the pages after it are writable.
        ASSERT_EQ(mprotect(buffer + failAt, page, PROT_NONE), 0);
        std::vector<unsigned char> expected(failAt);
        Outcome plain = PlainRead(0, buffer, kFileSize);
        // Copies just the part before the closed page, which the test itself could not read
        // either.
        memcpy(expected.data(), buffer, failAt);
        // Wipes what the plain read left, so that ReadFile has to deliver the bytes again to pass.
        memset(buffer, 0, failAt);
        Outcome got = ReadFromHandle(0, buffer, kFileSize);

        ASSERT_FALSE(plain.ok) << failAt;
        // The plain loop first gets the bytes before the closed page as a short read; the next
        // read(2) starts at that page and fails with EFAULT. ReadFile must report the same point
        // as ERROR_NOACCESS, with the same count and position.
        EXPECT_EQ(plain.error, static_cast<DWORD>(EFAULT)) << failAt;
        EXPECT_FALSE(got.ok) << failAt;
        EXPECT_EQ(got.error, static_cast<DWORD>(ERROR_NOACCESS)) << failAt;
        EXPECT_EQ(got.count, plain.count) << failAt;
        EXPECT_EQ(got.positionAfter, plain.positionAfter) << failAt;
        EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + got.count, buffer)) << failAt;
        munmap(buffer, mapped);
    }
}

TEST_F(FileHandleTest, InvalidHandlesAndArgumentsAreRefused) {
    HANDLE file = OpenLikeTheModule(MakeFile("closed", Pattern(10)));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(file));

    unsigned char buffer[16];
    // Null, the failure value of CreateFileW, a handle already closed, and 3, a number a POSIX
    // descriptor could well have but which is no handle of this layer.
    for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, file, reinterpret_cast<HANDLE>(3)}) {
        LARGE_INTEGER size;
        // Starts at 99 because ReadFile must set the count to 0 even when it refuses the handle.
        DWORD read = 99;
        SetLastError(0);
        EXPECT_FALSE(GetFileSizeEx(handle, &size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &read, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(read, 0u);
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }

    // A valid handle, so the refusals below are due to the arguments alone. The name hides open(2)
    // for the rest of this test.
    HANDLE open = OpenLikeTheModule(MakeFile("open", Pattern(10)));
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    OVERLAPPED overlapped{};
    DWORD read = 99;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(open, buffer, sizeof buffer, &read, &overlapped)) << "only synchronous reads exist here";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    // Without an OVERLAPPED the count is the sole way to learn how much was read, so a null
    // pointer for it is refused.
    EXPECT_FALSE(ReadFile(open, buffer, sizeof buffer, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(open, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Succeeds, which shows that the refused calls left the handle open.
    EXPECT_TRUE(CloseHandle(open));
}

TEST_F(FileHandleTest, InjectedFaultsFailEachOperationWithTheChosenCode) {
    std::u16string path = MakeFile("faulty", Pattern(10));
    // An arbitrary code, so that finding it as the last error shows it came from the injected
    // fault and not from a real failure.
    constexpr DWORD kCode = 0x1F2E3D;
    unsigned char buffer[10];
    DWORD read = 0;
    LARGE_INTEGER size;

    // The 1 makes the next call fail; the open after it works again.
    pal::testing::SetFault("CreateFileW", 1, kCode);
    SetLastError(0);
    EXPECT_EQ(OpenLikeTheModule(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), kCode);

    HANDLE file = OpenLikeTheModule(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "the fault fired once";

    // The lambdas give the three operations one signature; each ignores the parameters it does not
    // need.
    struct Case {
        const char* operation;
        BOOL (*call)(HANDLE, void*, DWORD*, LARGE_INTEGER*);
    };
    const Case cases[] = {
        {"GetFileSizeEx", [](HANDLE h, void*, DWORD*, LARGE_INTEGER* s) { return GetFileSizeEx(h, s); }},
        {"ReadFile", [](HANDLE h, void* b, DWORD* r, LARGE_INTEGER*) { return ReadFile(h, b, 10, r, nullptr); }},
        {"CloseHandle", [](HANDLE h, void*, DWORD*, LARGE_INTEGER*) { return CloseHandle(h); }},
    };
    // CloseHandle has to come last, because its second call really closes the handle the other
    // cases use. That this call succeeds also shows that the failed close left the handle open.
    for (const Case& c : cases) {
        pal::testing::SetFault(c.operation, 1, kCode);
        SetLastError(0);
        EXPECT_FALSE(c.call(file, buffer, &read, &size)) << c.operation;
        EXPECT_EQ(GetLastError(), kCode) << c.operation;
        EXPECT_EQ(pal::testing::FaultHits(c.operation), 1u) << c.operation;
        EXPECT_TRUE(c.call(file, buffer, &read, &size)) << c.operation << " works again after the fault";
    }
}

TEST_F(FileHandleTest, JournalRecordsTheCallsWithTheirHandle) {
    std::u16string path = MakeFile("journal", Pattern(10));
    // Started after MakeFile and ended before the checks, so the journal holds the four handle
    // calls alone.
    pal::testing::JournalBegin();
    HANDLE file = OpenLikeTheModule(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    unsigned char buffer[10];
    DWORD read = 0;
    GetFileSizeEx(file, &size);
    ReadFile(file, buffer, 10, &read, nullptr);
    CloseHandle(file);
    pal::testing::JournalEnd();

    char handle[32];
    // The handle's value differs from run to run, so the expected text is built from it with %p,
    // the form the journal must use as well.
    snprintf(handle, sizeof handle, "%p", file);
    // The numbers after the path are the arguments from OpenLikeTheModule: access GENERIC_READ
    // (0x80000000), share mode 0, disposition OPEN_EXISTING (3) and FILE_ATTRIBUTE_NORMAL (0x80).
    // ReadFile adds the count asked for, 10.
    const std::vector<std::string> expected = {
        "CreateFileW " + PathOf("journal") + " 0x80000000 0x0 3 0x80",
        std::string("GetFileSizeEx ") + handle,
        std::string("ReadFile ") + handle + " 10",
        std::string("CloseHandle ") + handle,
    };
    EXPECT_EQ(pal::testing::JournalEntries(), expected);
}

}  // namespace
