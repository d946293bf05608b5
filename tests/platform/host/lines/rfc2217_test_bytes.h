#pragma once
// Byte sequences for the port-control tests: telnet's command bytes, a subnegotiation of the
// com-port option, and a readable hex form for the failure messages.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

#include "platform/host/lines/rfc2217_codec.h"

namespace pc::host::rfc2217::test {

constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr uint8_t COM = 44;

inline std::string hex(std::span<const uint8_t> bytes)
{
    std::string text;
    for (uint8_t byte : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x ", byte);
        text += digits;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// IAC SB COM-PORT-OPTION body IAC SE.
inline Bytes sub(std::initializer_list<uint8_t> body)
{
    Bytes bytes{IAC, SB, COM};
    for (const uint8_t byte : body)
        bytes.push_back(byte);
    bytes.push_back(IAC);
    bytes.push_back(SE);
    return bytes;
}

}  // namespace pc::host::rfc2217::test
