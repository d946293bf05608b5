#include "common/messages.h"

// Compiled with the DOS console code page as the execution character set: the Russian texts
// below are stored as code page 866 bytes.
const char Err_NoMemory[] = "Недостаточно памяти\n";
const char Err_OpenFile[] = "Ошибка открытия файла %s\n";
const char Err_ReadFile[] = "Ошибка чтения файла %s\n";
const char Err_WriteFile[] = "Ошибка записи файла %s\n";
const char Err_OpenPort[] = "\nНе могу открыть последовательный порт - %X\n";
