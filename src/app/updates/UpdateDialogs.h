#pragma once

#include "updates/UpdatePrompts.h"

namespace halvorin {

// The updater's dialogs as windows of their own that do not block the event loop; each deletes itself when closed.
class UpdateDialogs final : public UpdatePrompts {
public:
    void offer(const UpdateItem& item, const std::string& runningLabel,
               std::function<void(UpdateChoice)> reply) override;
    void showUpToDate(const std::string& runningLabel) override;
    void showFailure(const UpdateFailure& failure) override;
    void showDownloaded(const UpdateItem& item, const std::filesystem::path& package) override;
};

} // namespace halvorin
