#pragma once

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <functional>
#include <optional>

#include "api/ApiScheduler.h"
#include "api/IApiBoard.h"
#include "api/IReplyGate.h"
#include "api/JsonRpc.h"
#include "board/BoardCommand.h"
#include "board/ICommandGate.h"
#include "settings/IClock.h"

class ApiConnection;

// Carries out the checked requests of authenticated clients: board commands
// through the gate (source Api, the connection's name), the rest through the
// instrument. Answers through a callback, which may come later (connect).
class ApiDispatcher : public QObject {
    Q_OBJECT

public:
    ApiDispatcher(IApiBoard& instrument, ICommandGate& gate, const IClock& clock,
                  QObject* parent = nullptr);

    // result when error is empty.
    using Reply =
        std::function<void(const QJsonValue& result, const std::optional<ApiError>& error)>;
    void Dispatch(ApiConnection& connection, const ApiRequest& request, const Reply& reply);
    // Dispatches in the connection's turn (ApiScheduler), after its earlier
    // requests; allOff and abortProtocol at once, ahead of every queue.
    void Enqueue(ApiConnection& connection, const ApiRequest& request, const Reply& reply);
    // As Dispatch, but a request that drives the outputs is refused when All
    // off came after it was received (allOffs: AllOffs() then).
    void DispatchReceived(ApiConnection& connection, const ApiRequest& request, const Reply& reply,
                          quint64 allOffs);
    quint64 AllOffs() const { return m_instrument.AllOffCount(); }
    // Runs work for the connection in its turn, after its earlier requests
    // (decoding a long text, say); chars is the size of the text it holds.
    // False when too much of it waits.
    bool Defer(ApiConnection& connection, std::function<void()> work, qsizetype chars);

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

    IApiBoard& m_instrument;
    ICommandGate& m_gate;
    IReplyGate* m_replyGate = nullptr;
    const IClock& m_clock;
    QHash<QString, Handler> m_handlers;
    bool m_connecting = false;
    ApiScheduler m_scheduler;
};
