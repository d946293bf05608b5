/* The terminals' floor in the benchmarks: waits on the keyboard and LINE, shows each byte read
 * from LINE on standard output as it comes and keeps it; Esc ends the run and writes what was
 * kept to FILE. It does nothing else, so its CPU per byte is what any terminal spends that reads
 * each byte as it comes: a wait, a read and a write. usage: bare_reader LINE [FILE] */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

enum { capture_max = 60000, escape = 0x1b };

static unsigned char kept[capture_max];
static size_t kept_count;

static int make_raw(int fd, struct termios *before)
{
    struct termios raw;
    if (tcgetattr(fd, before) != 0)
        return -1;
    raw = *before;
    cfmakeraw(&raw);
    return tcsetattr(fd, TCSANOW, &raw);
}

/* One pass: reads what the line holds, shows and keeps it. 0 when the line is gone. */
static int take_line(int line)
{
    unsigned char bytes[256];
    ssize_t count = read(line, bytes, sizeof bytes);
    if (count <= 0)
        return count < 0 && (errno == EAGAIN || errno == EINTR);
    if (write(STDOUT_FILENO, bytes, (size_t)count) != count)
        return 0;
    for (ssize_t i = 0; i < count && kept_count < capture_max; ++i)
        kept[kept_count++] = bytes[i];
    return 1;
}

/* 1 when the keys read hold an Esc or the keyboard is gone. */
static int escape_typed(void)
{
    unsigned char keys[64];
    ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
    for (ssize_t i = 0; i < count; ++i) {
        if (keys[i] == escape)
            return 1;
    }
    return count == 0;
}

static int write_kept(const char *path)
{
    FILE *file = fopen(path, "wb");
    if (!file)
        return 1;
    size_t written = fwrite(kept, 1, kept_count, file);
    return (fclose(file) != 0 || written != kept_count);
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        return 2;
    int line = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios keyboard_before, line_before;
    if (line < 0 || make_raw(line, &line_before) != 0 ||
        make_raw(STDIN_FILENO, &keyboard_before) != 0)
        return 1;
    fputs("ready\r\n", stdout);
    fflush(stdout);
    struct pollfd watch[2] = {{.fd = STDIN_FILENO, .events = POLLIN},
                              {.fd = line, .events = POLLIN}};
    for (int running = 1; running;) {
        if (poll(watch, 2, -1) < 0)
            break;
        if (watch[1].revents)
            running = take_line(line);
        if (watch[0].revents && escape_typed())
            running = 0;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &keyboard_before);
    tcsetattr(line, TCSANOW, &line_before);
    return argc == 3 ? write_kept(argv[2]) : 0;
}
