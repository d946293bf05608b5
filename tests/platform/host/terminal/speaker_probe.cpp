// Sounds two tones through the host speaker, as Beep does, and prints "done".

#include <cstdio>

#include "platform/host/terminal/terminal_parts.h"

int main()
{
    std::unique_ptr<pc::Speaker> speaker = pc::host::make_speaker();
    for (unsigned frequency : {2000u, 100u}) {
        speaker->start_tone(frequency);
        speaker->stop_tone();
    }
    std::printf("done\n");
    return 0;
}
