// async: interrupt-driven driver for one COM port of the PC.

#include "serial/async.h"

#include "platform/dos.h"

// --- Hardware layout -------------------------------------------------------------------------
const uint16_t UART_THR = 0;
const uint16_t UART_RBR = 0;
const uint16_t UART_IER = 1;
const uint16_t UART_IIR = 2;
const uint16_t UART_LCR = 3;
const uint16_t UART_MCR = 4;
const uint16_t UART_LSR = 5;
const uint16_t UART_MSR = 6;
const uint16_t I8088_IMR = 0x21;
const uint16_t I8088_ICR = 0x20;

static const uint8_t I8088_EOI = 0x20;  // non-specific end of interrupt
static const uint8_t LCR_DLAB = 0x80;   // divisor latch access
static const uint8_t IER_RECEIVED_DATA = 0x01;
static const uint8_t IIR_NOT_A_UART = 0xF8;  // bits an 8250 never sets in its IIR
static const uint8_t MCR_DTR_RTS_OUT2 = 0x0B;
static const uint8_t MCR_OUT2 = 0x08;      // OUT2 gates the UART's interrupt line on a PC
static const uint8_t MCR_LOOP = 0x10;      // loop-back: TX to RX inside the UART
static const uint8_t LSR_THRE = 0x20;      // transmit holding register empty
static const uint8_t MSR_CTS = 0x10;       // clear to send
static const int16_t IRQ_VECTOR_BASE = 8;  // the master 8259 sends lines 0..7 as INT 8..15
static const int16_t ASYNC_STORAGE = 4096;

uint16_t *Async_BIOS_Port_Table = (uint16_t *)MK_FP(0x0040, 0);

const uint16_t Async_Num_Bauds = 19;
const Async_Baud_Row Async_Baud_Table[19] = {
    {50, 2304}, {75, 1536}, {110, 1047}, {134, 857}, {150, 768},  {300, 384}, {600, 192},
    {1200, 96}, {1800, 64}, {2000, 58},  {2400, 48}, {3600, 32},  {4800, 24}, {7200, 16},
    {9600, 12}, {19200, 6}, {38400, 3},  {57600, 2}, {115200, 1},
};

int16_t MaxInt = 32767;

// --- Receive ring buffer ----------------------------------------------------------------------
uint8_t Async_Buffer[4096];
int16_t Async_Buffer_Max = 4096;
volatile int16_t Async_Buffer_Head = 0;
volatile int16_t Async_Buffer_Tail = 0;
volatile int16_t Async_Buffer_Used = 0;
int16_t Async_MaxBufferUsed = 0;
uint8_t Async_Buffer_Overflow = 0;

// --- Port state -------------------------------------------------------------------------------
uint16_t Async_Base = 0;
int16_t Async_Irq = 0;
uint8_t Async_Open_Flag = 0;
uint8_t Modem_Control_Flag = 0;
uint8_t Async_Test_Flag = 0;
void (*Async_OriginalVector)() = 0;

// An interrupt is taken only at the entry of a platform service (a port access, a keyboard
// call...). The statements below that make no such call therefore run as one step with respect
// to Async_Isr, as a single instruction would on the PC.

static void Async_Reset_Buffer()
{
    Async_Buffer_Used = 0;
    Async_Buffer_Head = 0;
    Async_Buffer_Tail = 0;
    Async_MaxBufferUsed = 0;
    Async_Buffer_Overflow = 0;
}

// Runs with the line in service at the 8259, so it never interrupts itself; the machine saves
// the interrupt flag before the call and restores it on return, as INT and IRET do.
void Async_Isr()
{
    enable();  // higher-priority lines may nest; this one stays blocked until the EOI
    Async_Buffer[Async_Buffer_Head] = inportb(Async_Base + UART_RBR);

    int16_t next = Async_Buffer_Head + 1;
    if (next >= Async_Buffer_Max)
        next = 0;
    if (next == Async_Buffer_Tail) {
        Async_Buffer_Overflow = 1;  // full: the byte just stored is dropped
    } else {
        Async_Buffer_Head = next;
        // No platform call in this increment: indivisible with respect to the program.
        Async_Buffer_Used = Async_Buffer_Used + 1;
        if (Async_Buffer_Used > Async_MaxBufferUsed)
            Async_MaxBufferUsed = Async_Buffer_Used;
    }

    disable();
    outportb(I8088_ICR, I8088_EOI);
}

uint8_t Async_Receive(uint8_t *c)
{
    if (Async_Buffer_Head == Async_Buffer_Tail)
        return 0;
    *c = Async_Buffer[Async_Buffer_Tail];

    // The advance and the wrap are two writes, but no platform call lies between them, so the
    // interrupt routine never sees the tail at Async_Buffer_Max.
    Async_Buffer_Tail = Async_Buffer_Tail + 1;
    if (Async_Buffer_Tail >= Async_Buffer_Max)
        Async_Buffer_Tail = 0;

    // No platform call in this decrement: indivisible with respect to Async_Isr.
    Async_Buffer_Used = Async_Buffer_Used - 1;
    return 1;
}

void Async_Set_Buffer_Size(int16_t n)
{
    if (n < 2)
        n = 2;
    if (n > ASYNC_STORAGE)
        n = ASYNC_STORAGE;
    Async_Buffer_Max = n;
}

void Asinc_Clear_Buffer()
{
    disable();
    Async_Reset_Buffer();
    enable();
}

