/*
 * Turns a client's request into calls on the rack, on a board's view or on a board's command gate,
 * and answers through the reply callback. A request usually enters through Enqueue, waits in the
 * scheduler, is checked against later All offs in DispatchReceived, and reaches its handler in the
 * table through Dispatch. Board handlers are wrapped by OnBoard, which resolves the "board"
 * parameter first; Submit then passes commands to the gate, and Answer and ErrorFor turn a verdict
 * into a result or an error. Handlers may answer at once or later, so the state they share
 * (m_adding, m_connecting, m_numbers) has to stay right while boards come and go. The JSON
 * builders at the end describe a board to clients.
 */
#include "api/ApiDispatcher.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QPointer>
#include <algorithm>

#include "api/ApiConnection.h"
#include "board/ICommandGate.h"
#include "board/Quantities.h"

namespace {

// A missing or non-numeric parameter reads as 0, and a fraction is cut towards zero: 2.9 gives 2.
// Handlers that subtract 1 therefore pass on -1 when the parameter is missing.
int Int(const QJsonObject& params, const char* name) {
    return static_cast<int>(params.value(QLatin1StringView(name)).toDouble());
}

// The caller vouches for the length: values must point to at least count elements, as nothing here
// can check it.
QJsonArray BoolArray(const bool* values, int count) {
    QJsonArray a;
    for (int i = 0; i < count; ++i)
        a.append(values[i]);
    return a;
}

QJsonArray IntArray(const int* values, int count) {
    QJsonArray a;
    for (int i = 0; i < count; ++i)
        a.append(values[i]);
    return a;
}

// connected, connecting, lost (its return is watched for) or disconnected.
QString LinkText(const ApiBoardState& s) {
    // The order of the tests matters when several flags are set: connected wins over connecting,
    // and connecting over lost.
    return s.connected    ? QStringLiteral("connected")
           : s.connecting ? QStringLiteral("connecting")
           : s.lost       ? QStringLiteral("lost")
                          : QStringLiteral("disconnected");
}

// Duplicates collapse into one entry. A missing field, or one that is not an array, gives an empty
// set, which Unsubscribe takes to mean every topic.
QSet<QString> TopicSet(const QJsonValue& topics) {
    QSet<QString> set;
    for (const QJsonValue& t : topics.toArray())
        set.insert(t.toString());
    return set;
}

// Indexed by the numeric value of Output, so the order here must follow that enum; StateJson casts
// the same index to Output when it asks the gate for the owner.
const char* const kOutputNames[kOutputCount] = {"ch1", "ch2",    "ch3",    "ch4",       "ch5",
                                                "ch6", "valve1", "valve2", "regulation"};

}  // namespace

