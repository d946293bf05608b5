#pragma once
// The PC speaker: interval timer channel 2 feeding the speaker gate.

namespace pc {

class Speaker {
public:
    virtual ~Speaker() = default;
    virtual void start_tone(unsigned frequency) = 0;
    virtual void stop_tone() = 0;
};

}  // namespace pc
