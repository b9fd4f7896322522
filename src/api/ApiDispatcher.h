#pragma once

#include <QFuture>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSet>
#include <functional>
#include <optional>

#include "api/ApiScheduler.h"
#include "api/IApiBoard.h"
#include "api/IApiRack.h"
#include "api/IReplyGate.h"
#include "api/JsonRpc.h"
#include "board/BoardCommand.h"
#include "board/ICommandGate.h"
#include "settings/IClock.h"

class ApiConnection;

// Carries out the checked requests of authenticated clients: board commands
// through the gate of the board they name (source Api, the connection's
// name), the rest through that board's view or the rack. Answers through a
// callback, which may come later (connect).
class ApiDispatcher : public QObject {
    Q_OBJECT

public:
    ApiDispatcher(IApiRack& rack, const IClock& clock, QObject* parent = nullptr);

    // result when error is empty.
    using Reply =
        std::function<void(const QJsonValue& result, const std::optional<ApiError>& error)>;
    // How many times each board had everything switched off, by the board's
    // number here (a board that came later has none in it).
    using AllOffMark = QHash<quint64, quint64>;

    void Dispatch(ApiConnection& connection, const ApiRequest& request, const Reply& reply);
    // Dispatches in the connection's turn (ApiScheduler), after its earlier
    // requests; allOff and abortProtocol at once, ahead of every queue.
    void Enqueue(ApiConnection& connection, const ApiRequest& request, const Reply& reply);
    // As Dispatch, but a request that drives the outputs is refused when All
    // off came to its board after it was received (allOffs: AllOffs() then).
    void DispatchReceived(ApiConnection& connection, const ApiRequest& request, const Reply& reply,
                          const AllOffMark& allOffs);
    AllOffMark AllOffs() const;
    // Runs work for the connection in its turn, after its earlier requests
    // (decoding a long text, say); chars is the size of the text it holds.
    // False when too much of it waits.
    bool Defer(ApiConnection& connection, std::function<void()> work, qsizetype chars);

    // The methods it carries out (challenge and authenticate are the server's).
    QStringList Methods() const;

    QJsonObject StateJson(const ApiRackBoard& board, const ApiConnection& connection) const;
    // One entry of listBoards.
    QJsonObject BoardJson(const ApiRackBoard& board) const;
    // Adds the ISO 8601 UTC time and the monotonic seconds to a notification's params.
    QJsonObject Stamped(QJsonObject params) const;

    static ApiError ErrorFor(const Verdict& verdict);
    static QString SourceName(CommandSource source);

private:
    using Handler = std::function<void(ApiConnection&, const QJsonObject&, const Reply&)>;
    using BoardHandler =
        std::function<void(const ApiRackBoard&, ApiConnection&, const QJsonObject&, const Reply&)>;
    // The board the params name ("board": its name, any case, or identity),
    // or the one there is; none, with the error to answer, when that is not
    // one board.
    std::optional<ApiRackBoard> BoardFor(const QJsonObject& params, ApiError* error) const;
    Handler OnBoard(BoardHandler handler) const;
    // The other board that uses the port (connected, connecting or lost), if any.
    IApiBoard* BoardOnPort(const QString& port, const IApiBoard* except) const;
    void Submit(const BoardCommand& command, const ApiRackBoard& board, ApiConnection& connection,
                const Reply& reply);
    void AllOff(ApiConnection& connection, const QJsonObject& params, const Reply& reply);
    quint64 NumberOf(const IApiBoard* board) const;
    static void Answer(const Verdict& verdict, const Reply& reply);

    IApiRack& m_rack;
    const IClock& m_clock;
    QHash<QString, Handler> m_handlers;
    QSet<const IApiBoard*> m_connecting;  // a connect of theirs waits for the board
    bool m_adding = false;
    mutable QHash<const IApiBoard*, quint64> m_numbers;
    mutable quint64 m_nextNumber = 1;
    ApiScheduler m_scheduler;
};