// Fills the method table once. The handlers capture this, so they must not be called after the
// dispatcher is gone; callbacks that may outlive it hold a QPointer or capture the reply alone.
ApiDispatcher::ApiDispatcher(IApiRack& rack, const IClock& clock, QObject* parent)
    : QObject(parent), m_rack(rack), m_clock(clock) {
    using Op = BoardCommand::Op;
    // Builds a handler from a function that turns the parameters into a BoardCommand: OnBoard
    // finds the board, make(p) builds the command, Submit sends it. make is captured by value
    // because the handler is called long after this constructor has returned.
    auto command = [this](auto make) {
        return OnBoard([this, make](const ApiRackBoard& b, ApiConnection& c, const QJsonObject& p,
                                    const Reply& reply) { Submit(make(p), b, c, reply); });
    };
    // For commands without parameters: the operation is fixed when the table is built, and
    // whatever the client sends besides "board" is ignored.
    auto simple = [command](Op op) {
        return command([op](const QJsonObject&) {
            return BoardCommand{op, 0, 0, SensorKind::None};
        });
    };
    // A call on the board's view that answers at once.
    auto onView = [this](Verdict (IApiBoard::*call)()) {
        return OnBoard([call](const ApiRackBoard& b, ApiConnection&, const QJsonObject&,
                              const Reply& reply) { Answer((b.view->*call)(), reply); });
    };
    // A board that goes stops its connect: it may be added again.
    connect(&m_rack, &IApiRack::boardRemoved, this, [this](IApiBoard* board) {
        // The set is keyed by address. An entry left behind would make a later board at the same
        // address answer Busy to its first connect.
        m_connecting.remove(board);
        // Forgetting the number gives a later board at the same address a fresh one, so All off
        // counts noted for the old board are not compared with those of the new one.
        m_numbers.remove(board);
    });

    // The keys are the method names as clients send them. A handler that drives outputs must also
    // be named in kDriving in DispatchReceived, or a request queued before an All off would still
    // be carried out after it.
    m_handlers = {
        {"listBoards",
         [this](ApiConnection&, const QJsonObject&, const Reply& reply) {
             QJsonArray boards;
             for (const ApiRackBoard& b : m_rack.Boards())
                 boards.append(BoardJson(b));
             reply(boards, std::nullopt);
         }},
        {"addBoard",
         [this](ApiConnection&, const QJsonObject& p, const Reply& reply) {
             // The flag belongs to the dispatcher, not to a connection: while one client's
             // addBoard runs, another client's is refused as well.
             if (m_adding) {
                 reply({}, ApiError{ApiCode::Busy,
                                    QStringLiteral("An addBoard is already running: wait for its "
                                                   "answer"),
                                    {}});
                 return;
             }
             const QString port = p.value(u"port").toString();
             // No board is exempt here, as the new one does not exist yet. "connect" passes its
             // own board instead.
             if (const IApiBoard* other = BoardOnPort(port, nullptr)) {
                 Answer(Verdict{false, Verdict::Reason::None,
                                QStringLiteral("The board \"%1\" is on %2: a port has one board")
                                    .arg(other->Name(), port)},
                        reply);
                 return;
             }
             // Set before the call, so that the callback clears it correctly even if it runs
             // before AddBoard returns.
             m_adding = true;
             // The callback may come after the dispatcher has been destroyed; the pointer is then
             // null, and neither the flag is touched nor a reply sent.
             QPointer<ApiDispatcher> self(this);
             m_rack.AddBoard(
                 p.value(u"name").toString(), port,
                 [self, reply](const Verdict& v, IApiBoard* board) {
                     if (!self)
                         return;
                     self->m_adding = false;
                     // The pointer from the callback is only compared with the boards the rack has
                     // now, not dereferenced. A board that was added but has already left the rack
                     // is thus answered with an error instead of being described.
                     const QList<ApiRackBoard> boards = self->m_rack.Boards();
                     const auto it =
                         std::find_if(boards.cbegin(), boards.cend(),
                                      [board](const ApiRackBoard& b) { return b.view == board; });
                     if (v.allowed && it != boards.cend())
                         reply(self->BoardJson(*it), std::nullopt);
                     else
                         reply({}, ErrorFor(v.allowed ? Verdict{false, Verdict::Reason::None,
                                                                QStringLiteral("The board was "
                                                                               "removed meanwhile")}
                                                      : v));
                 });
         }},
        {"renameBoard", OnBoard([this](const ApiRackBoard& b, ApiConnection&, const QJsonObject& p,
                                       const Reply& reply) {
             Answer(m_rack.RenameBoard(b.view, p.value(u"name").toString()), reply);
         })},
        {"removeBoard",
         OnBoard([this](const ApiRackBoard& b, ApiConnection&, const QJsonObject&,
                        const Reply& reply) { Answer(m_rack.RemoveBoard(b.view), reply); })},
        {"getState", OnBoard([this](const ApiRackBoard& b, ApiConnection& c, const QJsonObject&,
                                    const Reply& reply) { reply(StateJson(b, c), std::nullopt); })},
        {"listPorts",
         [this](ApiConnection&, const QJsonObject&, const Reply& reply) {
             reply(QJsonArray::fromStringList(m_rack.ListPorts()), std::nullopt);
         }},
        {"connect", OnBoard([this](const ApiRackBoard& b, ApiConnection&, const QJsonObject& p,
                                   const Reply& reply) {
             IApiBoard* board = b.view;
             // Kept per board, so two boards may connect at the same time, while a second connect
             // on the same board is refused until the first has answered.
             if (m_connecting.contains(board)) {
                 reply({}, ApiError{ApiCode::Busy,
                                    QStringLiteral("A connect is already running: wait for its "
                                                   "answer"),
                                    {}});
                 return;
             }
             const QString port = p.value(u"port").toString();
             // The board itself is exempt, so asking it to connect again to the port it already
             // holds is not refused here; its own Connect decides.
             if (const IApiBoard* other = BoardOnPort(port, board)) {
                 Answer(Verdict{false, Verdict::Reason::None,
                                QStringLiteral("The board \"%1\" is on %2: a port has one board")
                                    .arg(other->Name(), port)},
                        reply);
                 return;
             }
             // Marked only after the checks above, since a refusal returns without reaching the
             // callback that removes the mark.
             m_connecting.insert(board);
             // The client may be gone when the board answers: reply copes with that.
             QPointer<ApiDispatcher> self(this);
             board->Connect(port, [self, board, reply](const Verdict& v) {
                 // The board pointer serves as a key here and is not dereferenced. The answer goes
                 // out even when the dispatcher is gone, as Answer needs none of its state.
                 if (self)
                     self->m_connecting.remove(board);
                 Answer(v, reply);
             });
         })},
        {"disconnect", onView(&IApiBoard::Disconnect)},
        {"setChannel", command([](const QJsonObject& p) {
             // Clients count channels from 1, commands from 0: channel 3 becomes index 2. A
             // missing "on" reads as false and so asks for the channel to be switched off.
             return BoardCommand{p.value(u"on").toBool() ? Op::ChannelOn : Op::ChannelOff,
                                 Int(p, "channel") - 1, 0, SensorKind::None};
         })},
        {"setAmplitude", command([](const QJsonObject& p) {
             return BoardCommand{Op::SetAmplitude, Int(p, "channel") - 1, Int(p, "value"),
                                 SensorKind::None};
         })},
        {"setFlow", OnBoard([](const ApiRackBoard& b, ApiConnection& c, const QJsonObject& p,
                               const Reply& reply) {
             // The flow goes to the board's view rather than through Submit, so the client's name
             // is handed over here. Without "closedLoop" the loop stays open.
             Answer(b.view->SetFlow(Int(p, "channel") - 1, p.value(u"flow").toDouble(),
                                    p.value(u"closedLoop").toBool(false), c.Name()),
                    reply);
         })},
        {"setFrequency", command([](const QJsonObject& p) {
             // Groups are counted like channels: group 1 from the client is index 0 in the
             // command.
             return BoardCommand{Op::SetFrequency, Int(p, "group") - 1, Int(p, "value"),
                                 SensorKind::None};
         })},
        {"setShape", command([](const QJsonObject& p) {
             return BoardCommand{Op::SetShape, Int(p, "group") - 1, Int(p, "shape"),
                                 SensorKind::None};
         })},
        {"setValve", command([](const QJsonObject& p) {
             // The valve number is passed on as the client gave it, without the subtraction used
             // for channels and groups: valve 1 stays 1. A missing "open" closes the valve.
             return BoardCommand{p.value(u"open").toBool() ? Op::OpenValve : Op::CloseValve,
                                 Int(p, "valve"), 0, SensorKind::None};
         })},
        {"setFluid", command([](const QJsonObject& p) {
             // The command carries the position of the name in FluidNames(). The match is exact,
             // and an unknown name gives -1, which is submitted like any other value.
             return BoardCommand{
                 Op::SetFluid, 0,
                 static_cast<int>(FluidNames().indexOf(p.value(u"fluid").toString())),
                 SensorKind::None};
         })},
        {"streamOn", command([](const QJsonObject& p) {
             // Where the board has a reply gate, Submit holds the answer back until the board has
             // replied; streamOff below is answered as soon as the gate has judged it.
             return BoardCommand{Op::StreamOn, 0, 0, QuantityFromKey(p.value(u"kind").toString())};
         })},
        {"streamOff", command([](const QJsonObject& p) {
             return BoardCommand{Op::StreamOff, 0, 0, QuantityFromKey(p.value(u"kind").toString())};
         })},
        {"selectRegulation", command([](const QJsonObject& p) {
             // As with the fluid, the value is the position in RegulationNames(), or -1 for an
             // unknown name. StateJson maps the index back to the name with the same list.
             return BoardCommand{
                 Op::SelectRegulation, 0,
                 static_cast<int>(RegulationNames().indexOf(p.value(u"type").toString())),
                 SensorKind::None};
         })},
        {"setRegulationTarget", command([](const QJsonObject& p) {
             return BoardCommand{Op::SetRegulationTarget, 0, Int(p, "value"), SensorKind::None};
         })},
        {"startRegulation", simple(Op::StartRegulation)},
        {"stopRegulation", simple(Op::StopRegulation)},
        {"allOff", [this](ApiConnection& c, const QJsonObject& p,
                          const Reply& reply) { AllOff(c, p, reply); }},
        {"runProtocol", OnBoard([](const ApiRackBoard& b, ApiConnection&, const QJsonObject& p,
                                   const Reply& reply) {
             // The client may be gone when it has been read: reply copes with that.
             b.view->RunProtocol(p.value(u"file").toString(), p.value(u"protocol").toObject(),
                                 [reply](const Verdict& v) { Answer(v, reply); });
         })},
        {"acknowledgeAlarm", OnBoard([](const ApiRackBoard& b, ApiConnection&, const QJsonObject& p,
                                        const Reply& reply) {
             Answer(b.view->AcknowledgeAlarm(p.value(u"alarm").toString()), reply);
         })},
        {"holdProtocol", onView(&IApiBoard::HoldProtocol)},
        {"resumeProtocol", onView(&IApiBoard::ResumeProtocol)},
        {"abortProtocol", onView(&IApiBoard::AbortProtocol)},
        {"startLogging", OnBoard([this](const ApiRackBoard& b, ApiConnection&, const QJsonObject& p,
                                        const Reply& reply) {
             // The boards log into one folder: one file, one board.
             const QString file = p.value(u"file").toString();
             // Only boards that are logging now count, and file names are compared exactly as
             // given. The board addressed is left out, so its own StartLogging decides what a
             // second start means.
             for (const ApiRackBoard& other : m_rack.Boards()) {
                 const ApiBoardState s = other.view->State();
                 if (other.view != b.view && s.logging && s.logFile == file) {
                     Answer(Verdict{false, Verdict::Reason::None,
                                    QStringLiteral("The board \"%1\" logs to %2: choose "
                                                   "another file name")
                                        .arg(other.view->Name(), file)},
                            reply);
                     return;
                 }
             }
             Answer(b.view->StartLogging(file, Int(p, "seconds")), reply);
         })},
        {"calibrate", OnBoard([](const ApiRackBoard& b, ApiConnection&, const QJsonObject& p,
                                 const Reply& reply) {
             CalibrationPlan plan;
             plan.channel = Int(p, "channel") - 1;
             plan.frequency = p.value(u"frequency").toInt(plan.frequency);
             plan.points = p.value(u"points").toInt(plan.points);
             plan.minAmplitude = p.value(u"minAmplitude").toInt(plan.minAmplitude);
             plan.maxAmplitude = p.value(u"maxAmplitude").toInt(plan.maxAmplitude);
             plan.settleWindowMs = p.value(u"settleWindowMs").toInt(plan.settleWindowMs);
             plan.settleTimeoutMs = p.value(u"settleTimeoutMs").toInt(plan.settleTimeoutMs);
             plan.settleTolerance = p.value(u"settleTolerance").toDouble(plan.settleTolerance);
             plan.settleFloor = p.value(u"settleFloor").toDouble(plan.settleFloor);
             // Without "save" the result is saved.
             b.view->Calibrate(plan, p.value(u"save").toBool(true),
                               [reply](const Verdict& v, const QJsonObject& result) {
                                   // Success answers with the result object, not with the plain
                                   // true that Answer sends.
                                   if (v.allowed)
                                       reply(result, std::nullopt);
                                   else
                                       reply({}, ErrorFor(v));
                               });
         })},
        {"stopLogging", onView(&IApiBoard::StopLogging)},
        {"subscribe",
         [](ApiConnection& c, const QJsonObject& p, const Reply& reply) {
             // Left out, the rate stays as it was: adding a topic must not undo it.
             c.Subscribe(TopicSet(p.value(u"topics")), p.value(u"maxRate").toDouble(c.MaxRate()));
             // Read back from the connection, so the answer shows what it holds after the call
             // rather than what this request named. A set has no fixed order; sorting makes equal
             // subscriptions give equal answers.
             QStringList topics = c.Topics().values();
             topics.sort();
             reply(QJsonObject{{"topics", QJsonArray::fromStringList(topics)},
                               {"maxRate", c.MaxRate()}},
                   std::nullopt);
         }},
        {"unsubscribe",
         [](ApiConnection& c, const QJsonObject& p, const Reply& reply) {
             // Leaving "topics" out gives an empty set and so ends every subscription of this
             // client. The answer lists what remains.
             c.Unsubscribe(TopicSet(p.value(u"topics")));
             QStringList topics = c.Topics().values();
             topics.sort();
             reply(QJsonObject{{"topics", QJsonArray::fromStringList(topics)}}, std::nullopt);
         }},
    };
}

