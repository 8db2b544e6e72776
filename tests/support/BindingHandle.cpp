// A binding handle to an ncalrpc endpoint, made from a string binding as the module makes its bindings.
#include "BindingHandle.h"

BindingHandle::BindingHandle(const std::string& endpoint) {
    std::u16string protocol = u"ncalrpc";
    std::u16string name(endpoint.begin(), endpoint.end());
    RPC_WSTR text = nullptr;
    status_ = RpcStringBindingComposeW(nullptr, protocol.data(), nullptr, name.data(), nullptr, &text);
    if (status_ == RPC_S_OK) status_ = RpcBindingFromStringBindingW(text, &handle_);
    if (text != nullptr) RpcStringFreeW(&text);
}

BindingHandle::~BindingHandle() {
    if (handle_ != nullptr) RpcBindingFree(&handle_);
}
