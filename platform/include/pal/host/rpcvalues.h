// What one call carries between the NDR codec and the procedures that serve it: typed parameter values, the
// calling process, and the procedure's reply. The server API and the wire codecs share this one set.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pal {

// One typed value of a procedure's parameters, in and out.
struct RpcValue {
    enum class Kind { Long, WideString, ByteArray } kind = Kind::Long;
    int32_t number = 0;
    std::u16string text;  // without its NUL
    std::vector<uint8_t> bytes;
};

struct RpcCaller {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// What a procedure answers: its result and its out values, or a fault, or a dropped connection.
struct RpcProcedureReply {
    int32_t result = 0;
    // Out values in parameter order, for the parameters that are out (deviceStatus, buffer); left empty
    // they are sent back as they came in.
    std::vector<RpcValue> outValues;
    uint32_t faultStatus = 0;
    bool dropConnection = false;
    // For tests of the client: send this array count instead of the real one for an out array.
    int64_t arrayCountOverride = -1;
};

}  // namespace pal