// Taken from the handler table itself, so the list cannot differ from what Dispatch accepts.
QStringList ApiDispatcher::Methods() const {
    QStringList names = m_handlers.keys();
    names.sort();
    return names;
}

// Finds the board a request is about. On failure it returns nothing and fills *error, which must
// not be null; on success *error is left alone. The board may be left out when the rack has
// exactly one; with several the client must choose, and the error lists their names.
std::optional<ApiRackBoard> ApiDispatcher::BoardFor(const QJsonObject& params,
                                                    ApiError* error) const {
    const QList<ApiRackBoard> boards = m_rack.Boards();
    QStringList names;
    for (const ApiRackBoard& b : boards)
        names << b.view->Name();
    const QJsonValue given = params.value(u"board");
    // Only an absent field counts as left out. A null or a number turns into an empty key and goes
    // through the lookup below, instead of falling back to the single board.
    if (given.isUndefined()) {
        if (boards.size() == 1)
            return boards.first();
        if (boards.isEmpty())
            *error = ErrorFor(Verdict{false, Verdict::Reason::NoBoard,
                                      QStringLiteral("The program has no board: call addBoard "
                                                     "with a name and a port first")});
        else
            *error = ApiError{
                ApiCode::InvalidParams,
                QStringLiteral("%1 boards are in use (%2); add \"board\": one of "
                               "them")
                    .arg(boards.size())
                    .arg(names.join(u", ")),
                QJsonObject{{"field", "board"}, {"boards", QJsonArray::fromStringList(names)}}};
        return std::nullopt;
    }
    const QString key = given.toString();
    // Names go first, over the whole list and without regard to case. If a key is one board's name
    // and another's identity, the name wins.
    for (const ApiRackBoard& b : boards) {
        if (b.view->Name().compare(key, Qt::CaseInsensitive) == 0)
            return b;
    }
    for (const ApiRackBoard& b : boards) {
        // Identities must match exactly. Boards without one are skipped, otherwise an empty key
        // would select the first of them.
        if (!b.view->Identity().isEmpty() && b.view->Identity() == key)
            return b;
    }
    *error = ApiError{
        ApiCode::InvalidParams,
        boards.isEmpty() ? QStringLiteral("There is no board \"%1\": the program has none; call "
                                          "addBoard first")
                               .arg(key)
                         : QStringLiteral("There is no board \"%1\": the boards are %2")
                               .arg(key, names.join(u", ")),
        QJsonObject{{"field", "board"}, {"boards", QJsonArray::fromStringList(names)}}};
    return std::nullopt;
}

