#pragma once
// async: interrupt-driven driver for one COM port of the PC (8250 UART, master 8259).
//
// Reception: the UART's received-data interrupt runs Async_Isr, which puts each byte into a
// ring buffer; the program takes bytes out with Async_Receive. Transmission: Async_Send polls
// the UART with bounded waits and writes one byte. Async_Close masks the line, quiets the UART
// and puts the saved interrupt vector back.
//
// For calls the programs never make:
// - Async_Set_Buffer_Size clamps its size into 2..4096, so the ring never leaves the storage.
// - Async_Open with a Com_Port outside 0..3 or a rate not in Async_Baud_Table returns 0 at once,
//   before anything else: no register is touched and a port already open stays open.
// - A BIOS table word whose high byte exceeds 6 would need an interrupt line above 7 (the second
//   controller, which the driver does not program): Async_Open treats it as a port that is not
//   installed, after closing an open port, and leaves Async_Base, Async_Irq and the hardware of
//   that address alone.
// - Async_Send with no port open returns 0 and touches no register.

#include <cstdint>

// --- Hardware layout -------------------------------------------------------------------------
extern const uint16_t UART_THR;   // transmit holding register (write)
extern const uint16_t UART_RBR;   // receive buffer register (read)
extern const uint16_t UART_IER;   // interrupt enable register
extern const uint16_t UART_IIR;   // interrupt identification register
extern const uint16_t UART_LCR;   // line control register
extern const uint16_t UART_MCR;   // modem control register
extern const uint16_t UART_LSR;   // line status register
extern const uint16_t UART_MSR;   // modem status register
extern const uint16_t I8088_IMR;  // master 8259's mask register (I/O port)
extern const uint16_t I8088_ICR;  // master 8259's command port (I/O port)

// The BIOS data area's table of COM port base addresses, COM1 first, 0 when absent.
extern uint16_t *Async_BIOS_Port_Table;

struct Async_Baud_Row {
    int32_t Baud_Rate;
    uint16_t Divisor;  // 115200 / Baud_Rate, as the UART's divisor latch takes it
};
extern const uint16_t Async_Num_Bauds;
extern const Async_Baud_Row Async_Baud_Table[19];

// Status polls a transmit wait may take before it gives up; read afresh by every wait.
extern int16_t MaxInt;

// --- Receive ring buffer ----------------------------------------------------------------------
// Head is written only by Async_Isr, tail only by Async_Receive (apart from the resets).
extern uint8_t Async_Buffer[4096];
extern int16_t Async_Buffer_Max;
extern volatile int16_t Async_Buffer_Head;
extern volatile int16_t Async_Buffer_Tail;
extern volatile int16_t Async_Buffer_Used;
extern int16_t Async_MaxBufferUsed;
extern uint8_t Async_Buffer_Overflow;

// --- Port state -------------------------------------------------------------------------------
extern uint16_t Async_Base;
extern int16_t Async_Irq;
extern uint8_t Async_Open_Flag;
extern uint8_t Modem_Control_Flag;
extern uint8_t Async_Test_Flag;
extern void (*Async_OriginalVector)();

// --- Routines ---------------------------------------------------------------------------------
void Async_Isr();
uint8_t Async_Receive(uint8_t *c);
void Async_Set_Buffer_Size(int16_t n);
void Asinc_Clear_Buffer();
int16_t Async_Buffer_Char(uint16_t which);

uint8_t Async_Open(int16_t Com_Port, int32_t Baud_Rate, int16_t Word_Size, int16_t Stop_Bits,
                   int16_t Parity, int16_t Modem_Control);
void Async_Close();
uint8_t Async_Send(uint8_t c);
void Async_Test(int16_t on);
