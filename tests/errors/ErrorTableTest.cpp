// Every errno the layer meets, in each domain a caller may report it in; OpenSSL failures.
#include <errno.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "pal/bcrypt.h"
#include "pal/wincrypt.h"

namespace {

using namespace pal;

enum class Domain { Win32, RpcStatus, Crypt };

struct ErrnoRow {
    int error;
    Domain domain;
    uint32_t expected;
};

uint32_t Map(Domain domain, int error) {
    switch (domain) {
        case Domain::Win32:
            return errors::Win32FromErrno(error);
        case Domain::RpcStatus:
            return static_cast<uint32_t>(errors::RpcStatusFromErrno(error));
        case Domain::Crypt:
            return errors::CryptFromErrno(error);
    }
    return 0;
}

const char* Name(Domain domain) {
    switch (domain) {
        case Domain::Win32:
            return "Win32";
        case Domain::RpcStatus:
            return "RPC status";
        case Domain::Crypt:
            return "key container";
    }
    return "?";
}

constexpr uint32_t Code(HRESULT value) { return static_cast<uint32_t>(value); }

TEST(ErrorTables, EachErrnoMapsInEachDomain) {
    const ErrnoRow rows[] = {
        {ENOENT, Domain::Win32, ERROR_FILE_NOT_FOUND},
        {ENOENT, Domain::RpcStatus, RPC_S_SERVER_UNAVAILABLE},
        {ENOENT, Domain::Crypt, Code(NTE_BAD_KEYSET)},
        {ENOTDIR, Domain::Win32, ERROR_PATH_NOT_FOUND},
        {ENOTDIR, Domain::Crypt, ERROR_PATH_NOT_FOUND},
        {EACCES, Domain::Win32, ERROR_ACCESS_DENIED},
        {EACCES, Domain::RpcStatus, RPC_S_ACCESS_DENIED},
        {EACCES, Domain::Crypt, ERROR_ACCESS_DENIED},
        {EPERM, Domain::Win32, ERROR_ACCESS_DENIED},
        {EPERM, Domain::RpcStatus, RPC_S_ACCESS_DENIED},
        {EISDIR, Domain::Win32, ERROR_ACCESS_DENIED},
        {EBADF, Domain::Win32, ERROR_INVALID_HANDLE},
        {ENOMEM, Domain::Win32, ERROR_NOT_ENOUGH_MEMORY},
        {ENOMEM, Domain::RpcStatus, RPC_S_OUT_OF_MEMORY},
        {ENOMEM, Domain::Crypt, ERROR_NOT_ENOUGH_MEMORY},
        {EINVAL, Domain::Win32, ERROR_INVALID_PARAMETER},
        {ENAMETOOLONG, Domain::Win32, ERROR_FILENAME_EXCED_RANGE},
        {EEXIST, Domain::Win32, ERROR_FILE_EXISTS},
        {EEXIST, Domain::Crypt, Code(NTE_EXISTS)},
        {EMFILE, Domain::Win32, ERROR_TOO_MANY_OPEN_FILES},
        {EMFILE, Domain::RpcStatus, RPC_S_OUT_OF_MEMORY},
        {ENFILE, Domain::RpcStatus, RPC_S_OUT_OF_MEMORY},
        {ENOSPC, Domain::Win32, ERROR_DISK_FULL},
        {ENOSPC, Domain::Crypt, ERROR_DISK_FULL},
        {EIO, Domain::Win32, ERROR_IO_DEVICE},
        {EFAULT, Domain::Win32, ERROR_NOACCESS},
        {ECONNREFUSED, Domain::RpcStatus, RPC_S_SERVER_UNAVAILABLE},
        // A lock conflict is a sharing violation only where a file is opened, which says so itself.
        {EWOULDBLOCK, Domain::Win32, ERROR_GEN_FAILURE},
        {EWOULDBLOCK, Domain::Crypt, ERROR_GEN_FAILURE},
        {EWOULDBLOCK, Domain::RpcStatus, RPC_S_SERVER_UNAVAILABLE},
        {EPIPE, Domain::Win32, ERROR_GEN_FAILURE},
    };
    for (const ErrnoRow& row : rows) {
        EXPECT_EQ(Map(row.domain, row.error), row.expected) << strerror(row.error) << " as " << Name(row.domain);
    }
}

TEST(ErrorTables, OpenSslFailuresGiveTheStepsStatusUnlessMemoryRanOutAndLeaveTheQueueEmpty) {
    const struct {
        const char* name;
        std::vector<int> queued;  // reasons, oldest first
        NTSTATUS expected;
    } rows[] = {
        {"nothing queued", {}, STATUS_INVALID_SIGNATURE},
        {"another reason", {EVP_R_BAD_DECRYPT}, STATUS_INVALID_SIGNATURE},
        {"memory ran out", {ERR_R_MALLOC_FAILURE}, STATUS_NO_MEMORY},
        {"memory ran out after another failure", {EVP_R_BAD_DECRYPT, ERR_R_MALLOC_FAILURE}, STATUS_NO_MEMORY},
        {"memory ran out before another failure", {ERR_R_MALLOC_FAILURE, EVP_R_BAD_DECRYPT}, STATUS_NO_MEMORY},
    };
    for (const auto& row : rows) {
        ERR_clear_error();
        for (int reason : row.queued) ERR_raise(ERR_LIB_EVP, reason);
        EXPECT_EQ(errors::NtStatusFromOpenSsl(STATUS_INVALID_SIGNATURE), row.expected) << row.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << row.name;
    }
}

}  // namespace
