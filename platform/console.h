#pragma once
// Where the program's standard output goes once the text-mode translation is done: the user's
// terminal or a file or pipe (each shown through the code page 866 glyph table in the locale's
// encoding), or a recorder in the simulated machine.

#include <cstdint>
#include <span>

namespace pc {

class Console {
public:
    virtual ~Console() = default;
    // True when the output is shown as it comes: a screen, or a log that the platform's messages
    // share (standard error into the same pipe or file). Standard output is then unbuffered,
    // so a message finds before it what the program wrote before it.
    virtual bool is_screen() const = 0;
    // Bytes as the program wrote them (code page 866), line feeds already turned into CR LF.
    // Returns false when the output is gone (a closed pipe, a full disk).
    virtual bool write(std::span<const uint8_t> bytes) = 0;
};

}  // namespace pc
