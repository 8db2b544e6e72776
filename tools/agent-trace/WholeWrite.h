// The files agent-trace writes get each batch in one call where the system allows, and the rest of it when a
// call wrote less.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Writes all `size` bytes of `data` at `offset` of `fd`; false with errno set.
bool WriteWholeAt(int fd, const void* data, size_t size, uint64_t offset);
