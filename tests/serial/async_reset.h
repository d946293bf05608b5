#pragma once
// Test-only: puts the driver's globals back to the values they start with, so that cases
// sharing one process do not see each other's state.

#include <cstring>

#include "serial/async.h"

inline void reset_async_globals()
{
    std::memset(Async_Buffer, 0, sizeof Async_Buffer);
    Async_Buffer_Max = 4096;
    Async_Buffer_Head = 0;
    Async_Buffer_Tail = 0;
    Async_Buffer_Used = 0;
    Async_MaxBufferUsed = 0;
    Async_Buffer_Overflow = 0;
    Async_Base = 0;
    Async_Irq = 0;
    Async_Open_Flag = 0;
    Modem_Control_Flag = 0;
    Async_Test_Flag = 0;
    Async_OriginalVector = nullptr;
    MaxInt = 32767;
}
