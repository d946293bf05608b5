// vantel: the receiving terminal at 4800 baud on COM2, showing the bytes as two-digit
// hexadecimal numbers, sixteen to a line.

#include <cstdint>
#include <cstdio>

#include "platform/dos.h"
#include "terminal/terminal.h"

uint16_t COM = 2;
int32_t Speed = 4800;
uint16_t bufSpace = 60000;

static int16_t symCnt;  // values shown on the current line

void StartLayout() { symCnt = 0; }

void ShowByte(uint8_t b)
{
    printf("%2.2x ", b);
    symCnt++;
    if (symCnt == 16) {
        printf("\n");
        symCnt = 0;
    }
}

void EnterLayout() { symCnt = 0; }

int main(int argc, char *argv[]) { RunTerminal(argc, argv); }
