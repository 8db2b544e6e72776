// A tool started as a real child process, with pipes to its standard input, output and error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ChildProcess {
public:
    // Starts `arguments[0]` with the rest as its arguments and this process's environment.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Reads standard output (or error) until a line containing `text` arrives; false on timeout or end.
    bool WaitForOutput(const std::string& text, int timeoutMs = 10000) { return WaitFor(out_, text, timeoutMs); }
    bool WaitForError(const std::string& text, int timeoutMs = 10000) { return WaitFor(err_, text, timeoutMs); }

    // Reads whatever output arrives within `timeoutMs`.
    void Pump(int timeoutMs) { ReadAvailable(timeoutMs); }

    void WriteLine(const std::string& line);
    void CloseInput();
    void Signal(int signalNumber);
    // Waits for the process to end, reading the rest of its output; the exit status, 128 + signal when killed.
    int Wait(int timeoutMs = 20000);

    const std::string& Output() const { return out_.text; }
    const std::string& ErrorOutput() const { return err_.text; }

private:
    struct Stream {
        int fd = -1;
        std::string text;
        size_t searched = 0;
    };
    bool WaitFor(Stream& stream, const std::string& text, int timeoutMs);
    void ReadAvailable(int timeoutMs);

    pid_t pid_ = -1;
    int in_ = -1;
    Stream out_;
    Stream err_;
    int exitStatus_ = -1;
};
