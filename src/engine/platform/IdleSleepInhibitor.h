#pragma once

#include <memory>
#include <string>

namespace halvorin {

// Keeps the machine from idle sleep for as long as it lives. The display may still sleep, and the user may still
// suspend the machine.
class IdleSleepHold {
public:
    virtual ~IdleSleepHold() = default;
};

class IdleSleepInhibitor {
public:
    virtual ~IdleSleepInhibitor() = default;
    // `who` names the program and `why` says to the user what it is doing. None when the system cannot hold off
    // idle sleep now; never throws.
    virtual std::unique_ptr<IdleSleepHold> holdOffIdleSleep(const std::string& who, const std::string& why) = 0;
};

} // namespace halvorin
