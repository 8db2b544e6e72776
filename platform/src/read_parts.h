// Large reads of regular files done in parts on two threads: the page faults on a fresh buffer and the copies out
// of the page cache then take half the time they take on one. More threads cost more than they gain: their faults
// contend in the kernel for huge pages (on a busy machine, compacting memory), and the hash that follows the read
// takes several times as long as the read on one thread anyway.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace pal {

// Below this a read is not worth the helper threads it would start.
constexpr size_t kReadInPartsThreshold = 32u << 20;

// Reads `size` bytes of the regular file `descriptor` from `offset` into `buffer` with positioned reads (the file
// position is left alone), on the calling thread and, where more processors are available to it, a few helper
// thread that ends before this returns. `*read` is what one sequential read from `offset` would have got before
// it stopped: the bytes from the start up to the first part that came back short or failed, that part included.
// The result is the errno of that failing part, or 0; with 0 and `*read` below `size`, a part met the end of the
// file (or the parts could not be had) and the caller goes on reading from there as after a short read. After a
// failure, or when the file changed size meanwhile, the buffer past `*read` is unspecified.
int ReadInParts(int descriptor, unsigned char* buffer, off_t offset, size_t size, size_t* read);

}  // namespace pal
