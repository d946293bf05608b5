#include "tolvex/tolvex.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/messages.h"
#include "common/status.h"
#include "platform/dos.h"
#include "serial/async.h"

uint16_t Begin = 0x2000;
uint8_t Sync = 0xE6;

// The image's last byte must lie below this address of the processor unit.
const uint32_t MemoryEnd = 0xF7F8;
const uint32_t LengthUnknown = 0xFFFFFFFF;

#define KEY_ESC 27

// Shown instead of "O.K." when send waits ran out: the number of frame bytes not sent.
const char Err_SendFrame[] = "\rОшибка передачи - не передано байтов: %lu\n";

// The sender's own signal, 300 ms; internal, so that no program links two Beeps.
static void Beep(uint16_t Tone)
{
    sound(Tone);
    delay(300);
    nosound();
}

static void Usage()
{
    printf("Формат командной строки - \n\n");
    printf("  tolvex.exe fileName\n");
    printf("   где\n");
    printf("     fileName - название файла для передачи в\n");
    printf("                процессорный блок через RS232\n");
    printf("\n");
}

// Takes the one file name; a name too long for fName is a bad command line, never cut short.
uint8_t ParseCommandLine(int argc, char *argv[], char *fName)
{
    if (argc != 2 || strlen(argv[1]) >= fNameSize)
        return 0;
    strcpy(fName, argv[1]);
    return fName[0] != '\0';
}

// Every byte but the last adds into the pair as byte * 0x0101 (low byte, its carry and the byte
// again into the high byte); the last adds into the low byte alone.
uint16_t C_Summ(const uint8_t *buffer, uint32_t Volume)
{
    uint8_t cl = 0;
    uint8_t ch = 0;
    for (;;) {
        uint8_t byte = *buffer++;
        uint8_t carry = (cl + byte) > 0xFF ? 1 : 0;
        cl = static_cast<uint8_t>(cl + byte);
        if (--Volume == 0)
            break;
        ch = static_cast<uint8_t>(ch + byte + carry);
    }
    return static_cast<uint16_t>(ch * 256 + cl);
}

void PutHeader(uint8_t *buffer, uint32_t Volume)
{
    uint8_t *bufPnt = buffer;
    uint16_t endAddress = static_cast<uint16_t>(Begin + Volume - 1);
    *bufPnt++ = Sync;
    *bufPnt++ = static_cast<uint8_t>(Begin >> 8);
    *bufPnt++ = static_cast<uint8_t>(Begin);
    *bufPnt++ = static_cast<uint8_t>(endAddress >> 8);
    *bufPnt++ = static_cast<uint8_t>(endAddress);
}

void PutTrailer(uint8_t *buffer, uint32_t Volume)
{
    uint8_t *beginFile = buffer + FrameHeader;
    uint8_t *bufPnt = beginFile + Volume;
    uint16_t Summa = C_Summ(beginFile, Volume);
    *bufPnt++ = Sync;
    *bufPnt++ = static_cast<uint8_t>(Summa >> 8);
    *bufPnt++ = static_cast<uint8_t>(Summa);
}

// Only a regular file is an image, as on DOS: the host would open a directory and report
// nonsense about it, and would wait in the open of a FIFO until a writer came.
static bool IsRegularFile(const char *fName)
{
    std::error_code error;
    return std::filesystem::is_regular_file(fName, error);
}

// The length of the open file with its read position unchanged; all ones when it cannot be
// found or does not fit in 32 bits.
static uint32_t FileLength(FILE *cfSRC)
{
    long position = ftell(cfSRC);
    if (position < 0 || fseek(cfSRC, 0, SEEK_END) != 0)
        return LengthUnknown;
    long length = ftell(cfSRC);
    if (fseek(cfSRC, position, SEEK_SET) != 0 || length < 0)
        return LengthUnknown;
    if (static_cast<unsigned long>(length) > LengthUnknown)
        return LengthUnknown;
    return static_cast<uint32_t>(length);
}

