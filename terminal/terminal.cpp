// The receiving terminals' loop: one key and one received byte per pass, until Esc or until
// the capture buffer is full; then the capture goes to the output file in one block.

#include "terminal/terminal.h"

#include <cstdio>
#include <cstdlib>

#include "common/beep.h"
#include "common/messages.h"
#include "common/status.h"
#include "platform/dos.h"
#include "serial/async.h"
#include "terminal/prs_coml.h"

#define KEY_ESC 27
#define KEY_ENTER 13

static uint16_t EquipmentSerialPorts() { return (biosequip() >> 9) & 0x07; }

static uint16_t BiosComAddress(uint16_t com)
{
    uint16_t *comTable = (uint16_t *)MK_FP(0x0040, 0x0000);
    return comTable[com - 1];
}

static int IsShown(char flgOutpt) { return flgOutpt == 'D' || flgOutpt == 'A'; }

static int IsFiled(char flgOutpt) { return flgOutpt == 'F' || flgOutpt == 'A'; }

// Steps through the keyboard and the ring buffer until Esc or a full buffer; returns the
// number of bytes captured.
static uint16_t Capture(char flgOutpt, uint8_t *buffer)
{
    char Key;
    uint8_t recivCell = 0;
    uint8_t *recivByt = &recivCell;
    uint16_t bufCnt = 0;

    StartLayout();
    while (bufCnt < bufSpace) {
        if (kbhit()) {
            Key = (char)getch();
            if (Key == KEY_ESC)
                break;
            if (Key == KEY_ENTER) {
                printf("\n");
                EnterLayout();
            } else if (!Async_Send((uint8_t)Key)) {
                Beep(2000);
            }
        }
        if (Async_Receive(recivByt)) {
            buffer[bufCnt] = *recivByt;
            bufCnt++;
            if (IsShown(flgOutpt))
                ShowByte(*recivByt);
        }
    }
    return bufCnt;
}

// Writes the capture in one block and closes the file; a short write or a failed close (a full
// disk, a lost device) is reported, since the capture would otherwise be lost in silence.
static void WriteCapture(FILE *cfDST, const char *fName, const uint8_t *buffer, uint16_t bufCnt)
{
    size_t written = fwrite(buffer, 1, bufCnt, cfDST);
    int closed = fclose(cfDST);
    if (written != bufCnt || closed != 0) {
        printf(Err_WriteFile, fName);
        exit(STATUS_WRITE_FAILED);
    }
}

void RunTerminal(int argc, char *argv[])
{
    static char fName[FNAME_SIZE];
    char flgOutpt;
    uint16_t EquipList;
    uint16_t comAdr;
    FILE *cfDST = NULL;
    uint8_t *buffer;
    uint8_t scratch = 0;
    uint16_t bufCnt = 0;
    int status = STATUS_OK;

    flgOutpt = ParseCommandLine((int16_t)argc, argv, fName);
    if (flgOutpt == 0) {
        Usage();
        exit(STATUS_USAGE);
    }

    EquipList = EquipmentSerialPorts();
    if (EquipList == 0) {
        printf("На вашей машине нету портов COM!\n");
        exit(STATUS_NO_PORTS);
    }
    comAdr = BiosComAddress(COM);
    printf("\n\nАдрес вашего используемого порта COM%u - %X\n", COM, comAdr);

    if (IsFiled(flgOutpt)) {
        cfDST = fopen(fName, "wb");
        if (cfDST == NULL) {
            printf(Err_OpenFile, fName);
            exit(STATUS_FILE_FAILED);
        }
    }

    buffer = (uint8_t *)calloc(bufSpace, 1);
    if (buffer == NULL) {
        printf("%s", Err_NoMemory);
        exit(STATUS_NO_MEMORY);
    }

    Async_Set_Buffer_Size(2048);
    if (Async_Open((int16_t)(COM - 1), Speed, 8, 1, 0, 0) == 0) {
        Beep(2000);
        printf(Err_OpenPort, comAdr);
        status = STATUS_PORT_FAILED;  // the capture file is still written, empty
    } else {
        Async_Receive(&scratch);  // a byte that came in since the open is dropped
        Async_Send(0);
        bufCnt = Capture(flgOutpt, buffer);
    }

    Async_Close();
    if (IsFiled(flgOutpt))
        WriteCapture(cfDST, fName, buffer, bufCnt);
    exit(status);
}
