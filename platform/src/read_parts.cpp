// Large reads in parts: the buffer is cut into chunks that the calling thread and its helper take in order from
// one counter, so a helper that gets no processor only means the caller reads more chunks itself.
#include "read_parts.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "pal/host/descriptor.h"

namespace pal {
namespace {

// Chunks end on 2 MiB boundaries of the buffer, so no huge page of it is faulted by two threads at once.
constexpr size_t kHugePageSize = 2u << 20;
constexpr size_t kChunkBytes = 4 * kHugePageSize;
// The caller and one helper.
constexpr unsigned kMostThreads = 2;
constexpr size_t kHelperStackBytes = 256u << 10;

struct Chunk {
    bool taken = false;
    size_t done = 0;
    int error = 0;
};

struct PartedRead {
    int descriptor;
    unsigned char* buffer;
    off_t offset;
    size_t size;
    size_t lead;  // bytes from the buffer's start to its first 2 MiB boundary
    size_t chunkCount;
    std::unique_ptr<Chunk[]> chunks;
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};

    // Where chunk `index` starts in the buffer; the first one also takes the bytes before the first boundary.
    size_t Boundary(size_t index) const { return index == 0 ? 0 : std::min(size, lead + index * kChunkBytes); }
};

void ReadChunk(PartedRead* read, size_t index) {
    Chunk& chunk = read->chunks[index];
    chunk.taken = true;
    const size_t begin = read->Boundary(index);
    const size_t length = read->Boundary(index + 1) - begin;
    while (chunk.done < length) {
        const size_t at = begin + chunk.done;
        const off_t position = read->offset + static_cast<off_t>(at);
        ssize_t got =
            RetryOnInterrupt([&] { return pread(read->descriptor, read->buffer + at, length - chunk.done, position); });
        if (got < 0) {
            chunk.error = errno;
            break;
        }
        if (got == 0) break;
        chunk.done += static_cast<size_t>(got);
    }
    // A short or failed chunk ends what a sequential read would return; the chunks after it are not needed.
    if (chunk.done < length) read->stopped.store(true, std::memory_order_relaxed);
}

void* ReadChunks(void* argument) {
    auto* read = static_cast<PartedRead*>(argument);
    while (!read->stopped.load(std::memory_order_relaxed)) {
        size_t index = read->next.fetch_add(1, std::memory_order_relaxed);
        if (index >= read->chunkCount) break;
        ReadChunk(read, index);
    }
    return nullptr;
}

unsigned ProcessorsAvailable() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Starts up to `count` helpers, with every signal blocked (a signal meant for the host must reach one of its own
// threads), and returns how many started; none when threads cannot be had.
unsigned StartHelpers(PartedRead* read, pthread_t* helpers, unsigned count) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    pthread_attr_setstacksize(&attributes, kHelperStackBytes);
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    unsigned started = 0;
    while (started < count && pthread_create(&helpers[started], &attributes, ReadChunks, read) == 0) ++started;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

int ReadInParts(int descriptor, unsigned char* buffer, off_t offset, size_t size, size_t* read) {
    PartedRead parted;
    parted.descriptor = descriptor;
    parted.buffer = buffer;
    parted.offset = offset;
    parted.size = size;
    parted.lead = (kHugePageSize - reinterpret_cast<uintptr_t>(buffer) % kHugePageSize) % kHugePageSize;
    parted.chunkCount = size > parted.lead ? (size - parted.lead + kChunkBytes - 1) / kChunkBytes : 1;
    parted.chunks.reset(new (std::nothrow) Chunk[parted.chunkCount]);
    if (parted.chunks == nullptr) {
        *read = 0;
        return 0;
    }

    pthread_t helpers[kMostThreads - 1];
    unsigned wanted = std::min<size_t>({kMostThreads, ProcessorsAvailable(), parted.chunkCount}) - 1;
    unsigned started = StartHelpers(&parted, helpers, wanted);
    ReadChunks(&parted);
    for (unsigned i = 0; i < started; ++i) pthread_join(helpers[i], nullptr);

    // Chunks are taken in order, so every chunk before the first one not taken was read.
    size_t total = 0;
    int error = 0;
    for (size_t index = 0; index < parted.chunkCount && parted.chunks[index].taken; ++index) {
        const Chunk& chunk = parted.chunks[index];
        total += chunk.done;
        error = chunk.error;
        if (chunk.done < parted.Boundary(index + 1) - parted.Boundary(index)) break;
    }
    *read = total;
    return error;
}

}  // namespace pal
