#pragma once
// Files the programs write (a capture, a line trace) opened the way the kernel's rules for
// links and files in shared folders open them, whatever the host's sysctl says: in a sticky
// folder that anyone may write (/tmp), a link is followed only when it belongs to the caller
// or to the folder's owner, and an existing regular file or FIFO there that belongs to
// another user (not the folder's owner) is not opened for writing. A user's own link to their
// own file is followed as always.
//
// The name is resolved one component at a time below a descriptor of each folder, without
// following anything by itself, so every link on the way (not only the last) is checked, and
// nothing can be swapped in between a check and the open it allows.

#include <string>

#include "platform/posix/fd.h"

namespace pc::posix {

enum class WriteMode { truncate, append };

// What kept a name from being opened, beyond its errno.
enum class Refusal {
    none,                // the errno says it all
    foreign_link,        // another user's link in a sticky world-writable folder
    foreign_file,        // another user's file or FIFO in a sticky world-writable folder
    fifo_without_reader  // a FIFO that no process reads
};

struct CreateFailure {
    Refusal refusal = Refusal::none;
    int error = 0;      // errno: EACCES for a refused link or file, ENXIO for a FIFO
    std::string where;  // the link or file refused, as walked ("/tmp/run.trace")
};

struct CreateResult {
    Fd fd;  // valid when opened
    CreateFailure failure;
    bool ok() const { return fd.valid(); }
};

// Opens `path` for writing, non-blocking, created (mode 0666 less the umask) when it is not
// there, emptied (truncate) or written at its end (append) when it is.
CreateResult open_for_writing(const std::string &path, WriteMode mode);

// Turns an English text into the user's language (the host's tr()); none keeps the English.
using Translate = const char *(*)(const char *);

// Why `failure` kept the file from being opened, in words: a refusal's reason, else the
// errno's text.
std::string create_failure_text(const CreateFailure &failure, Translate translate = nullptr);

}  // namespace pc::posix
