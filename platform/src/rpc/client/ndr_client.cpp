// NdrClientCall3: the stubless client call, marshalling from the argument stack by the stub data's format data.
#include <stdarg.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "internal.h"
#include "mutex.h"
#include "rpc/client/client.h"
#include "rpc/wire/ndr.h"

namespace {

using pal::rpc::TransferSyntax;

// The most stub data a response to the call can carry: each out value with room for its count and alignment,
// and the bytes of each out array at the count the call sends.
size_t LargestResponse(const pal::rpc::ndr::Procedure& procedure, const uint64_t* frame) {
    constexpr size_t kPerValue = 16;
    size_t largest = 0;
    for (const pal::rpc::ndr::Param& param : procedure.params) {
        if (!param.out) continue;
        largest += kPerValue;
        if (param.type == pal::rpc::ndr::ParamType::ByteArray) {
            largest += static_cast<uint32_t>(frame[param.countOffset / 8]);
        }
    }
    return largest;
}

void RaiseIfFailed(DWORD status) {
    if (status != RPC_S_OK) RpcRaiseException(static_cast<RPC_STATUS>(status));
}

// One procedure as the call reads its arguments and marshals them in one syntax.
struct ProcedurePlan {
    pal::rpc::ndr::Procedure procedure;
    // The arguments after the handle in stack order, as va_arg takes them: by-value longs arrive promoted to
    // int, everything else as a pointer.
    struct Argument {
        uint32_t slot;
        bool promotedLong;
    };
    std::vector<Argument> arguments;
};

// What the call reads from one proxy information, read once for every later call through it: the syntaxes to
// offer, the interface, and each procedure's description in each syntax. Found by the proxy information's
// address and the pointers it holds: proxy information at the same address that points elsewhere, as that of
// a module loaded where an unloaded one was, gets a plan of its own.
class ProxyPlan {
public:
    // The plan of `info`, made on first use. Never destroyed: the module may call during its teardown.
    static const ProxyPlan& Of(const MIDL_STUBLESS_PROXY_INFO* info, const RPC_CLIENT_INTERFACE* interface);

    // NDR 2.0 first: NDR64 as well when the interface says it has several and the proxy information carries
    // NDR64 format data. Empty when it carries neither.
    const std::vector<TransferSyntax>& Offered() const { return offered_; }
    const pal::rpc::SyntaxId& InterfaceId() const { return interfaceId_; }

    // Procedure `opnum` in `syntax`, described on first use; raises what describing it failed with.
    const ProcedurePlan& Procedure(TransferSyntax syntax, unsigned opnum) const;

private:
    ProxyPlan(const MIDL_STUBLESS_PROXY_INFO* info, const RPC_CLIENT_INTERFACE* interface);

    // The described procedures of one syntax by opnum. Calls read them without a lock; one described past the
    // end goes into a larger copy that replaces the table.
    struct Table {
        explicit Table(size_t count) : size(count), plans(new std::atomic<const ProcedurePlan*>[count]) {
            for (size_t i = 0; i < count; ++i) plans[i].store(nullptr, std::memory_order_relaxed);
        }
        size_t size;
        std::unique_ptr<std::atomic<const ProcedurePlan*>[]> plans;
    };

    const ProcedurePlan* Find(TransferSyntax syntax, unsigned opnum) const;

    const MIDL_STUBLESS_PROXY_INFO* info_;
    MIDL_STUBLESS_PROXY_INFO contents_;  // what `info_` held when the plan was made
    const void* interfaceInformation_;
    std::vector<TransferSyntax> offered_;
    pal::rpc::SyntaxId interfaceId_;
    const ProxyPlan* next_ = nullptr;  // the plan made before this one

