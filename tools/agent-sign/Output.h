// Where a command's output goes, written whole or not at all.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pal/host/descriptor.h"

// Where an output goes. A regular file, or a name that does not exist yet, is written into a file without a name
// in the same folder (O_TMPFILE), which gets a temporary name beside the final one only once complete and is
// renamed over it at once: readers see the old file or the whole new one, never a part, and a run killed at any
// moment leaves nothing behind. Where the file system has no unnamed files, the temporary is named from the
// start and removed when SIGTERM, SIGINT or SIGHUP ends the run. Temporaries of runs that were killed outright
// (SIGKILL between the naming and the rename) are removed by the next run that writes the same output. A symbolic
// link is followed: the file it names is replaced and the link stays. "-" and /dev/stdout are standard output,
// written once the output is complete. Anything else (a FIFO, a device, a socket, a directory) is refused: renaming
// over it would put a regular file in its place. So is an output that is one of the command's inputs.
class Output {
public:
    explicit Output(std::string path) : path_(std::move(path)) {}
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Refuses an output that is one of `inputs`.
    bool Open(const std::vector<std::string>& inputs);
    int fd() const { return file_.Get(); }
    const std::string& path() const { return path_; }
    // Puts the complete output in place: renamed over its target, or copied to standard output.
    bool Commit();

private:
    bool IsOneOf(const struct stat& output, const std::vector<std::string>& inputs);
    bool FindTarget();
    void RemoveStaleTemporaries();
    bool OpenBeside();
    bool NameTemporary();
    bool OpenSpool();
    bool CopySpoolToStandardOutput();

    std::string path_;
    std::string target_;
    std::string temporary_;  // the named temporary, while there is one
    bool unnamed_ = false;   // the file has no name yet
    bool toStandardOutput_ = false;
    pal::Descriptor file_;
};
