#pragma once

#include "BundleInfo.h"
#include "updates/UpdatePrompts.h"

#include <QString>

namespace halvorin {

// The updater's own wording.
struct UpdateMessage {
    QString title;
    QString detail;
};

// "<short version> (<build>)" from the bundle, with "개발" and "—" for a missing entry.
QString runningVersionLabel(const BundleInfo::Lookup& bundle);

UpdateMessage updateFailureMessage(const UpdateFailure& failure);
UpdateMessage upToDateMessage(const QString& runningLabel);
UpdateMessage downloadedMessage(const UpdateItem& item, const QString& packagePath);

namespace UpdateText {
inline const char* const windowTitle = "Halvorin 업데이트";
inline const char* const offerTitle = "새 버전의 Halvorin을 사용할 수 있습니다";
inline const char* const download = "다운로드";
inline const char* const later = "나중에";
inline const char* const skip = "이 버전 건너뛰기";
inline const char* const notes = "변경 사항";
inline const char* const ok = "확인";
} // namespace UpdateText

} // namespace halvorin
