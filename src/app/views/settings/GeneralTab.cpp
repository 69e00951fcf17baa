/*
 * Builds the general settings page as a scroll area of stacked sections and keeps each control in
 * step with the DashboardStore in both directions. The build methods create the controls and
 * connect only user-driven signals (activated, clicked, actionTriggered) to store setters. refresh
 * copies the store back into the controls with their signals blocked, so showing a value never
 * writes it back. Each store change reaches refresh through m_refresh. Deleting all data goes
 * through the injected confirmation, and the message box defined here is one such confirmation.
 */
#include "views/settings/GeneralTab.h"
#include "design/CheckBoxFrame.h"

#include "DashboardStore.h"
#include "views/settings/FocusChain.h"
#include "views/settings/MacHubSection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

namespace halvorin {
namespace {

// Card scale slider positions are twentieths: 13 is 0.65, 24 is 1.2.
constexpr int kScaleSteps = 20;

// Builds a fixed-width combo box whose item at index i is the display title of cases[i]; the
// activated handlers rely on this order to map an index back through cases.at.
template <typename Enum, std::size_t N>
QComboBox* makePicker(const char* name, const std::array<Enum, N>& cases, int width, QWidget* parent) {
    auto* picker = new QComboBox(parent);
    picker->setObjectName(name);
    for (const Enum value : cases) {
        picker->addItem(QString::fromUtf8(displayTitle(value)));
    }
    picker->setFixedWidth(width);
    return picker;
}

// Selects the item whose case equals v with the picker's signals blocked; the scan covers all N
// cases, and if v matches none of them the current index stays as it was.
template <typename Enum, std::size_t N> void showChoice(QComboBox* picker, const std::array<Enum, N>& cases, Enum v) {
    const QSignalBlocker blocker(picker);
    for (std::size_t index = 0; index < N; ++index) {
        if (cases[index] == v) {
            picker->setCurrentIndex(int(index));
        }
    }
}

// A named checkbox with the clear frame; its handlers listen to clicked, which a user's action
// emits and setChecked in refresh does not.
QCheckBox* makeToggle(const char* name, QWidget* parent) {
    auto* toggle = new QCheckBox(parent);
    toggle->setObjectName(name);
    useClearCheckBoxFrame(*toggle);
    return toggle;
}

// A 190-pixel horizontal slider over [minimum, maximum] where arrow keys and page clicks both move
// one position, so each user step changes the stored value by one slider unit.
QSlider* makeSlider(const char* name, int minimum, int maximum, QWidget* parent) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(name);
    slider->setRange(minimum, maximum);
    slider->setSingleStep(1);
    slider->setPageStep(1);
    slider->setFixedWidth(190);
    return slider;
}

// A right-aligned, fixed-width caption label with monospaced digits, so the value beside a slider
// keeps its width as its digits change.
ToneLabel* makeValueText(const char* name, int width, QWidget* parent) {
    auto* text = new ToneLabel({}, Tone::secondary, parent);
    text->setObjectName(name);
    text->setFont(monospacedDigits(settingsFont(SettingsTextStyle::caption)));
    text->setFixedWidth(width);
    text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return text;
}

// Reparents each child into a new zero-margin row with 10-pixel spacing, in the order given, and
// returns the row for use as a single row control.
QWidget* horizontalGroup(QWidget* parent, std::initializer_list<QWidget*> children) {
    auto* group = new QWidget(parent);
    auto* layout = new QHBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    for (QWidget* child : children) {
        child->setParent(group);
        layout->addWidget(child);
    }
    return group;
}

// A stored number as a whole number, truncated toward zero; values outside the integer range are not stored.
long long truncatedInteger(double value) {
    // NaN and infinities give 0, and the 9e18 bound keeps the cast inside long long: 20.7 gives
    // 20, -3.9 gives -3, and 1e19 gives 0.
    return std::isfinite(value) && std::fabs(value) < 9e18 ? static_cast<long long>(value) : 0;
}

} // namespace

