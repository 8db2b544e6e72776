// What the tools share in reading their command lines.
#include "CommandLine.h"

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
