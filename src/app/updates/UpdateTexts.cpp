/*
 * Turns updater outcomes into title-and-detail pairs for the user. A failure's kind picks both a
 * title group and a detail sentence, and the running version label is built from the bundle's
 * short version and build.
 */
#include "updates/UpdateTexts.h"

namespace halvorin {

namespace {

QString failureDetail(const UpdateFailure& failure) {
    using Kind = UpdateFailure::Kind;
    switch (failure.kind) {
    case Kind::feedUnreachable:
        return "업데이트 서버에 안전하게 연결하지 못했습니다. 네트워크 연결을 확인하세요.";
    case Kind::feedTimedOut:
        return "업데이트 서버가 제시간에 응답하지 않았습니다. 잠시 후 다시 시도하세요.";
    case Kind::feedRedirected:
        return "업데이트 서버가 다른 주소로 안내했지만 보안을 위해 따르지 않았습니다.";
    case Kind::feedStatus:
        // The two status kinds insert the reply's HTTP code, e.g. 503.
        return QString("업데이트 서버가 오류(HTTP %1)를 돌려주었습니다.").arg(failure.status);
    case Kind::feedUnreadable:
        return "업데이트 정보를 읽을 수 없습니다. 형식이 올바르지 않습니다.";
    case Kind::downloadFailed:
        return "업데이트 파일을 받는 중 연결이 끊어졌습니다.";
    case Kind::downloadTimedOut:
        return "업데이트 파일을 제시간에 받지 못했습니다. 잠시 후 다시 시도하세요.";
    case Kind::downloadRedirected:
        return "다운로드 주소가 다른 곳으로 안내했지만 보안을 위해 따르지 않았습니다.";
    case Kind::downloadStatus:
        return QString("다운로드 서버가 오류(HTTP %1)를 돌려주었습니다.").arg(failure.status);
    case Kind::downloadIncomplete:
        return "받은 파일의 크기가 업데이트 정보와 다릅니다. 파일을 보관하지 않았습니다.";
    case Kind::signatureMismatch:
        return "업데이트 파일의 서명이 Halvorin의 공개 키와 맞지 않아 받은 파일을 삭제했습니다.";
    case Kind::cannotSave:
        return "업데이트 파일을 캐시 폴더에 저장하지 못했습니다.";
    }
    // Reached only for a kind value outside the listed cases, and then gives an empty detail.
    return {};
}

} // namespace

QString runningVersionLabel(const BundleInfo::Lookup& bundle) {
    const auto version = bundle(BundleInfo::kShortVersionKey);
    const auto build = bundle(BundleInfo::kBuildKey);
    // e.g. short version 1.4 and build 212 give "1.4 (212)".
    return QString("%1 (%2)").arg(version ? QString::fromStdString(*version) : QString::fromUtf8("개발"),
                                  build ? QString::fromStdString(*build) : QString::fromUtf8("—"));
}

UpdateMessage updateFailureMessage(const UpdateFailure& failure) {
    using Kind = UpdateFailure::Kind;
    // Feed kinds share a title about checking and a signature mismatch has its own. Every
    // remaining kind, download and saving failures alike, falls to the download title.
    switch (failure.kind) {
    case Kind::feedUnreachable:
    case Kind::feedTimedOut:
    case Kind::feedRedirected:
    case Kind::feedStatus:
    case Kind::feedUnreadable:
        return {"업데이트를 확인하지 못했습니다", failureDetail(failure)};
    case Kind::signatureMismatch:
        return {"업데이트 파일을 신뢰할 수 없습니다", failureDetail(failure)};
    default:
        return {"업데이트를 내려받지 못했습니다", failureDetail(failure)};
    }
}

UpdateMessage upToDateMessage(const QString& runningLabel) {
    return {"최신 버전을 사용하고 있습니다", QString("현재 버전 %1보다 새로운 Halvorin이 없습니다.").arg(runningLabel)};
}

// The package path goes on its own line after the installing instructions.
UpdateMessage downloadedMessage(const UpdateItem& item, const QString& packagePath) {
    return {QString("Halvorin %1을(를) 내려받았습니다").arg(QString::fromStdString(item.version)),
            QString("서명을 확인했습니다. Halvorin은 업데이트를 직접 설치하지 않으니 아래 파일로 설치하세요.\n%1")
                .arg(packagePath)};
}

} // namespace halvorin
