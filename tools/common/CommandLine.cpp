// What the tools share in reading their command lines and writing JSON.
#include "CommandLine.h"

#include <stdio.h>

CommandLineOption SplitOption(const std::string& argument) {
    CommandLineOption option;
    size_t equals = argument.find('=');
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        option.name = argument.substr(0, equals);
        option.inlineValue = argument.substr(equals + 1);
        option.hasInlineValue = true;
    } else {
        option.name = argument;
    }
    return option;
}

const char* OptionValue(const CommandLineOption& option, int argc, char** argv, int* index) {
    if (option.hasInlineValue) return option.inlineValue.c_str();
    if (*index + 1 >= argc) return nullptr;
    return argv[++*index];
}

std::string JsonQuoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}