// Runs a modal warning box and returns true only when the destructive button was the one clicked;
// cancel is both the default and the escape button, so Enter, Escape or closing the box all give
// false.
bool confirmDataDeletionWithMessageBox(QWidget* parent) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QStringLiteral("Halvorin 데이터를 삭제할까요?"));
    box.setInformativeText(
        QStringLiteral("서버 연결 설정은 유지되지만 GPU 이력, 실험, 규칙과 알림 기록은 복구할 수 없습니다."));
    QPushButton* remove =
        box.addButton(QStringLiteral("로컬 이력과 공유 요약 모두 삭제"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == remove;
}

GeneralTab::GeneralTab(DashboardStore& store, ConfirmDataDeletion confirm, QWidget* parent)
    : QScrollArea(parent)
    , m_store(store)
    , m_confirm(std::move(confirm))
    , m_refresh(this, [this] { refresh(); }) {
    setObjectName("generalTab");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content widget holds every section in one column; widgetResizable makes it take the
    // viewport's width, and with horizontal scrolling off the page scrolls only vertically.
    auto* content = new QWidget(this);
    content->setObjectName("generalTabContent");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(8, 12, 8, 12);
    layout->setSpacing(30);
    layout->addWidget(buildDisplaySection());
    layout->addWidget(buildMonitoringSection());
    // The hub section is built without a parent and handed to the layout, which reparents it;
    // m_macHub keeps it for macHubSection().
    m_macHub = new MacHubSection(store);
    layout->addWidget(m_macHub);
    for (QWidget* section : {buildMiniMetricSection(), buildCardSection(), buildSSHSection(), buildPrivacySection()}) {
        layout->addWidget(section);
    }
    // The trailing stretch keeps the sections packed at the top when the page is taller than its
    // content.
    layout->addStretch(1);
    setWidget(content);
    // Neither the viewport nor the content fills a background, so whatever lies behind the scroll
    // area shows through.
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    // The page is no stop of its own: Tab goes to its controls, and the page scrolls to the one that takes the focus.
    setFocusPolicy(Qt::NoFocus);
    // These run after setWidget and after every section is built, so the focus chain is laid over
    // all the controls already on the page.
    keepFocusInView(*this);
    keepWheelOnPage(*this);
    chainFocusAsLaidOut(*this);
    // Store changes go through m_refresh instead of calling refresh directly; the direct call
    // below fills the controls for the first showing.
    connect(&store, &DashboardStore::changed, this, [this] { m_refresh.request(); });
    refresh();
}

QWidget* GeneralTab::buildDisplaySection() {
    auto* section = new MinimalSettingsSection(QStringLiteral("화면"));
    // Appearance writes only on activated, which a user's choice emits and setCurrentIndex does
    // not.
    m_appearance = makePicker("appearancePicker", kAllAppAppearances, 110, section);
    connect(m_appearance, &QComboBox::activated, this,
            [this](int index) { m_store.setAppearance(kAllAppAppearances.at(std::size_t(index))); });
    section->add(new MinimalSettingsRow(QStringLiteral("테마"), m_appearance, section));
    m_alwaysOnTop = makeToggle("alwaysOnTopToggle", section);
    connect(m_alwaysOnTop, &QCheckBox::clicked, this, [this](bool on) { m_store.setIsAlwaysOnTop(on); });
    section->add(new MinimalSettingsRow(QStringLiteral("항상 다른 창 위에 표시"), m_alwaysOnTop, section));
    return section;
}

QWidget* GeneralTab::buildMonitoringSection() {
    auto* section = new MinimalSettingsSection(QStringLiteral("모니터링"));
    m_layoutMode = makePicker("layoutModePicker", kAllDashboardLayoutModes, 110, section);
    connect(m_layoutMode, &QComboBox::activated, this,
            [this](int index) { m_store.setLayoutMode(kAllDashboardLayoutModes.at(std::size_t(index))); });
    section->add(new MinimalSettingsRow(QStringLiteral("기본 보기"), m_layoutMode, section));
    m_automaticLayout = makeToggle("automaticLayoutToggle", section);
    connect(m_automaticLayout, &QCheckBox::clicked, this,
            [this](bool on) { m_store.setAutomaticLayoutFromWindowSize(on); });
    section->add(new MinimalSettingsRow(QStringLiteral("창 크기에 따라 보기 자동 전환"), m_automaticLayout, section));

    // Positions 1 to 15, each a whole value of the stored poll interval.
    m_pollInterval = makeSlider("pollIntervalSlider", 1, 15, section);
    m_pollIntervalText = makeValueText("pollIntervalText", 34, section);
    // Only a user's move writes: the slider's position drags, keys and clicks, never a refresh.
    connect(m_pollInterval, &QSlider::actionTriggered, this,
            [this] { m_store.setPollInterval(double(m_pollInterval->sliderPosition())); });
    // The slider and its value text share one row control through horizontalGroup.
    section->add(new MinimalSettingsRow(QStringLiteral("갱신 주기"),
                                        horizontalGroup(section, {m_pollInterval, m_pollIntervalText}), section));
    return section;
}

QWidget* GeneralTab::buildMiniMetricSection() {
    auto* section = new MinimalSettingsSection(QStringLiteral("미니 GPU 표시"));
    // Both metric pickers list the same cases, and each calls only its own setter; no swap of the
    // two rows is done here.
    m_primaryMetric = makePicker("primaryMetricPicker", kAllMiniMetricKinds, 130, section);
    connect(m_primaryMetric, &QComboBox::activated, this,
            [this](int index) { m_store.setMiniPrimaryMetric(kAllMiniMetricKinds.at(std::size_t(index))); });
    section->add(new MinimalSettingsRow(QStringLiteral("첫째 줄"), m_primaryMetric, section));
    m_secondaryMetric = makePicker("secondaryMetricPicker", kAllMiniMetricKinds, 130, section);
    connect(m_secondaryMetric, &QComboBox::activated, this,
            [this](int index) { m_store.setMiniSecondaryMetric(kAllMiniMetricKinds.at(std::size_t(index))); });
    section->add(new MinimalSettingsRow(QStringLiteral("둘째 줄"), m_secondaryMetric, section));
    section->add(new MinimalSettingsNote(QStringLiteral("같은 항목을 선택하면 기존 항목과 자동으로 자리를 바꿉니다."),
                                         Tone::secondary, section));
    return section;
}

QWidget* GeneralTab::buildCardSection() {
    auto* section = new MinimalSettingsSection(QStringLiteral("상세 GPU 카드"));
    // Positions 13 to 24 are the scale in twentieths: position 15 writes 15 / 20 = 0.75.
    m_cardScale = makeSlider("cardScaleSlider", 13, 24, section);
    m_cardScaleText = makeValueText("cardScaleText", 38, section);
    m_resetCardScale = new ToneButton(QStringLiteral("재설정"), Tone::teal, section);
    m_resetCardScale->setObjectName("resetCardScaleButton");
    m_resetCardScale->setDisabledTone(Tone::secondary, 0.55);
    // sliderPosition is read rather than value because actionTriggered fires after the position
    // has moved but before the value is set.
    connect(m_cardScale, &QSlider::actionTriggered, this,
            [this] { m_store.setGPUCardScale(double(m_cardScale->sliderPosition()) / kScaleSteps); });
    // Reset writes exactly 1.0, the one value at which refresh disables this button.
    connect(m_resetCardScale, &QToolButton::clicked, this, [this] { m_store.setGPUCardScale(1.0); });
    section->add(new MinimalSettingsRow(QStringLiteral("카드 크기"),
                                        horizontalGroup(section, {m_cardScale, m_cardScaleText, m_resetCardScale}),
                                        section));
    section->add(new MinimalSettingsNote(
        QStringLiteral("카드 폭, 그래프, 글자와 간격이 함께 바뀌고 열 수는 자동으로 조정됩니다."), Tone::secondary,
        section));
    return section;
}

QWidget* GeneralTab::buildSSHSection() {
    auto* section = new MinimalSettingsSection(QStringLiteral("SSH"));
    // A fixed text of our own, so rich text is safe here; it shows the two paths as code.
    auto* text = new QLabel(QStringLiteral("macOS의 <code>/usr/bin/ssh</code>와 <code>~/.ssh/config</code>를 그대로 "
                                           "사용하며 비밀번호는 저장하지 않습니다."),
                            section);
    text->setObjectName("sshText");
    // Rich text is set explicitly so that the code tags render instead of showing as text; the
    // notes on this page are plain text.
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    text->setFont(settingsFont(SettingsTextStyle::callout));
    section->add(text);
    section->add(
        new MinimalSettingsNote(QStringLiteral("처음 연결하는 호스트는 터미널에서 한 번 접속해 host key를 승인하세요."),
                                Tone::secondary, section));
    return section;
}

QWidget* GeneralTab::buildPrivacySection() {
    auto* section = new MinimalSettingsSection(QStringLiteral("개인정보와 데이터"));
    section->add(new MinimalSettingsNote(
        QStringLiteral(
            "Firebase에는 서버 이름과 GPU·실험·알림 요약만 저장합니다. SSH 키, 전체 명령, 사용자 이름과 작업 "
            "경로는 전송하지 않습니다."),
        Tone::secondary, section));
    // The red button only opens the confirmation; any deletion happens in confirmDeletion.
    auto* remove = new ToneButton(QStringLiteral("모니터링 데이터와 공유 요약 삭제…"), Tone::red, section);
    remove->setObjectName("deleteAllDataButton");
    connect(remove, &QToolButton::clicked, this, [this] { confirmDeletion(); });
    section->add(remove);
    return section;
}

void GeneralTab::confirmDeletion() {
    // An empty m_confirm counts as a refusal, so a tab built without a confirmation never deletes.
    if (m_confirm && m_confirm(this)) {
        m_store.deleteAllStoredData();
    }
}

// Can run at any moment, because nothing it sets emits a signal that writes to the store.
void GeneralTab::refresh() {
    // showChoice blocks each picker itself; the toggles and sliders are blocked together in the
    // scope below.
    showChoice(m_appearance, kAllAppAppearances, m_store.appearance());
    showChoice(m_layoutMode, kAllDashboardLayoutModes, m_store.layoutMode());
    showChoice(m_primaryMetric, kAllMiniMetricKinds, m_store.miniPrimaryMetric());
    showChoice(m_secondaryMetric, kAllMiniMetricKinds, m_store.miniSecondaryMetric());
    {
        const QSignalBlocker blockTop(m_alwaysOnTop);
        const QSignalBlocker blockAutomatic(m_automaticLayout);
        const QSignalBlocker blockPoll(m_pollInterval);
        const QSignalBlocker blockScale(m_cardScale);
        m_alwaysOnTop->setChecked(m_store.isAlwaysOnTop());
        m_automaticLayout->setChecked(m_store.automaticLayoutFromWindowSize());
        // The slider clamps a stored value outside its range; the text shows it as stored.
        m_pollInterval->setValue(int(truncatedInteger(m_store.pollInterval())));
        // Scale 1.0 gives position 20, and 0.73 gives llround(14.6) = 15; 0.5 gives 10, which the
        // slider clamps to 13.
        m_cardScale->setValue(int(std::llround(m_store.gpuCardScale() * kScaleSteps)));
    }
    // The text shows the stored interval truncated, even outside the slider's range: a stored 20.7
    // shows 20 while the slider sits at 15.
    m_pollIntervalText->setText(QStringLiteral("%1초").arg(truncatedInteger(m_store.pollInterval())));
    const double scale = m_store.gpuCardScale();
    // Rounded to a whole percent: 0.734 shows 73, and a non-finite scale shows 0.
    m_cardScaleText->setText(QStringLiteral("%1%").arg(std::isfinite(scale) ? std::llround(scale * 100) : 0));
    // The comparison is exact, so any stored scale other than precisely 1.0, such as 0.95, enables
    // Reset.
    m_resetCardScale->setEnabled(scale != 1.0);
}

} // namespace halvorin
