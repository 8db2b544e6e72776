// A binding handle to an ncalrpc endpoint, made from a string binding as the module makes its bindings.
#pragma once

#include <string>

#include "pal/rpc.h"

// Composed and bound at construction, freed at the end of the scope unless a test freed it already.
class BindingHandle {
public:
    explicit BindingHandle(const std::string& endpoint);
    ~BindingHandle();
    BindingHandle(const BindingHandle&) = delete;
    BindingHandle& operator=(const BindingHandle&) = delete;

    RPC_BINDING_HANDLE handle() const { return handle_; }
    RPC_BINDING_HANDLE* address() { return &handle_; }
    // RPC_S_OK, or the status of the compose or bind call that failed.
    RPC_STATUS status() const { return status_; }

private:
    RPC_BINDING_HANDLE handle_ = nullptr;
    RPC_STATUS status_ = RPC_S_OK;
};
