// The status codes PDUs carry and the RPC statuses the runtime reports for them: DCE's NCA codes of fault PDUs,
// and the reasons of bind_nak PDUs.
#include "rpc/wire/pdu.h"

#include <stddef.h>

namespace pal::rpc::pdu {
namespace {

// Every NCA status DCE defines, and the RPC status a client reports for it. Several NCA statuses share an RPC
// status; the first of them is the one sent for it. An NCA status that DCE peers use but that has no RPC status
// (kNoRpcStatus) arrives unchanged, as does any code without an entry: the application's own statuses, and the
// ones DCE peers already share with this runtime (bad stub data, access denied).
constexpr uint32_t kNoRpcStatus = 0;

struct NcaMapping {
    uint32_t ncaStatus;
    uint32_t rpcStatus;
};

constexpr NcaMapping kNcaStatuses[] = {
    {0x1C010001, 1820},                        // nca_s_comm_failure: RPC_S_COMM_FAILURE
    {0x1C010002, RPC_S_PROCNUM_OUT_OF_RANGE},  // nca_op_rng_error
    {0x1C010003, RPC_S_UNKNOWN_IF},            // nca_unk_if
    {0x1C010006, kNoRpcStatus},                // nca_wrong_boot_time
    {0x1C01000B, RPC_S_PROTOCOL_ERROR},        // nca_proto_error
    {0x1C010013, 1130},                        // nca_out_args_too_big: RPC_S_SERVER_OUT_OF_MEMORY
    {0x1C010014, RPC_S_SERVER_TOO_BUSY},       // nca_server_too_busy
    {0x1C010017, 1732},                        // nca_unsupported_type: RPC_S_UNSUPPORTED_TYPE
    {0x1C000012, RPC_S_CALL_FAILED},           // nca_s_fault_unspec
    {0x1C010009, RPC_S_CALL_FAILED},           // nca_s_you_crashed
    {0x1C000008, RPC_S_PROTOCOL_ERROR},        // nca_rpc_version_mismatch
    {0x1C000009, RPC_S_CALL_FAILED},           // nca_unspec_reject
    {0x1C00000C, RPC_S_CALL_FAILED_DNE},       // nca_manager_not_entered
    {0x1C00000A, RPC_S_CALL_FAILED_DNE},       // nca_s_bad_actid
    {0x1C00000B, RPC_S_CALL_FAILED},           // nca_who_are_you_failed
    {0x1C00001C, RPC_S_PROTOCOL_ERROR},        // nca_invalid_pres_context_id
    {0x1C00001D, 1821},                        // nca_unsupported_authn_level: RPC_S_UNSUPPORTED_AUTHN_LEVEL
    {0x1C00001F, RPC_S_CALL_FAILED_DNE},       // nca_invalid_checksum
    {0x1C000020, RPC_S_CALL_FAILED_DNE},       // nca_invalid_crc
    {0x1C000001, 1767},                        // nca_s_fault_int_div_by_zero: RPC_S_ZERO_DIVIDE
    {0x1C000002, 1768},                        // nca_s_fault_addr_error: RPC_S_ADDRESS_ERROR
    {0x1C000003, 1769},                        // nca_s_fault_fp_div_zero: RPC_S_FP_DIV_ZERO
    {0x1C000004, 1770},                        // nca_s_fault_fp_underflow: RPC_S_FP_UNDERFLOW
    {0x1C000005, 1771},                        // nca_s_fault_fp_overflow: RPC_S_FP_OVERFLOW
    {0x1C000006, 1733},                        // nca_s_fault_invalid_tag: RPC_S_INVALID_TAG
    {0x1C000007, RPC_X_INVALID_BOUND},         // nca_s_fault_invalid_bound
    {0x1C00000D, 1818},                        // nca_s_fault_cancel: RPC_S_CALL_CANCELLED
    {0x1C00000E, 1768},                        // nca_s_fault_ill_inst: RPC_S_ADDRESS_ERROR
    {0x1C00000F, 1771},                        // nca_s_fault_fp_error: RPC_S_FP_OVERFLOW
    {0x1C000010, 1768},                        // nca_s_fault_int_overflow: RPC_S_ADDRESS_ERROR
    {0x1C000014, 1918},                        // nca_s_fault_pipe_empty: RPC_X_PIPE_EMPTY
    {0x1C000015, 1916},                        // nca_s_fault_pipe_closed: RPC_X_PIPE_CLOSED
    {0x1C000016, 1831},                        // nca_s_fault_pipe_order: RPC_X_WRONG_PIPE_ORDER
    {0x1C000017, 1917},                        // nca_s_fault_pipe_discipline: RPC_X_PIPE_DISCIPLINE_ERROR
    {0x1C000018, 1820},                        // nca_s_fault_pipe_comm_error: RPC_S_COMM_FAILURE
    {0x1C00001B, RPC_S_OUT_OF_MEMORY},         // nca_s_fault_remote_no_memory
    {0x1C000019, RPC_S_OUT_OF_MEMORY},         // nca_s_fault_pipe_memory
    {0x1C00001A, ERROR_INVALID_HANDLE},        // nca_s_fault_context_mismatch: RPC_X_SS_CONTEXT_MISMATCH
    {0x1C000021, kNoRpcStatus},                // nca_s_fault_user_defined
    {0x1C000022, kNoRpcStatus},                // nca_s_fault_tx_open_failed
    {0x1C000023, kNoRpcStatus},                // nca_s_fault_codeset_conv_error
    {0x1C000024, kNoRpcStatus},                // nca_s_fault_object_not_found
    {0x1C000025, kNoRpcStatus},                // nca_s_fault_no_client_stub
};

// Where DCE's NCA statuses lie: facility 0x1C, the fault and the reject ranges.
bool InNcaRange(uint32_t status) { return (status & 0xFFFE0000u) == 0x1C000000u; }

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
    if (status == kNoRpcStatus) return status;
    for (const NcaMapping& mapping : kNcaStatuses) {
        if (mapping.rpcStatus == status) return mapping.ncaStatus;
    }
    return status;
}

uint32_t RpcStatusFromNca(uint32_t status) {
    for (const NcaMapping& mapping : kNcaStatuses) {
        if (mapping.ncaStatus == status) return mapping.rpcStatus != kNoRpcStatus ? mapping.rpcStatus : status;
    }
    return status;
}

bool IsNcaWithoutRpcStatus(uint32_t status) { return InNcaRange(status) && RpcStatusFromNca(status) == status; }

RPC_STATUS RpcStatusFromBindNak(uint16_t reason) {
    for (const BindNakMapping& mapping : kBindNakReasons) {
        if (mapping.reason == reason) return mapping.rpcStatus;
    }
    return RPC_S_CALL_FAILED_DNE;
}

}  // namespace pal::rpc::pdu