// Wraps a handler that needs a board. The board is looked up at each call, not when the table is
// built, so boards added, renamed or removed later are taken into account. If the lookup fails,
// the error is the answer and the handler does not run.
ApiDispatcher::Handler ApiDispatcher::OnBoard(BoardHandler handler) const {
    return [this, handler = std::move(handler)](ApiConnection& c, const QJsonObject& p,
                                                const Reply& reply) {
        ApiError error;
        if (const std::optional<ApiRackBoard> board = BoardFor(p, &error))
            handler(*board, c, p, reply);
        else
            reply({}, error);
    };
}

IApiBoard* ApiDispatcher::BoardOnPort(const QString& port, const IApiBoard* except) const {
    for (const ApiRackBoard& b : m_rack.Boards()) {
        if (b.view == except)
            continue;
        const ApiBoardState s = b.view->State();
        // A connecting or lost board counts as holding its port, since it may be about to use it.
        // A disconnected board may still carry a port in its state, but does not block it for
        // others.
        if ((s.connected || s.connecting || s.lost) && s.port == port)
            return b.view;
    }
    return nullptr;
}

// Switches off one board or all of them, and answers once in either case.
void ApiDispatcher::AllOff(ApiConnection& connection, const QJsonObject& params,
                           const Reply& reply) {
    const BoardCommand off{BoardCommand::Op::AllOff, 0, 0, SensorKind::None};
    // A "board" field that is present, even as null, goes through BoardFor, so a wrong choice
    // gives an error and does not switch off the whole rack.
    if (params.contains(u"board")) {
        ApiError error;
        if (const std::optional<ApiRackBoard> board = BoardFor(params, &error))
            Submit(off, *board, connection, reply);
        else
            reply({}, error);
        return;
    }
    // Without a board: every board, each through its own gate. One that is not
    // connected has nothing on; a refusal by a connected one is told.
    const QList<ApiRackBoard> boards = m_rack.Boards();
    if (boards.isEmpty()) {
        Answer(Verdict{false, Verdict::Reason::NoBoard,
                       QStringLiteral("The program has no board: there is nothing to switch off")},
               reply);
        return;
    }
    int done = 0;
    std::optional<Verdict> noBoard;
    std::optional<Verdict> refused;
    // The loop goes on after a refusal, so that one board that refuses does not keep the later
    // ones switched on.
    for (const ApiRackBoard& b : boards) {
        Verdict v = b.gate->Submit(off, CommandSource::Api, connection.Name());
        if (v.allowed) {
            ++done;
            continue;
        }
        // With several boards the text alone would not tell which one refused.
        if (boards.size() > 1)
            v.text = b.view->Name() + QStringLiteral(": ") + v.text;
        // Each slot keeps its first verdict, and a real refusal outweighs the rest. If one board
        // accepts, one is not connected and one refuses, the client gets the refusal; if one
        // accepts and one is not connected, it gets success. "No board" is the answer when not a
        // single board accepted and none refused otherwise.
        std::optional<Verdict>& slot = v.reason == Verdict::Reason::NoBoard ? noBoard : refused;
        if (!slot)
            slot = v;
    }
    if (refused)
        Answer(*refused, reply);
    else if (done == 0 && noBoard)
        Answer(*noBoard, reply);
    else
        Answer(Verdict{}, reply);
}

