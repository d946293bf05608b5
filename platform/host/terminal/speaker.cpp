// The host speaker: the PC speaker's input device where the host has one that can be opened
// (a tone at any frequency), else the bell of the user's terminal, once per tone, else
// silence. How long a tone lasts is the machine's business, not the speaker's.

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <glob.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/host/terminal/terminal_parts.h"
#include "platform/posix/fd.h"
#include "platform/posix/system_call.h"

namespace pc::host {
namespace {

// The speaker's own device first; then any input device that sounds tones.
constexpr const char *speaker_device_pattern = "/dev/input/by-path/*-event-spkr";
constexpr const char *input_device_pattern = "/dev/input/event*";
// The bell goes to the controlling terminal, never into standard output, which may be a
// file the user keeps.
constexpr const char *terminal_path = "/dev/tty";

std::vector<std::string> matching_paths(const char *pattern)
{
    std::vector<std::string> paths;
    glob_t found{};
    if (glob(pattern, 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i)
            paths.emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
    return paths;
}

bool sounds_tones(int fd)
{
    constexpr std::size_t bits_per_long = sizeof(unsigned long) * CHAR_BIT;
    std::array<unsigned long, SND_MAX / bits_per_long + 1> sounds{};
    if (ioctl(fd, EVIOCGBIT(EV_SND, sizeof sounds), sounds.data()) < 0)
        return false;
    return (sounds[SND_TONE / bits_per_long] >> (SND_TONE % bits_per_long)) & 1;
}

Fd open_tone_device()
{
    for (const char *pattern : {speaker_device_pattern, input_device_pattern}) {
        for (const std::string &path : matching_paths(pattern)) {
            Fd device(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
            if (device.valid() && sounds_tones(device.get()))
                return device;
        }
    }
    return Fd();
}

class ToneSpeaker final : public Speaker {
public:
    explicit ToneSpeaker(Fd device) : m_device(std::move(device)) {}
    ~ToneSpeaker() override { stop_tone(); }
    void start_tone(unsigned frequency) override { send_tone(frequency); }
    void stop_tone() override { send_tone(0); }

private:
    void send_tone(unsigned frequency)
    {
        input_event event{};
        event.type = EV_SND;
        event.code = SND_TONE;
        event.value = static_cast<int>(frequency);
        // A tone the device does not take is lost; the program goes on as after a tone.
        [[maybe_unused]] bool sent = posix::write_all(m_device.get(), &event, sizeof event);
    }

    Fd m_device;
};

class BellSpeaker final : public Speaker {
public:
    explicit BellSpeaker(Fd terminal) : m_terminal(std::move(terminal)) {}
    void start_tone(unsigned) override
    {
        const char bell = '\a';
        // A terminal that takes no bell leaves the program silent, as without a speaker.
        [[maybe_unused]] bool rung = posix::write_all(m_terminal.get(), &bell, 1);
    }
    void stop_tone() override {}

private:
    Fd m_terminal;
};

class SilentSpeaker final : public Speaker {
public:
    void start_tone(unsigned) override {}
    void stop_tone() override {}
};

}  // namespace

std::unique_ptr<Speaker> make_speaker()
{
    if (Fd device = open_tone_device(); device.valid())
        return std::make_unique<ToneSpeaker>(std::move(device));
    Fd terminal(open(terminal_path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (terminal.valid())
        return std::make_unique<BellSpeaker>(std::move(terminal));
    return std::make_unique<SilentSpeaker>();
}

}  // namespace pc::host
