// The status codes PDUs carry and the RPC statuses the runtime reports for them: DCE's NCA codes of fault PDUs,
// and the reasons of bind_nak PDUs.
#include "rpc/wire/pdu.h"

#include <stddef.h>

namespace pal::rpc::pdu {
namespace {

// Codes without an entry travel unchanged both ways: the application's own statuses, and the ones DCE peers
// already share with this runtime (bad stub data, access denied).
struct NcaMapping {
    uint32_t rpcStatus;
    uint32_t ncaStatus;
};

constexpr NcaMapping kNcaStatuses[] = {
    {RPC_S_UNKNOWN_IF, 0x1C010003},             // nca_s_unk_if
    {RPC_S_PROCNUM_OUT_OF_RANGE, 0x1C010002},   // nca_s_op_rng_error
    {RPC_S_OUT_OF_MEMORY, 0x1C00001B},          // nca_s_fault_remote_no_memory
    {RPC_S_PROTOCOL_ERROR, 0x1C01000B},         // nca_s_proto_error
    {RPC_S_SERVER_TOO_BUSY, 0x1C010014},        // nca_s_server_too_busy
    {RPC_S_CALL_FAILED, 0x1C000012},            // nca_s_fault_unspec
    {1820 /* RPC_S_COMM_FAILURE */, 0x1C010001},             // nca_s_comm_failure
    {1732 /* RPC_S_UNSUPPORTED_TYPE */, 0x1C010017},         // nca_s_unsupported_type
    {1733 /* RPC_S_INVALID_TAG */, 0x1C000006},              // nca_s_fault_invalid_tag
    {RPC_X_INVALID_BOUND, 0x1C000007},                       // nca_s_fault_invalid_bound
    {1767 /* RPC_S_ZERO_DIVIDE */, 0x1C000001},              // nca_s_fault_int_div_by_zero
    {1768 /* RPC_S_ADDRESS_ERROR */, 0x1C000002},            // nca_s_fault_addr_error
    {1769 /* RPC_S_FP_DIV_ZERO */, 0x1C000003},              // nca_s_fault_fp_div_zero
    {1770 /* RPC_S_FP_UNDERFLOW */, 0x1C000004},             // nca_s_fault_fp_underflow
    {1771 /* RPC_S_FP_OVERFLOW */, 0x1C000005},              // nca_s_fault_fp_overflow
    {1818 /* RPC_S_CALL_CANCELLED */, 0x1C00000D},           // nca_s_fault_cancel
    {1821 /* RPC_S_UNSUPPORTED_AUTHN_LEVEL */, 0x1C00001D},  // nca_s_unsupported_authn_level
};

struct BindNakMapping {
    uint16_t reason;
    RPC_STATUS rpcStatus;
};

constexpr BindNakMapping kBindNakReasons[] = {
    {kNakTemporaryCongestion, RPC_S_SERVER_TOO_BUSY},
    {kNakLocalLimitExceeded, RPC_S_SERVER_TOO_BUSY},
    {kNakProtocolVersionNotSupported, RPC_S_PROTOCOL_ERROR},
    {kNakAuthenticationTypeNotRecognized, RPC_S_UNKNOWN_AUTHN_SERVICE},
    {kNakInvalidChecksum, RPC_S_ACCESS_DENIED},
};

}  // namespace

uint32_t NcaFromRpcStatus(uint32_t status) {
    for (const NcaMapping& mapping : kNcaStatuses) {
        if (mapping.rpcStatus == status) return mapping.ncaStatus;
    }
    return status;
}

uint32_t RpcStatusFromNca(uint32_t status) {
    for (const NcaMapping& mapping : kNcaStatuses) {
        if (mapping.ncaStatus == status) return mapping.rpcStatus;
    }
    return status;
}

RPC_STATUS RpcStatusFromBindNak(uint16_t reason) {
    for (const BindNakMapping& mapping : kBindNakReasons) {
        if (mapping.reason == reason) return mapping.rpcStatus;
    }
    return RPC_S_CALL_FAILED_DNE;
}

}  // namespace pal::rpc::pdu
