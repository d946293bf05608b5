/*
 * Sounds the speaker, blocks the caller through delay(), then silences it.
 */
#include "common/beep.h"

#include "platform/dos.h"

void Beep(uint16_t Tone)
{
    sound(Tone);
    delay(100);
    nosound();
}