// Gives a board a number at first sight and the same one from then on, until boardRemoved drops
// it. Numbers count upwards and are not handed out again, unlike addresses, so a number noted in
// an AllOffMark cannot come to mean another board.
quint64 ApiDispatcher::NumberOf(const IApiBoard* board) const {
    auto it = m_numbers.find(board);
    if (it == m_numbers.end())
        it = m_numbers.insert(board, m_nextNumber++);
    return *it;
}

// Notes how many All offs each board has had so far. DispatchReceived compares this with the count
// at the time a request's turn comes.
ApiDispatcher::AllOffMark ApiDispatcher::AllOffs() const {
    AllOffMark mark;
    for (const ApiRackBoard& b : m_rack.Boards())
        mark.insert(NumberOf(b.view), b.view->AllOffCount());
    return mark;
}

// Runs the handler at once, without the queue and without the All off check; those belong to
// Enqueue and DispatchReceived.
void ApiDispatcher::Dispatch(ApiConnection& connection, const ApiRequest& request,
                             const Reply& reply) {
    const auto it = m_handlers.constFind(request.method);
    if (it == m_handlers.constEnd()) {
        reply({}, ApiError{ApiCode::MethodNotFound,
                           QStringLiteral("Method '%1' not found").arg(request.method),
                           {}});
        return;
    }
    (*it)(connection, request.params, reply);
}

