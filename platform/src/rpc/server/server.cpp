// pal::RpcServer: serves an interface's procedures over a listener, unmarshalling each request and marshalling
// its reply with the NDR engine and the interface's own stub data.
#include <stdio.h>

#include <map>

#include "rpc/server/server.h"
#include "pal/host/rpcserver.h"
#include "rpc/wire/ndr_server.h"

namespace pal {
namespace {

using rpc::TransferSyntax;

// The procedures' descriptions per syntax, read once at start; read-only afterwards, shared by the workers.
struct ServedInterface {
    std::map<TransferSyntax, std::vector<rpc::ndr::Procedure>> procedures;
    RpcProcedure procedure;
};

rpc::ServerReply Fault(DWORD status, bool didNotExecute = false) {
    rpc::ServerReply reply;
    reply.faultStatus = status;
    reply.didNotExecute = didNotExecute;
    return reply;
}

rpc::ServerReply Dispatch(const ServedInterface& served, const rpc::ServerRequest& request) {
    const auto syntax = served.procedures.find(request.syntax);
    if (syntax == served.procedures.end()) return Fault(RPC_S_UNSUPPORTED_TRANS_SYN, true);
    if (request.opnum >= syntax->second.size()) return Fault(RPC_S_PROCNUM_OUT_OF_RANGE, true);
    const rpc::ndr::Procedure& procedure = syntax->second[request.opnum];

    std::vector<RpcValue> inValues;
    DWORD status = rpc::ndr::UnmarshalRequest(procedure, request.syntax, request.stub, request.size, &inValues);
    if (status != RPC_S_OK) return Fault(status, true);

    RpcProcedureReply answer;
    try {
        answer = served.procedure(request.opnum, inValues, request.caller);
    } catch (...) {
        return Fault(RPC_S_CALL_FAILED);
    }
    rpc::ServerReply reply;
    if (answer.dropConnection) {
        reply.dropConnection = true;
        return reply;
    }
    if (answer.faultStatus != 0) return Fault(answer.faultStatus);
    status = rpc::ndr::MarshalResponse(procedure, request.syntax, inValues, answer, &reply.stub);
    if (status != RPC_S_OK) return Fault(status);
    // Moving a value leaves its bytes where they are, so the borrowed arrays stay valid in the reply.
    reply.values = std::move(inValues);
    reply.values.reserve(reply.values.size() + answer.outValues.size());
    for (RpcValue& value : answer.outValues) reply.values.push_back(std::move(value));
    return reply;
}

class ListeningServer : public RpcServer {
public:
    explicit ListeningServer(std::unique_ptr<rpc::Listener> listener) : listener_(std::move(listener)) {}
    ~ListeningServer() override { Stop(); }
    void Stop() override {
        if (listener_) listener_->Stop();
    }
    std::string SocketFolder() const override { return listener_->SocketFolder(); }

private:
    std::unique_ptr<rpc::Listener> listener_;
};

}  // namespace

std::unique_ptr<RpcServer> RpcServer::Start(const MIDL_STUBLESS_PROXY_INFO* interfaceInfo,
                                            const RpcServerOptions& options, RpcProcedure procedure,
                                            std::string* error) {
    if (!interfaceInfo || !interfaceInfo->pStubDesc || !interfaceInfo->pStubDesc->RpcInterfaceInformation) {
        *error = "the interface information names no interface";
        return nullptr;
    }
    if (options.procedureCount == 0 || !procedure) {
        *error = "no procedures to serve";
        return nullptr;
    }
    const auto* interface =
        static_cast<const RPC_CLIENT_INTERFACE*>(interfaceInfo->pStubDesc->RpcInterfaceInformation);

    auto served = std::make_shared<ServedInterface>();
    served->procedure = std::move(procedure);
    const std::pair<TransferSyntax, bool> syntaxes[] = {{TransferSyntax::Ndr20, options.acceptNdr20},
                                                        {TransferSyntax::Ndr64, options.acceptNdr64}};
    for (const auto& [syntax, accepted] : syntaxes) {
        if (!accepted) continue;
        std::vector<rpc::ndr::Procedure>& described = served->procedures[syntax];
        described.resize(options.procedureCount);
        for (uint32_t opnum = 0; opnum < options.procedureCount; ++opnum) {
            const DWORD status = rpc::ndr::DescribeProcedure(interfaceInfo, syntax, opnum, &described[opnum]);
            if (status != RPC_S_OK) {
                char text[160];
                snprintf(text, sizeof(text), "the %s format data of procedure %u cannot be served (status %u)",
                         syntax == TransferSyntax::Ndr64 ? "NDR64" : "NDR", opnum, status);
                *error = text;
                return nullptr;
            }
        }
    }

    rpc::ListenerOptions listenerOptions;
    listenerOptions.endpoints = options.endpoints;
    listenerOptions.interfaceId = {interface->InterfaceId.SyntaxGUID, interface->InterfaceId.SyntaxVersion.MajorVersion,
                                   interface->InterfaceId.SyntaxVersion.MinorVersion};
    listenerOptions.knowInterface = options.knowInterface;
    listenerOptions.acceptNdr20 = options.acceptNdr20;
    listenerOptions.acceptNdr64 = options.acceptNdr64;
    listenerOptions.maxRequestSize = options.maxRequestSize;
    listenerOptions.socketMode = options.socketMode;
    listenerOptions.socketGroup = options.socketGroup;
    std::unique_ptr<rpc::Listener> listener = rpc::Listener::Start(
        listenerOptions, [served](const rpc::ServerRequest& request) { return Dispatch(*served, request); }, error);
    if (!listener) return nullptr;
    return std::make_unique<ListeningServer>(std::move(listener));
}

}  // namespace pal
