/* The reference sender of the benchmarks: writes each byte of FILE to LINE when its character
 * time comes, to an absolute deadline, and nothing else. usage: bare_writer LINE RATE FILE */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    int line = open(argv[1], O_WRONLY | O_NOCTTY);
    FILE *file = fopen(argv[3], "rb");
    if (line < 0 || !file)
        return 1;
    long step = 10L * 1000000000L / atol(argv[2]); /* start, eight data bits, stop */
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int byte; (byte = getc(file)) != EOF;) {
        unsigned char c = (unsigned char)byte;
        if (write(line, &c, 1) != 1)
            return 1;
        due.tv_nsec += step;
        while (due.tv_nsec >= 1000000000L) {
            due.tv_nsec -= 1000000000L;
            due.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
    }
    return 0;
}
