#pragma once

#include "platform/Executor.h"

namespace halvorin {

// Runs posted work on the thread of the application object, from its event loop, in posting order. Work posted
// when no application object exists, or after it is gone, is dropped.
class GuiExecutor final : public Executor {
public:
    void post(std::function<void()> work) override;
};

} // namespace halvorin
