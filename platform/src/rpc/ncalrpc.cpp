// The ncalrpc directory and endpoint socket paths.
#include "rpc/ncalrpc.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal.h"

namespace pal::rpc {

namespace {

constexpr const char kSystemDirectory[] = "/run/agent-rpc";

bool IsDirectory(const char* path) {
    struct stat status;
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsPrivateDirectory(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & 0077) == 0;
}

std::string PerUserDirectory() {
    const char* runtime = Setting("XDG_RUNTIME_DIR", nullptr);
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/agent-rpc";
    return "/tmp/agent-rpc-" + std::to_string(geteuid());
}

}  // namespace

std::string NcalrpcDirectory(bool forListening, std::string* error) {
    if (const char* configured = Setting("PAL_NCALRPC_DIR", nullptr); configured != nullptr) {
        std::string path(configured);
        bool created = forListening && mkdir(path.c_str(), 0700) == 0;
        if (forListening && !created && errno != EEXIST) {
            *error = "cannot create " + path + ": " + strerror(errno);
            return {};
        }
        if (forListening && !IsDirectory(path.c_str())) {
            *error = path + " is not a directory";
            return {};
        }
        // A folder that others may write in lets them put their own socket under an endpoint's name.
        struct stat status;
        if (forListening && !created &&
            (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
             (status.st_uid != geteuid() && status.st_uid != 0) || (status.st_mode & 0022) != 0)) {
            *error = path + " is not a folder of this user (or root) that only its owner may write in";
            return {};
        }
        return path;
    }
    if (IsDirectory(kSystemDirectory) && access(kSystemDirectory, forListening ? W_OK | X_OK : X_OK) == 0) {
        return kSystemDirectory;
    }
    if (forListening && geteuid() == 0 && mkdir(kSystemDirectory, 0755) == 0) return kSystemDirectory;
    std::string path = PerUserDirectory();
    if (forListening && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return {};
    }
    struct stat status;
    bool exists = lstat(path.c_str(), &status) == 0;
    if ((forListening || exists) && !IsPrivateDirectory(path)) {
        *error = path + " is not a private directory of this user";
        return {};
    }
    return path;
}

RPC_STATUS EndpointSocketPath(const std::string& directory, const std::string& endpoint, std::string* path) {
    if (endpoint.empty() || endpoint == "." || endpoint == ".." || endpoint.find('/') != std::string::npos ||
        endpoint.find('\0') != std::string::npos) {
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    }
    std::string full = directory + "/" + endpoint;
    if (full.size() >= sizeof(sockaddr_un::sun_path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
    *path = std::move(full);
    return RPC_S_OK;
}

}  // namespace pal::rpc
