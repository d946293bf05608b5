// Standard output through a glibc cookie stream onto the machine's console.

#include "platform/machine/console_stream.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <sys/types.h>

#include "platform/machine/machine.h"

namespace pc {

namespace {

constexpr size_t block_size = 512;  // the DOS C library's buffer for a redirected stdout

char g_block[block_size];  // given to setvbuf: with a null buffer glibc picks its own size
FILE *g_original_stdout = nullptr;
FILE *g_console_stream = nullptr;

// Text mode: LF goes out as CR LF, every other byte as it is. A buffered block reaches the
// console in one write.
[[gnu::hot]] ssize_t write_console(void *, const char *buffer, size_t size)
{
    std::array<uint8_t, 2 * block_size> translated;
    size_t done = 0;
    while (done < size) {
        size_t length = 0;
        for (size_t end = std::min(size, done + block_size); done < end; ++done) {
            if (buffer[done] == '\n')
                translated[length++] = '\r';
            translated[length++] = static_cast<uint8_t>(buffer[done]);
        }
        if (!machine().console_write(std::span<const uint8_t>(translated.data(), length)))
            return -1;
    }
    return static_cast<ssize_t>(size);
}

}  // namespace

void attach_stdout_to_machine()
{
    if (g_console_stream)
        return;
    cookie_io_functions_t functions{};
    functions.write = write_console;
    FILE *stream = fopencookie(nullptr, "w", functions);
    if (!stream) {
        std::perror("console stream");
        return;
    }
    const int mode = machine().console_is_screen() ? _IONBF : _IOFBF;
    if (std::setvbuf(stream, mode == _IOFBF ? g_block : nullptr, mode, block_size) != 0)
        std::perror("console stream buffer");
    std::fflush(stdout);
    g_original_stdout = stdout;
    g_console_stream = stream;
    stdout = stream;
}

void flush_stdout()
{
    if (g_console_stream)
        std::fflush(g_console_stream);
}

void detach_stdout_from_machine()
{
    if (!g_console_stream)
        return;
    std::fflush(g_console_stream);
    stdout = g_original_stdout;
    std::fclose(g_console_stream);
    g_console_stream = nullptr;
}

}  // namespace pc
