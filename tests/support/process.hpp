// Shell commands run to their end.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace test_support {

struct CommandResult {
    int status;       // the exit status; -1 when the command did not exit normally
    std::string out;  // its standard output
};

// Runs `command` with /bin/sh and waits for it; its exit status and standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buf[4096];
    for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, pipe)) > 0;) {
        result.out.append(buf, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace test_support
