// merlak: the receiving terminal at 1200 baud on COM2, showing the bytes as characters in
// groups of three, nineteen groups to a line.

#include <cstdint>
#include <cstdio>

#include "platform/dos.h"
#include "terminal/terminal.h"

uint16_t COM = 2;
int32_t Speed = 1200;
uint16_t bufSpace = 60000;

static int16_t symCnt;  // characters shown in the current group
static int16_t grpCnt;  // groups completed on the current line

void StartLayout()
{
    symCnt = 0;
    grpCnt = 0;
}

void ShowByte(uint8_t b)
{
    printf("%c", b);
    symCnt++;
    if (symCnt == 3) {
        if (grpCnt == 18) {
            printf("\n");
            symCnt = 0;
            grpCnt = 0;
        } else {
            printf(" ");
            symCnt = 0;
            grpCnt++;
        }
    }
}

// A partly filled group goes on after the line break.
void EnterLayout() { grpCnt = 0; }

int main(int argc, char *argv[]) { RunTerminal(argc, argv); }
