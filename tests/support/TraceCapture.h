#pragma once

#include <QLoggingCategory>
#include <QStringList>

// Collects the lines of the "pulsaverde.trace" category, which is quiet by
// default; every other message goes to the handler that was in place.
inline QStringList& CapturedTraces() {
    static QStringList lines;
    return lines;
}

inline QtMessageHandler& PreviousMessageHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void CaptureTraceMessage(QtMsgType type, const QMessageLogContext& context,
                                const QString& message) {
    if (context.category != nullptr && qstrcmp(context.category, "pulsaverde.trace") == 0) {
        CapturedTraces() << message;
        return;
    }
    if (PreviousMessageHandler() != nullptr)
        PreviousMessageHandler()(type, context, message);
}

inline void CaptureTraceLines() {
    QLoggingCategory::setFilterRules(QStringLiteral("pulsaverde.trace.debug=true"));
    PreviousMessageHandler() = qInstallMessageHandler(CaptureTraceMessage);
}
