#pragma once
// The driver on the host machine in real time, with a scripted keyboard and a recorded console
// and speaker: the test attaches its ports, then start() installs the machine for the driver.

#include <gtest/gtest.h>

#include "platform/host/process/host_clock.h"
#include "platform/machine/machine.h"
#include "platform/sim/sim_machine.h"
#include "serial/async.h"
#include "serial/async_reset.h"

namespace pc::host::test {

class DriverOnHost : public testing::Test {
protected:
    void start()
    {
        install_machine(&machine);
        reset_async_globals();
        Async_Set_Buffer_Size(2048);
    }

    void TearDown() override
    {
        Async_Close();
        install_machine(nullptr);
    }

    HostClock clock;
    sim::ScriptedKeyboard keyboard;
    sim::RecordingConsole console;
    sim::RecordingSpeaker speaker{clock};
    Machine machine{MachineParts{clock, keyboard, console, speaker}};
};

}  // namespace pc::host::test
