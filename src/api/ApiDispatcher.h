#pragma once

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <functional>
#include <optional>

#include "ApiClock.h"
#include "BoardCommand.h"
#include "IInstrument.h"
#include "JsonRpc.h"

class ApiConnection;

// The gate's way for the commands the board answers (switching a stream on,
// selecting a regulation): the answer comes later, and a board that refuses
// (a sensor or driver missing) must not be reported as done.
class IReplyGate {
public:
    virtual ~IReplyGate() = default;
    // ReplyStatus::None at once when refused (verdict tells why) or when the board gives no answer.
    virtual QFuture<ReplyStatus> SubmitForReply(const BoardCommand& command, CommandSource source,
                                                const QString& sourceName, Verdict& verdict) = 0;
};

// Carries out the checked requests of authenticated clients: board commands
// through the gate (source Api, the connection's name), the rest through the
// instrument. Answers through a callback, which may come later (connect).
class ApiDispatcher : public QObject {
    Q_OBJECT

public:
    ApiDispatcher(IInstrument& instrument, ICommandGate& gate, const ApiClock& clock,
                  QObject* parent = nullptr);

    // result when error is empty.
    using Reply =
        std::function<void(const QJsonValue& result, const std::optional<ApiError>& error)>;
    void Dispatch(ApiConnection& connection, const ApiRequest& request, const Reply& reply);

    // Without one, those commands answer as soon as the gate let them through.
    void SetReplyGate(IReplyGate* gate) { m_replyGate = gate; }

    QJsonObject StateJson(const ApiConnection& connection) const;
    // Adds the ISO 8601 UTC time and the monotonic seconds to a notification's params.
    QJsonObject Stamped(QJsonObject params) const;

    static ApiError ErrorFor(const Verdict& verdict);
    static QString SourceName(CommandSource source);

private:
    using Handler = std::function<void(ApiConnection&, const QJsonObject&, const Reply&)>;
    void Submit(const BoardCommand& command, ApiConnection& connection, const Reply& reply);
    static void Answer(const Verdict& verdict, const Reply& reply);

    IInstrument& m_instrument;
    ICommandGate& m_gate;
    IReplyGate* m_replyGate = nullptr;
    const ApiClock& m_clock;
    QHash<QString, Handler> m_handlers;
    bool m_connecting = false;
};