    mutable std::atomic<Table*> current_[2] = {};  // by syntax
    // What describing a procedure adds, under the lock: the plans, and the tables, which calls may still be
    // reading after a larger one replaced them.
    mutable pal::Mutex mutex_;
    mutable std::vector<std::unique_ptr<ProcedurePlan>> plans_ GUARDED_BY(mutex_);
    mutable std::vector<std::unique_ptr<Table>> tables_ GUARDED_BY(mutex_);
};

std::atomic<const ProxyPlan*> newestPlan{nullptr};
pal::Mutex planMaking;

ProxyPlan::ProxyPlan(const MIDL_STUBLESS_PROXY_INFO* info, const RPC_CLIENT_INTERFACE* interface)
    : info_(info), contents_(*info), interfaceInformation_(info->pStubDesc->RpcInterfaceInformation) {
    if (pal::rpc::ndr::FindSyntaxInfo(info, TransferSyntax::Ndr20)) offered_.push_back(TransferSyntax::Ndr20);
    if ((offered_.empty() || (interface->Flags & RPCFLG_HAS_MULTI_SYNTAXES)) &&
        pal::rpc::ndr::FindSyntaxInfo(info, TransferSyntax::Ndr64)) {
        offered_.push_back(TransferSyntax::Ndr64);
    }
    const RPC_SYNTAX_IDENTIFIER& id = interface->InterfaceId;
    interfaceId_ = {id.SyntaxGUID, id.SyntaxVersion.MajorVersion, id.SyntaxVersion.MinorVersion};
}

const ProxyPlan& ProxyPlan::Of(const MIDL_STUBLESS_PROXY_INFO* info, const RPC_CLIENT_INTERFACE* interface) {
    auto matches = [&](const ProxyPlan* plan) {
        return plan->info_ == info && memcmp(&plan->contents_, info, sizeof *info) == 0 &&
               plan->interfaceInformation_ == info->pStubDesc->RpcInterfaceInformation;
    };
    for (const ProxyPlan* plan = newestPlan.load(std::memory_order_acquire); plan; plan = plan->next_) {
        if (matches(plan)) return *plan;
    }
    pal::MutexLock lock(planMaking);
    const ProxyPlan* newest = newestPlan.load(std::memory_order_relaxed);
    for (const ProxyPlan* plan = newest; plan; plan = plan->next_) {
        if (matches(plan)) return *plan;
    }
    auto* plan = new ProxyPlan(info, interface);
    plan->next_ = newest;
    newestPlan.store(plan, std::memory_order_release);
    return *plan;
}

const ProcedurePlan* ProxyPlan::Find(TransferSyntax syntax, unsigned opnum) const {
    const Table* table = current_[syntax == TransferSyntax::Ndr64].load(std::memory_order_acquire);
    if (!table || opnum >= table->size) return nullptr;
    return table->plans[opnum].load(std::memory_order_acquire);
}

const ProcedurePlan& ProxyPlan::Procedure(TransferSyntax syntax, unsigned opnum) const {
    if (const ProcedurePlan* found = Find(syntax, opnum)) return *found;
    pal::MutexLock lock(mutex_);
    if (const ProcedurePlan* found = Find(syntax, opnum)) return *found;
    auto plan = std::make_unique<ProcedurePlan>();
    // A failure is not kept: the next call describes the procedure again and raises the same.
    RaiseIfFailed(pal::rpc::ndr::DescribeProcedure(info_, syntax, opnum, &plan->procedure));
    for (const pal::rpc::ndr::Param& param : plan->procedure.params) {
        if (!param.isReturn) {
            plan->arguments.push_back(
                {param.stackOffset, param.type == pal::rpc::ndr::ParamType::Long && param.byValue});
        }
    }
    std::sort(plan->arguments.begin(), plan->arguments.end(),
              [](const ProcedurePlan::Argument& a, const ProcedurePlan::Argument& b) { return a.slot < b.slot; });

    std::atomic<Table*>& current = current_[syntax == TransferSyntax::Ndr64];
    Table* table = current.load(std::memory_order_relaxed);
    if (!table || opnum >= table->size) {
        auto larger = std::make_unique<Table>(std::max<size_t>(size_t{opnum} + 1, table ? table->size * 2 : 0));
        for (size_t i = 0; table && i < table->size; ++i) {
            larger->plans[i].store(table->plans[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        table = larger.get();
        tables_.push_back(std::move(larger));
        current.store(table, std::memory_order_release);
    }
    table->plans[opnum].store(plan.get(), std::memory_order_release);
    plans_.push_back(std::move(plan));
    return *plans_.back();
}

}  // namespace

CLIENT_CALL_RETURN RPC_VAR_ENTRY NdrClientCall3(MIDL_STUBLESS_PROXY_INFO* pProxyInfo, ULONG nProcNum,
                                                void* pReturnValue, ...) {
    uint32_t fault = 0;
    if (PAL_CALL_GATE("NdrClientCall3", &fault, "%p, %u", static_cast<void*>(pProxyInfo), nProcNum)) {
        RpcRaiseException(static_cast<RPC_STATUS>(fault));
    }
    if (!pProxyInfo || !pProxyInfo->pStubDesc || !pProxyInfo->pStubDesc->RpcInterfaceInformation) {
        RpcRaiseException(RPC_S_INTERNAL_ERROR);
    }
    const auto* interface = static_cast<const RPC_CLIENT_INTERFACE*>(pProxyInfo->pStubDesc->RpcInterfaceInformation);
    const ProxyPlan& proxy = ProxyPlan::Of(pProxyInfo, interface);
    const std::vector<TransferSyntax>& offered = proxy.Offered();
    if (offered.empty()) RpcRaiseException(RPC_S_UNSUPPORTED_TRANS_SYN);
    const ProcedurePlan& preferred = proxy.Procedure(offered.front(), nProcNum);

    // The argument stack: the handle, then each argument in its own 8-byte slot; a procedure of the usual few
    // arguments has it here, without an allocation per call.
    constexpr size_t kSlotsHere = 16;
    const size_t slots = preferred.procedure.stackSize / 8;
    uint64_t slotsHere[kSlotsHere] = {};
    std::vector<uint64_t> slotsAllocated(slots > kSlotsHere ? slots : 0, 0);
    uint64_t* const frame = slots > kSlotsHere ? slotsAllocated.data() : slotsHere;
    va_list args;
    va_start(args, pReturnValue);
    const RPC_BINDING_HANDLE binding = va_arg(args, RPC_BINDING_HANDLE);
    for (const ProcedurePlan::Argument& argument : preferred.arguments) {
        uint64_t& slot = frame[argument.slot / 8];
        if (argument.promotedLong) {
            slot = static_cast<uint32_t>(va_arg(args, int));
        } else {
            slot = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        }
    }
    va_end(args);

    // Arguments the call cannot send are refused before anything goes to the server.
    RaiseIfFailed(pal::rpc::ndr::CheckRequest(preferred.procedure, frame));
    std::unique_ptr<pal::rpc::ClientChannel> channel =
        pal::rpc::ClientChannel::Open(binding, proxy.InterfaceId(), offered);
    // One marshal, in the syntax the connection speaks.
    const TransferSyntax syntax = channel->Syntax();
    const ProcedurePlan* negotiated = &preferred;
    if (syntax != offered.front()) {
        negotiated = &proxy.Procedure(syntax, nProcNum);
        if (negotiated->procedure.stackSize / 8 != slots) RpcRaiseException(RPC_S_INTERNAL_ERROR);
    }
    pal::rpc::OutgoingStub& request = channel->RequestBuffer();
    RaiseIfFailed(pal::rpc::ndr::MarshalRequest(negotiated->procedure, syntax, frame, &request));
    const pal::rpc::ClientChannel::Stub response = channel->Call(static_cast<uint16_t>(nProcNum), request,
                                                                 LargestResponse(negotiated->procedure, frame));
    int32_t result = 0;
    RaiseIfFailed(pal::rpc::ndr::UnmarshalResponse(negotiated->procedure, syntax, frame, response.data,
                                              response.size, &result));
    CLIENT_CALL_RETURN returned;
    returned.Simple = result;
    return returned;
}
