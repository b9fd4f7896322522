/*
 * Mirrors the alarm monitor in a coloured strip and keeps no alarm state of its own. The monitor's
 * alarmsChanged leads to Update, which rereads count and list, rewrites the text, shows or hides
 * the strip and emits changed. A click goes straight to the monitor, so it alters the strip only
 * through that signal.
 */
#include "gui/safety/AlarmBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "core/AlarmMonitor.h"

AlarmBanner::AlarmBanner(AlarmMonitor& monitor, QWidget* parent)
    : QFrame(parent), m_monitor(monitor) {
    setObjectName(QStringLiteral("alarmBanner"));
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, QColor(255, 214, 102));
    colours.setColor(QPalette::WindowText, Qt::black);
    setPalette(colours);
    setFrameShape(QFrame::StyledPanel);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    m_text = new QLabel(this);
    m_text->setWordWrap(true);
    layout->addWidget(m_text, 1);
    m_acknowledge = new QPushButton(QStringLiteral("Acknowledge"), this);
    m_acknowledge->setAutoDefault(false);
    layout->addWidget(m_acknowledge);
    connect(m_acknowledge, &QPushButton::clicked, &m_monitor, &AlarmMonitor::AcknowledgeAll);
    connect(&m_monitor, &AlarmMonitor::alarmsChanged, this, &AlarmBanner::Update);
    // With no alarm waiting this hides the strip explicitly, so showing the parent does not reveal
    // it.
    Update();
}

QString AlarmBanner::Text() const {
    return m_text->text();
}

void AlarmBanner::Update() {
    const int waiting = m_monitor.UnacknowledgedCount();
    if (waiting == 0) {
        m_text->clear();
        hide();
        emit changed();
        return;
    }
    QString latest;
    for (auto it = m_monitor.Alarms().rbegin(); it != m_monitor.Alarms().rend(); ++it) {
        if (!it->acknowledged) {
            // The three-argument arg fills its places in one pass, so a "%1" inside the alarm's
            // text stays as it is.
            latest = QStringLiteral("%1  %2 (%3)")
                         .arg(it->raisedAt.toString(QStringLiteral("HH:mm:ss")), it->text,
                              AlarmActionName(it->action));
            break;
        }
    }
    // Three waiting alarms show the newest one and then "and 2 more".
    if (waiting > 1)
        latest += QStringLiteral("  and %1 more").arg(waiting - 1);
    m_text->setText(QStringLiteral("Alarm: ") + latest);
    show();
    emit changed();
}
