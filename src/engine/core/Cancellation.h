#pragma once

#include <stdexcept>

namespace halvorin {

// The standard error of work stopped through its stop token. Callers that cancelled on purpose treat it as a quiet
// end, never as a failure to show.
class CancellationError : public std::runtime_error {
public:
    CancellationError()
        : std::runtime_error("작업이 취소되었습니다.") {}
};

} // namespace halvorin