void ApiDispatcher::Enqueue(ApiConnection& connection, const ApiRequest& request,
                            const Reply& reply) {
    // Switching everything off waits for nobody's requests, its own included.
    if (request.method == u"allOff" || request.method == u"abortProtocol") {
        // This overtakes whatever is waiting in the queue, from this client and from others.
        Dispatch(connection, request, reply);
        return;
    }
    // The connection may be destroyed while the request waits, so the queued work holds a pointer
    // that turns null instead of a reference.
    const QPointer<ApiConnection> target(&connection);
    // AllOffs() is evaluated here, when the request arrives, not when its turn comes. Taken later,
    // it would already include an All off that overtook the request, and the check would find no
    // difference.
    const bool queued =
        m_scheduler.Post(&connection, [this, target, request, reply, allOffs = AllOffs()] {
            // A client that has gone or is being closed gets nothing more done.
            if (target && target->IsOpen())
                DispatchReceived(*target, request, reply, allOffs);
        });
    if (!queued)
        reply({}, ApiError{ApiCode::TooManyRequests,
                           QStringLiteral("Too many requests wait for their turn: wait for the "
                                          "answers before sending more")});
}

// Carries out a queued request when its turn comes, unless its board had an All off in the
// meantime. The check goes by method name, not by parameters; methods that are not listed, such as
// stopRegulation, go straight to Dispatch.
void ApiDispatcher::DispatchReceived(ApiConnection& connection, const ApiRequest& request,
                                     const Reply& reply, const AllOffMark& allOffs) {
    // Switching something on that was asked for before All off would undo it.
    static const QSet<QString> kDriving{
        "setChannel",      "setAmplitude",     "setFlow",
        "setFrequency",    "setShape",         "setValve",
        "setFluid",        "selectRegulation", "setRegulationTarget",
        "startRegulation", "runProtocol",      "resumeProtocol",
        "calibrate"};
    // All off on another board does not concern this one.
    ApiError error;
    // An error from this lookup is not reported here: without a board the check is skipped, and
    // Dispatch looks the board up again and answers with the error.
    const std::optional<ApiRackBoard> board =
        kDriving.contains(request.method) ? BoardFor(request.params, &error) : std::nullopt;
    // With 4 noted on arrival and 5 now, the request is refused; with 4 and 4 it goes on. A board
    // added after the request arrived is not in the mark and is compared with 0.
    if (board && board->view->AllOffCount() != allOffs.value(NumberOf(board->view), 0)) {
        reply({}, ErrorFor(Verdict{false, Verdict::Reason::None,
                                   QStringLiteral("Not carried out: everything was switched off "
                                                  "(All off) after it was sent; send it again if "
                                                  "it is still wanted")}));
        return;
    }
    Dispatch(connection, request, reply);
}

// Puts other work for a connection into the scheduler that requests use. False means it was not
// queued; no reply is sent here, so the caller has to tell the client. The IsOpen check that
// Enqueue makes is not added either: work that needs it must bring its own.
bool ApiDispatcher::Defer(ApiConnection& connection, std::function<void()> work, qsizetype chars) {
    return m_scheduler.Post(&connection, std::move(work), chars);
}

