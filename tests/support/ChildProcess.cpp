// A tool started as a real child process, with pipes to its standard input, output and error.
#include "ChildProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace {
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    int input[2], output[2], error[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return;
    }
    if (pipe2(error, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        return;
    }
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
    pid_t child = -1;
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = child;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    close(error[1]);
    in_ = input[1];
    out_.fd = output[0];
    err_.fd = error[0];
    signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && exitStatus_ < 0) {
        kill(pid_, SIGKILL);
        Wait();
    }
    CloseInput();
    if (out_.fd >= 0) close(out_.fd);
    if (err_.fd >= 0) close(err_.fd);
}

void ChildProcess::ReadAvailable(int timeoutMs) {
    pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    Stream* streams[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0 || streams[i]->fd < 0) continue;
        char chunk[4096];
        ssize_t count = read(streams[i]->fd, chunk, sizeof chunk);
        if (count > 0) {
            streams[i]->text.append(chunk, static_cast<size_t>(count));
        } else if (count == 0) {
            close(streams[i]->fd);
            streams[i]->fd = -1;
        }
    }
}

bool ChildProcess::WaitFor(Stream& stream, const std::string& text, int timeoutMs) {
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        size_t found = stream.text.find(text, stream.searched);
        if (found != std::string::npos) {
            stream.searched = found + text.size();
            return true;
        }
        int64_t left = deadline - NowMs();
        if (left <= 0 || (out_.fd < 0 && err_.fd < 0)) return false;
        ReadAvailable(static_cast<int>(left > 100 ? 100 : left));
    }
}

void ChildProcess::WriteLine(const std::string& line) {
    std::string withNewline = line + "\n";
    if (in_ >= 0) {
        ssize_t ignored = write(in_, withNewline.data(), withNewline.size());
        (void)ignored;
    }
}

void ChildProcess::CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void ChildProcess::Signal(int signalNumber) {
    if (pid_ > 0 && exitStatus_ < 0) kill(pid_, signalNumber);
}

int ChildProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    if (exitStatus_ >= 0) return exitStatus_;
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            while (out_.fd >= 0 || err_.fd >= 0) ReadAvailable(100);
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        if (NowMs() > deadline) {
            kill(pid_, SIGKILL);
            deadline = NowMs() + 5000;
        }
        ReadAvailable(50);
    }
}
