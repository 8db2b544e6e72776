// What the tools share in reading their command lines.
#pragma once

#include <string>

// One argument as given: "--name=value" is the option --name with an inline value; anything else is all name.
struct CommandLineOption {
    std::string name;
    std::string inlineValue;
    bool hasInlineValue = false;
};

CommandLineOption SplitOption(const std::string& argument);

// The option's value: its inline value, or else the next argument, which `*index` then moves past. Null when
// there is neither.
const char* OptionValue(const CommandLineOption& option, int argc, char** argv, int* index);