// Sends a command through the board's gate and answers. For most commands, true means that the
// gate accepted it, not that the board has confirmed it. StreamOn and SelectRegulation wait for
// the board's own reply where a reply gate exists, because the board can still refuse them for a
// missing driver or sensor.
void ApiDispatcher::Submit(const BoardCommand& command, const ApiRackBoard& board,
                           ApiConnection& connection, const Reply& reply) {
    using Op = BoardCommand::Op;
    if (board.replyGate == nullptr ||
        (command.op != Op::StreamOn && command.op != Op::SelectRegulation)) {
        Answer(board.gate->Submit(command, CommandSource::Api, connection.Name()), reply);
        return;
    }
    // Filled in by SubmitForReply before it returns. A refusal is answered right away, and the
    // return below keeps the continuations from being attached, which could answer a second time.
    Verdict verdict;
    QFuture<ReplyStatus> answer =
        board.replyGate->SubmitForReply(command, CommandSource::Api, connection.Name(), verdict);
    if (!verdict.allowed) {
        Answer(verdict, reply);
        return;
    }
    // The client may be gone when the board answers: reply copes with that.
    // So may the board (removed) and the interface (turned off): the
    // answer's context is the program's, and a board gone is told.
    answer
        .then(QCoreApplication::instance(),
              [reply](ReplyStatus status) {
                  // Stays empty for success. Any status that sets it is answered as an error with
                  // the reason BadArgument.
                  QString why;
                  switch (status) {
                      case ReplyStatus::Fail:
                          why = QStringLiteral("The board refused the command");
                          break;
                      case ReplyStatus::SalvaMissing:
                          why = QStringLiteral("The board has no kv-Salva driver for this");
                          break;
                      case ReplyStatus::FlowsensorMissing:
                          why =
                              QStringLiteral("The board reports no flow sensor: connect one first");
                          break;
                      case ReplyStatus::TovanMissing:
                          why = QStringLiteral("The board has no Tovan driver for this");
                          break;
                      case ReplyStatus::AltisMissing:
                          why = QStringLiteral("The board has no Altis driver for this");
                          break;
                      default:  // OK, or no answer in time: taken, as the window takes it
                          break;
                  }
                  if (why.isEmpty())
                      reply(true, std::nullopt);
                  else
                      reply({}, ErrorFor(Verdict{false, Verdict::Reason::BadArgument, why}));
              })
        .onCanceled(QCoreApplication::instance(), [reply] {
            // Runs instead of the continuation above when the future is cancelled, which also
            // happens when its promise is destroyed unfinished. One of the two answers, not both.
            reply({}, ErrorFor(Verdict{false, Verdict::Reason::None,
                                       QStringLiteral("The board was removed before it "
                                                      "answered")}));
        });
}

// Commands have no result of their own, so success is a plain true.
void ApiDispatcher::Answer(const Verdict& verdict, const Reply& reply) {
    if (verdict.allowed)
        reply(true, std::nullopt);
    else
        reply({}, ErrorFor(verdict));
}

// Turns a refusal into an error: the code and a machine-readable "reason" come from the table, the
// message from the verdict or, if it has no text, from the fallback. It does not look at allowed,
// so callers must pass refusals only.
ApiError ApiDispatcher::ErrorFor(const Verdict& verdict) {
    struct Entry {
        int code;
        const char* reason;
        const char* fallback;
    };
    // The position in the table is the numeric value of Verdict::Reason, so both must keep the
    // same order. A new reason needs an entry here and a higher bound below; until then it is
    // reported as "failed", as any value outside 0 to 4 is.
    static const Entry kEntries[] = {
        {ApiCode::Failed, "failed", "The program could not do it"},
        {ApiCode::Limit, "limit", "Refused: the value is outside what the installed driver allows"},
        {ApiCode::Owner, "owner", "Refused: another sender owns this output"},
        {ApiCode::NoBoard, "noBoard", "Refused: no board is connected; call connect first"},
        {ApiCode::BadArgument, "badArgument", "Refused: the argument makes no sense for the board"},
    };
    const int index = static_cast<int>(verdict.reason);
    const Entry& e = kEntries[index >= 0 && index < 5 ? index : 0];
    return ApiError{e.code, verdict.text.isEmpty() ? QString::fromLatin1(e.fallback) : verdict.text,
                    QJsonObject{{"reason", QString::fromLatin1(e.reason)}}};
}

QString ApiDispatcher::SourceName(CommandSource source) {
    // In the order of CommandSource, whose value is the index. A value outside the range gives an
    // empty name instead of reading past the array.
    static const char* const kNames[kCommandSourceCount] = {
        "manual", "timer", "regulation", "protocol", "api", "safety", "calibration", "flowLoop"};
    const int s = static_cast<int>(source);
    return s >= 0 && s < kCommandSourceCount ? QString::fromLatin1(kNames[s]) : QString();
}