// The serial ports the BIOS found: bits 9 to 11 of the equipment word.
static uint16_t EquipmentSerialPorts() { return (biosequip() >> 9) & 0x07; }

// Sends the lead byte and the frame on COM1 at 4800 baud, 8N1, with the percentage done after
// every byte; Esc aborts. Returns the program's exit status.
static int Transmit(uint8_t *buffer, uint32_t Volume)
{
    uint32_t bytCnt = 0;
    uint32_t lostCnt = 0;
    uint8_t *bufPnt = buffer;
    double procent;
    char Key;
    uint8_t scratch = 0;
    uint8_t *recivByt = &scratch;
    uint32_t frameSize = FrameHeader + Volume + FrameTrailer;

    Async_Set_Buffer_Size(2048);
    if (Async_Open(0, 4800, 8, 1, 0, 0) == 0) {
        Beep(2000);
        printf(Err_OpenPort, Async_BIOS_Port_Table[0]);
        return EquipmentSerialPorts() == 0 ? STATUS_NO_PORTS : STATUS_PORT_FAILED;
    }
    Async_Receive(recivByt);  // whatever came in since the open is dropped
    Async_Send(0);            // the lead byte the unit waits for

    while (bytCnt < frameSize) {
        if (!Async_Send(*bufPnt)) {
            Beep(2000);  // the byte is not sent again
            lostCnt++;
        }
        procent = (double)(bytCnt * 100 / frameSize);
        printf("\r%.0f%%", procent);
        if (kbhit()) {
            Key = (char)getch();
            if (Key == KEY_ESC) {
                printf("\nПередача прервана...\n");
                break;
            }
            Beep(100);
        }
        bufPnt++;
        bytCnt++;
    }

    int status = STATUS_ABORTED;  // Esc, or a break request that the machine gave as Esc
    if (bytCnt == frameSize) {
        status = STATUS_OK;
        // A frame with bytes missing is no load: say so rather than "O.K.".
        if (lostCnt == 0) {
            printf("\rO.K.\n");
        } else {
            printf(Err_SendFrame, (unsigned long)lostCnt);
            status = STATUS_SEND_FAILED;
        }
    }
    Async_Close();
    return status;
}

int main(int argc, char *argv[])
{
    char fName[fNameSize] = {0};
    FILE *cfSRC;
    uint32_t Volume;
    uint32_t bytesReaden;
    uint8_t *buffer;
    uint8_t *beginFile;

    if (!ParseCommandLine(argc, argv, fName)) {
        printf("\n\n");
        Usage();
        return STATUS_USAGE;
    }
    cfSRC = IsRegularFile(fName) ? fopen(fName, "rb") : NULL;
    if (cfSRC == NULL) {
        printf(Err_OpenFile, fName);
        exit(STATUS_FILE_FAILED);
    }
    Volume = FileLength(cfSRC);
    if (Volume > MemoryEnd - Begin) {
        fclose(cfSRC);
        printf("Файл слишком большой!\n");
        exit(STATUS_FILE_SIZE);
    }
    // The checksum needs at least one byte, and an empty load means nothing to the unit.
    if (Volume == 0) {
        fclose(cfSRC);
        printf("Файл пустой!\n");
        exit(STATUS_FILE_SIZE);
    }
    buffer = static_cast<uint8_t *>(
        calloc(static_cast<uint16_t>(FrameHeader + Volume + FrameTrailer), 1));
    if (buffer == NULL) {
        printf("%s", Err_NoMemory);
        exit(STATUS_NO_MEMORY);
    }
    PutHeader(buffer, Volume);
    beginFile = buffer + FrameHeader;
    bytesReaden = static_cast<uint32_t>(fread(beginFile, 1, Volume, cfSRC));
    fclose(cfSRC);
    if (bytesReaden != Volume) {
        printf(Err_ReadFile, fName);
        exit(STATUS_FILE_FAILED);
    }
    PutTrailer(buffer, Volume);

    int status = Transmit(buffer, Volume);
    free(buffer);  // the frame was held to the end of the run
    return status;
}
