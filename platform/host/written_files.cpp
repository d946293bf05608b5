// The files a program writes (a terminal's capture) are opened the safe way for shared sticky
// folders (platform/posix/safe_create.h), and without waiting for a FIFO's reader, while the
// program goes on calling the C library's fopen as it always has. The executables are linked
// with --wrap=fopen (and fopen64), so their calls come here: a mode that writes takes the
// safe walk, and any other passes straight on to the C library.
//
// A name refused by the walk is reported in one line, with the file and the reason; fopen then
// fails as for any file that cannot be opened, and the program says so in its own words.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

#include "platform/host/process/report.h"
#include "platform/host/process/translate.h"
#include "platform/posix/outside_text.h"
#include "platform/posix/safe_create.h"

extern "C" {
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fopen64(const char *path, const char *mode);
FILE *__wrap_fopen(const char *path, const char *mode);
FILE *__wrap_fopen64(const char *path, const char *mode);
}

namespace {

constexpr const char *refused_message = N_("%s: not opened for writing: %s");

const char *translated(const char *english) { return pc::host::tr(english); }

// "w" and "a" and their forms with 'b', 'e' or 'x'; "w+" and "a+" read as well, which the
// programs never ask for, and go to the C library as they are.
bool writes_only(const char *mode)
{
    return (mode[0] == 'w' || mode[0] == 'a') && std::strchr(mode, '+') == nullptr;
}

// The stream waits for its reader as the program expects: only the open must not wait.
FILE *stream_on(pc::Fd fd, const char *mode)
{
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return nullptr;
    FILE *stream = ::fdopen(fd.get(), mode);
    if (stream)
        fd.release();
    return stream;
}

FILE *open_for_writing(const char *path, const char *mode)
{
    const pc::posix::WriteMode how =
        mode[0] == 'a' ? pc::posix::WriteMode::append : pc::posix::WriteMode::truncate;
    pc::posix::CreateResult file = pc::posix::open_for_writing(path, how);
    if (file.ok())
        return stream_on(std::move(file.fd), mode);
    if (file.failure.refusal != pc::posix::Refusal::none)
        pc::host::report(pc::host::tr(refused_message, pc::posix::shown_safely(path),
                                      pc::posix::create_failure_text(file.failure, translated)));
    errno = file.failure.error;
    return nullptr;
}

}  // namespace

FILE *__wrap_fopen(const char *path, const char *mode)
{
    if (!path || !mode || !writes_only(mode))
        return __real_fopen(path, mode);
    return open_for_writing(path, mode);
}

FILE *__wrap_fopen64(const char *path, const char *mode)
{
    if (!path || !mode || !writes_only(mode))
        return __real_fopen64(path, mode);
    return open_for_writing(path, mode);
}
