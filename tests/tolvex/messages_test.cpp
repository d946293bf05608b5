// The shared message texts are stored as code page 866 bytes.

#include <string>

#include <gtest/gtest.h>

#include "common/messages.h"

namespace {

struct MessageCase {
    const char *name;
    const char *text;
    std::string expected;  // code page 866
};

TEST(Messages, AreCodePage866Bytes)
{
    const MessageCase cases[] = {
        {"Err_NoMemory", Err_NoMemory,
         "\x8D\xA5\xA4\xAE\xE1\xE2\xA0\xE2\xAE\xE7\xAD\xAE"  // Недостаточно
         " \xAF\xA0\xAC\xEF\xE2\xA8\n"},                     // памяти
        {"Err_OpenFile", Err_OpenFile,
         "\x8E\xE8\xA8\xA1\xAA\xA0"           // Ошибка
         " \xAE\xE2\xAA\xE0\xEB\xE2\xA8\xEF"  // открытия
         " \xE4\xA0\xA9\xAB\xA0 %s\n"},       // файла
        {"Err_ReadFile", Err_ReadFile,
         "\x8E\xE8\xA8\xA1\xAA\xA0"      // Ошибка
         " \xE7\xE2\xA5\xAD\xA8\xEF"     // чтения
         " \xE4\xA0\xA9\xAB\xA0 %s\n"},  // файла
        {"Err_WriteFile", Err_WriteFile,
         "\x8E\xE8\xA8\xA1\xAA\xA0"      // Ошибка
         " \xA7\xA0\xAF\xA8\xE1\xA8"     // записи
         " \xE4\xA0\xA9\xAB\xA0 %s\n"},  // файла
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::string(c.text), c.expected) << c.name;
}

}  // namespace
