#pragma once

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
    const ApiClock& m_clock;
    QHash<QString, Handler> m_handlers;
    bool m_connecting = false;
};
