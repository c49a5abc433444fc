// Starting a program from its open file, in place of the Windows form (a process created from
// a file the caller holds open with read sharing only, so that nobody can replace it between
// the caller's check and the start): the kernel runs the very file the descriptor holds
// (execveat with AT_EMPTY_PATH), whatever its name points to by then. For a script ("#!") the
// descriptor stays open in the started program, as its interpreter reads the script through
// /dev/fd. Any thread; between fork and exec the child calls async-signal-safe functions only.
//
// Linux cannot keep another process of the same user from writing the file in place while it
// is open (see updatefiles.h); renaming or linking something else over its name changes nothing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum StartOpenFileFlags : unsigned {
  start_detached = 1u,    // in a session of its own and not our child (nobody waits for it)
  start_null_stdio = 2u,  // standard input, output and error on /dev/null (else inherited)
};

// Starts the file open on fd with args (args[0] is the name it is given) in this process's
// environment and working directory. Returns 0 once the program runs, with *pid its process id
// (0 for a detached start), or the errno of the failed start: nothing ran then.
int start_open_file(int fd, const std::vector<std::string> &args, unsigned flags, int64_t *pid);

// Waits for a child started above to end; true when it exited normally, with its exit code.
bool wait_started_child(int64_t pid, int *exit_code);

}  // namespace platform