int16_t Async_Buffer_Char(uint16_t which)
{
    if (which != 0)
        return Async_MaxBufferUsed;
    if (Async_Buffer_Overflow)
        return -1;
    return Async_Buffer_Used;
}

// --- Port setup -------------------------------------------------------------------------------

// The divisor for Baud_Rate, or 0 when the table has no such rate.
static uint16_t Async_Divisor(int32_t Baud_Rate)
{
    for (uint16_t i = 0; i < Async_Num_Bauds; i++)
        if (Async_Baud_Table[i].Baud_Rate == Baud_Rate)
            return Async_Baud_Table[i].Divisor;
    return 0;
}

static uint8_t Async_Line_Control(int16_t Word_Size, int16_t Stop_Bits, int16_t Parity)
{
    uint8_t lcr;
    switch (Word_Size) {
    case 5: lcr = 0x00; break;
    case 6: lcr = 0x01; break;
    case 7: lcr = 0x02; break;
    default: lcr = 0x03; break;  // eight data bits
    }
    if (Stop_Bits == 2)
        lcr |= 0x04;
    if (Parity == 1)
        lcr |= 0x18;  // parity on, even
    else if (Parity == 2)
        lcr |= 0x08;  // parity on, odd
    return lcr;
}

static void Async_Program_Line(uint16_t divisor, uint8_t lcr)
{
    outportb(Async_Base + UART_LCR, LCR_DLAB);
    outportb(Async_Base + 0, divisor & 0xFF);  // divisor latch, low byte
    outportb(Async_Base + 1, divisor >> 8);    // divisor latch, high byte
    outportb(Async_Base + UART_LCR, lcr);      // closes the latch
}

// Unmasks the line and enables the received-data interrupt, interrupts off throughout.
static void Async_Enable_Receive()
{
    disable();
    inportb(Async_Base + UART_LSR);  // clear a pending line status
    inportb(Async_Base + UART_RBR);  // and a stale received byte
    outportb(I8088_IMR, inportb(I8088_IMR) & ~(1 << Async_Irq));
    outportb(Async_Base + UART_IER, IER_RECEIVED_DATA);
    uint8_t mcr = inportb(Async_Base + UART_MCR) | MCR_OUT2;  // DTR, RTS, OUT1 kept
    if (Async_Test_Flag)
        mcr |= MCR_LOOP;
    outportb(Async_Base + UART_MCR, mcr);
    enable();
}

uint8_t Async_Open(int16_t Com_Port, int32_t Baud_Rate, int16_t Word_Size, int16_t Stop_Bits,
                   int16_t Parity, int16_t Modem_Control)
{
    if (Com_Port < 0 || Com_Port > 3)
        return 0;
    uint16_t divisor = Async_Divisor(Baud_Rate);
    if (divisor == 0)
        return 0;

    if (Async_Open_Flag)
        Async_Close();

    uint16_t base = Async_BIOS_Port_Table[Com_Port];
    if (base == 0 || (base >> 8) > 6)
        return 0;  // not installed, or a line the master 8259 does not have
    Async_Base = base;
    Async_Irq = ((base & 0xFF00) >> 8) + 1;

    if (inportb(Async_Base + UART_IIR) & IIR_NOT_A_UART)
        return 0;

    Async_Reset_Buffer();
    Async_Open_Flag = 0;
    Modem_Control_Flag = 0;

    Async_Program_Line(divisor, Async_Line_Control(Word_Size, Stop_Bits, Parity));
    Async_OriginalVector = getvect(Async_Irq + IRQ_VECTOR_BASE);
    setvect(Async_Irq + IRQ_VECTOR_BASE, Async_Isr);
    Async_Enable_Receive();

    if (Modem_Control != 0)
        Modem_Control_Flag = 1;
    Async_Open_Flag = 1;
    return 1;
}

void Async_Close()
{
    if (!Async_Open_Flag)
        return;

    disable();
    outportb(I8088_IMR, inportb(I8088_IMR) | (1 << Async_Irq));
    outportb(Async_Base + UART_IER, 0);
    outportb(Async_Base + UART_MCR, 0);  // drops DTR, RTS, OUT2 and loop-back
    enable();

    setvect(Async_Irq + IRQ_VECTOR_BASE, Async_OriginalVector);
    Async_Open_Flag = 0;
}

// --- Transmit ---------------------------------------------------------------------------------

// Polls `reg` until `bit` is on, taking one from `budget` per read that finds it off.
static void Async_Wait_For(uint16_t reg, uint8_t bit, int16_t &budget)
{
    while (budget != 0) {
        if (inportb(Async_Base + reg) & bit)
            return;
        budget--;
    }
}

uint8_t Async_Send(uint8_t c)
{
    if (!Async_Open_Flag)
        return 0;

    outportb(Async_Base + UART_MCR,
             Async_Test_Flag ? (MCR_DTR_RTS_OUT2 | MCR_LOOP) : MCR_DTR_RTS_OUT2);
    int16_t budget = MaxInt;
    if (Modem_Control_Flag) {
        Async_Wait_For(UART_MSR, MSR_CTS, budget);
        if (budget != 0)
            budget = MaxInt;  // the transmitter wait gets a full budget of its own
    }
    Async_Wait_For(UART_LSR, LSR_THRE, budget);
    if (budget == 0)
        return 0;

    disable();
    outportb(Async_Base + UART_THR, c);
    enable();
    return 1;
}

void Async_Test(int16_t on) { Async_Test_Flag = (on != 0) ? 1 : 0; }