// Works on its own copy of the object and replaces fields of the same names. "time" is the wall
// clock in UTC, which may be set back or forward; "monotonic" is in steady seconds, so clients can
// take differences between two messages.
QJsonObject ApiDispatcher::Stamped(QJsonObject params) const {
    params.insert(QStringLiteral("time"), m_clock.Utc().toUTC().toString(Qt::ISODateWithMs));
    params.insert(QStringLiteral("monotonic"), m_clock.SteadySeconds());
    return params;
}

// Describes one board in full for one client. Most fields come from a single State() call and so
// belong to the same moment; the owners are asked of the gate.
QJsonObject ApiDispatcher::StateJson(const ApiRackBoard& board,
                                     const ApiConnection& connection) const {
    const ApiBoardState s = board.view->State();
    QJsonObject drivers;
    // Indexed like driverInstalled. Slot 0 has no name, which is why the loop starts at 1.
    static const char* const kDriverNames[5] = {nullptr, "altis4", "altis", "salva", "tovan"};
    for (int d = 1; d < 5; ++d)
        drivers.insert(QLatin1StringView(kDriverNames[d]), s.driverInstalled[d]);

    QJsonArray channels;
    for (int c = 0; c < kChannelCount; ++c)
        channels.append(
            QJsonObject{{"channel", c + 1}, {"on", s.channelOn[c]}, {"amplitude", s.amplitude[c]}});
    QJsonArray streams;
    for (SensorKind k : s.streamsOn)
        streams.append(QuantityKey(k));
    // Keyed by quantity: should a kind occur twice in latest, the later entry replaces the
    // earlier.
    QJsonObject values;
    for (const LatestReading& r : s.latest)
        values.insert(QuantityKey(r.kind), QJsonObject{{"value", r.value},
                                                       {"unit", QuantityUnit(r.kind)},
                                                       {"ageSeconds", r.ageSeconds}});
    QJsonObject owners;
    for (int o = 0; o < kOutputCount; ++o)
        owners.insert(QLatin1StringView(kOutputNames[o]),
                      SourceName(board.gate->OwnerOf(static_cast<Output>(o))));

    // The type may lie outside the list, -1 for instance; the name is then sent empty instead of
    // indexing out of range. The fluid below is treated the same way.
    const bool regulationKnown =
        s.regulationType >= 0 && s.regulationType < RegulationNames().size();
    // Channels are numbered from 1 again, as in requests. The "client" part concerns the asking
    // connection, so two clients can get different answers for the same board. Its dropped count
    // is cast to double because QJsonValue takes no quint64; it stays exact up to 2^53.
    return Stamped(QJsonObject{
        {"board", board.view->Name()},
        {"identity", board.view->Identity()},
        {"link", LinkText(s)},
        {"connected", s.connected},
        {"port", s.port},
        {"firmwareDate", s.firmwareDate},
        {"drivers", drivers},
        {"channels", channels},
        {"frequencies", IntArray(s.frequency, kFrequencyGroupCount)},
        {"shapes", IntArray(s.shape, 2)},
        {"valves", BoolArray(s.valveOpen, 2)},
        {"fluid",
         s.fluid >= 0 && s.fluid < FluidNames().size() ? FluidNames().at(s.fluid) : QString()},
        {"regulation",
         QJsonObject{{"type", regulationKnown ? RegulationNames().at(s.regulationType) : QString()},
                     {"target", s.regulationTarget},
                     {"running", s.regulationRunning}}},
        {"streams", streams},
        {"values", values},
        {"alarms", QJsonArray::fromStringList(s.activeAlarms)},
        {"owners", owners},
        {"protocol", QJsonObject{{"state", s.protocolState}, {"name", s.protocolName}}},
        {"logging", QJsonObject{{"active", s.logging}, {"file", s.logFile}}},
        {"client", QJsonObject{{"name", connection.Name()},
                               {"droppedNotifications",
                                static_cast<double>(connection.DroppedNotifications())}}},
    });
}

// The short form used by listBoards and addBoard. Unlike StateJson it carries no time stamps, and
// "alarms" is the number of active alarms, not their names.
QJsonObject ApiDispatcher::BoardJson(const ApiRackBoard& board) const {
    const ApiBoardState s = board.view->State();
    // Any state other than idle counts, a protocol on hold included; for idle, "protocol" is null
    // rather than an object with empty fields.
    const bool running = s.protocolState != u"idle";
    return {{"name", board.view->Name()},
            {"identity", board.view->Identity()},
            {"port", s.port},
            {"link", LinkText(s)},
            {"alarms", s.activeAlarms.size()},
            {"protocol", running ? QJsonValue(QJsonObject{{"state", s.protocolState},
                                                          {"name", s.protocolName},
                                                          {"step", s.protocolStep}})
                                 : QJsonValue(QJsonValue::Null)}};
}
