/*
 * Gives the tab pages their common frame: a size taken from the template, placement of anchored
 * controls as the page grows, and one path for board commands. Once SetLayoutBase has stored a
 * base size, resizes and late anchoring both hand the template the growth beyond that base.
 * Commands pass through Submit to the gate, and a refusal by the gate goes out as a signal as well
 * as in the returned verdict.
 */
#include "gui/pages/PageBase.h"

#include <QKeyEvent>

#include "core/CommandGate.h"
#include "core/OutputOwners.h"

CPageBase::CPageBase(const QFont& templateFont, QWidget* parent)
    : QWidget(parent), m_template(templateFont) {
    resize(m_template.Map(0, 0, 280, 300).size());
}

// Accepting the event ends its way up the parent chain; other keys take QWidget's default path,
// which leaves unhandled ones to the parent.
void CPageBase::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void CPageBase::SetLayoutBase(QSize size) {
    m_layoutBase = size;
    // The template is given the growth, not the size: a base of 500 x 600 and a page of 520 x 650
    // give 20 x 50.
    m_template.Relayout(this->size() - m_layoutBase);
}

void CPageBase::Anchor(QWidget* widget, CDialogTemplate::Anchors anchors) {
    m_template.SetAnchors(widget, anchors);
    // An unset QSize is -1 x -1; subtracting it would count the whole page as growth.
    if (m_layoutBase.isValid())
        m_template.Relayout(size() - m_layoutBase);
}

void CPageBase::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_layoutBase.isValid())
        m_template.Relayout(size() - m_layoutBase);
}

Verdict CPageBase::Submit(const BoardCommand& command, CommandSource source) {
    if (m_gate == nullptr) {
        // This refusal is returned without commandRefused, so a caller that wants it shown must
        // read the verdict's text.
        return Verdict{false, Verdict::Reason::NoBoard,
                       QStringLiteral("No board is connected; pick its port first.")};
    }
    Verdict verdict = m_gate->Submit(command, source);
    if (!verdict.allowed)
        emit commandRefused(verdict.text);
    return verdict;
}

QString CPageBase::HeldText(Output output, CommandSource owner) {
    const QString name = OutputName(output);
    switch (owner) {
        case CommandSource::Timer:
            return QStringLiteral(
                       "%1 is switched by a schedule on the Timer page; stop the "
                       "schedule to switch it here.")
                .arg(name);
        case CommandSource::Regulation:
            return QStringLiteral(
                       "%1 is driven by the Regulation page; stop the regulation to "
                       "set it here.")
                .arg(name);
        case CommandSource::Protocol:
            return QStringLiteral(
                       "%1 is driven by the running protocol; stop the run on the "
                       "Protocol page to set it here.")
                .arg(name);
        case CommandSource::Api:
            return QStringLiteral(
                       "%1 is driven by the automation interface; its client must "
                       "release it, or turn the interface off in Safety, to set it "
                       "here.")
                .arg(name);
        case CommandSource::Safety:
            return QStringLiteral(
                       "%1 is held by a safety action; acknowledge the alarm to set "
                       "it here.")
                .arg(name);
        case CommandSource::Calibration:
            return QStringLiteral(
                       "%1 is being calibrated; wait for the calibration to end, or "
                       "abort it in its window, to set it here.")
                .arg(name);
        case CommandSource::FlowLoop:
            return QStringLiteral(
                       "%1 is driven by its flow loop; stop the loop in the flow view "
                       "to set it here.")
                .arg(name);
        case CommandSource::Manual:
            // Manual has no other driver to name, so the text is empty.
            break;
    }
    return {};
}
