// The service's option values, for both builds.
#include "ServiceOptions.h"

#include <errno.h>
#include <stdlib.h>

bool ParseNumber(const std::string& text, unsigned long long max, unsigned long long* value) {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    unsigned long long parsed = strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno != 0 || parsed > max) return false;
    *value = parsed;
    return true;
}

bool ParseMaxRequest(const std::string& text, size_t* bytes) {
    unsigned long long parsed;
    if (!ParseNumber(text, kLargestMaxRequest, &parsed) || parsed == 0) return false;
    *bytes = static_cast<size_t>(parsed);
    return true;
}

bool ParseFault(const std::string& mode, FaultModes* faults, std::string* error) {
    std::string name = mode.substr(0, mode.find('='));
    bool hasValue = mode.find('=') != std::string::npos;
    std::string value = hasValue ? mode.substr(mode.find('=') + 1) : std::string();
    if (name == "refuse-interface" && !hasValue) {
        faults->refuseInterface = true;
    } else if (name == "wrong-count" && !hasValue) {
        faults->wrongArrayCount = true;
    } else if (name == "drop" && !hasValue) {
        faults->dropConnection = true;
    } else if (name == "slow" && hasValue) {
        unsigned long long delay;
        if (!ParseNumber(value, kLongestDelayMs, &delay) || delay == 0) {
            *error = "slow needs a delay of 1 to " + std::to_string(kLongestDelayMs) + " milliseconds";
            return false;
        }
        faults->slowMs = static_cast<uint32_t>(delay);
    } else if (name == "fault-status" && hasValue) {
        std::string codeText = value.substr(0, value.find(','));
        bool hasOpnum = value.find(',') != std::string::npos;
        unsigned long long code, opnum = 0;
        if (!ParseNumber(codeText, 0xFFFFFFFFull, &code) || code == 0) {
            *error = "fault-status needs a non-zero 32-bit status";
            return false;
        }
        if (hasOpnum && !ParseNumber(value.substr(value.find(',') + 1), AGENT_RPC_PROCEDURE_COUNT - 1, &opnum)) {
            *error = "fault-status takes an opnum of 0, 1 or 2 after the status";
            return false;
        }
        for (unsigned i = 0; i < AGENT_RPC_PROCEDURE_COUNT; ++i) {
            if (!hasOpnum || i == opnum) faults->faultStatus[i] = static_cast<uint32_t>(code);
        }
    } else {
        *error = "unknown fault mode '" + mode + "'";
        return false;
    }
    return true;
}

std::string FaultSummary(const FaultModes& faults) {
    std::string summary;
    auto add = [&](const std::string& item) { summary += (summary.empty() ? "" : ", ") + item; };
    if (faults.refuseInterface) add("refuse-interface");
    for (unsigned i = 0; i < AGENT_RPC_PROCEDURE_COUNT; ++i) {
        if (faults.faultStatus[i] != 0) {
            add("fault-status=" + std::to_string(faults.faultStatus[i]) + "," + std::to_string(i));
        }
    }
    if (faults.wrongArrayCount) add("wrong-count");
    if (faults.slowMs > 0) add("slow=" + std::to_string(faults.slowMs));
    if (faults.dropConnection) add("drop");
    return summary.empty() ? "none" : summary;
}
