// Why a call of the module returned 0: the module's own trace lines and the RPC runtime's events, heard while
// the commands run by a trace session of this process alone, which needs no tracing group.
#pragma once

#include <memory>
#include <string>
#include <vector>

class CallReasons {
public:
    CallReasons();
    ~CallReasons();
    CallReasons(const CallReasons&) = delete;
    CallReasons& operator=(const CallReasons&) = delete;

    // Starts listening. Comes before the module is loaded, so that its providers find the session when they
    // register. False, with the reason in `error`, when no reasons can be had; the commands run all the same.
    bool Start(std::string* error);
    // Forgets what was heard so far: called before each command.
    void Clear();
    // What was heard since Clear, one line each: the runtime's events with their status named and explained,
    // and the module's trace lines.
    std::vector<std::string> Take();

    struct Listener;

private:
    std::unique_ptr<Listener> listener_;
};
