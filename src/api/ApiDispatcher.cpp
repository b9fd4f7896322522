/*
 * Turns JSON requests into calls on the board, the gate or the connection, and the outcome into a
 * reply. Enqueue puts a request in its connection's lane together with the All off count of that
 * moment. When the turn comes, DispatchReceived compares that count with the current one, and
 * Dispatch looks the method up in the handler table the constructor built. Handlers that make a
 * BoardCommand go on through Submit to the gate; the others call the instrument or the connection
 * directly. Answer and ErrorFor turn a verdict into a result or an error.
 */
#include "api/ApiDispatcher.h"

#include <QJsonArray>
#include <QPointer>

#include "api/ApiConnection.h"
#include "board/ICommandGate.h"
#include "board/Quantities.h"

namespace {

// A missing or non-numeric parameter reads as 0, and a fraction is cut towards zero: 2.9 becomes
// 2. Handlers that subtract 1 therefore pass on -1 when the channel or group was left out.
int Int(const QJsonObject& params, const char* name) {
    return static_cast<int>(params.value(QLatin1StringView(name)).toDouble());
}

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

// Anything but an array gives an empty set, and duplicate topics collapse into one. An entry that
// is not a string goes in as an empty string.
QSet<QString> TopicSet(const QJsonValue& topics) {
    QSet<QString> set;
    for (const QJsonValue& t : topics.toArray())
        set.insert(t.toString());
    return set;
}

// Indexed by the numeric value of Output in StateJson, so the order here must follow that enum.
const char* const kOutputNames[kOutputCount] = {"ch1", "ch2",    "ch3",    "ch4",       "ch5",
                                                "ch6", "valve1", "valve2", "regulation"};

}  // namespace

// Fills the handler table. The handlers check few parameters themselves: a missing or mistyped one
// becomes a default, and the gate or the instrument gives the verdict on it.
ApiDispatcher::ApiDispatcher(IApiBoard& instrument, ICommandGate& gate, const IClock& clock,
                             QObject* parent)
    : QObject(parent), m_instrument(instrument), m_gate(gate), m_clock(clock) {
    using Op = BoardCommand::Op;
    // Wraps a function that builds a BoardCommand from the parameters into a full handler. make is
    // captured by value because the handler stays in m_handlers long after the constructor has
    // returned.
    auto command = [this](auto make) {
        return [this, make](ApiConnection& c, const QJsonObject& p, const Reply& reply) {
            Submit(make(p), c, reply);
        };
    };
    // For commands without parameters: the handler ignores whatever the client sent along.
    auto simple = [command](Op op) {
        return command([op](const QJsonObject&) {
            return BoardCommand{op, 0, 0, SensorKind::None};
        });
    };

    // The keys are the method names clients send, matched exactly and with case. A new method that
    // drives the outputs also belongs in kDriving in DispatchReceived, or it would still run after
    // an All off.
    m_handlers = {
        {"getState", [this](ApiConnection& c, const QJsonObject&,
                            const Reply& reply) { reply(StateJson(c), std::nullopt); }},
        {"listPorts",
         [this](ApiConnection&, const QJsonObject&, const Reply& reply) {
             reply(QJsonArray::fromStringList(m_instrument.ListPorts()), std::nullopt);
         }},
        {"connect",
         [this](ApiConnection&, const QJsonObject& p, const Reply& reply) {
             // One connect at a time for all clients together, since the flag belongs to the
             // dispatcher and not to a connection.
             if (m_connecting) {
                 reply({}, ApiError{ApiCode::Busy,
                                    QStringLiteral("A connect is already running: wait for its "
                                                   "answer"),
                                    {}});
                 return;
             }
             // Set before the call, so that a callback which runs inside Connect still has the
             // last word on the flag.
             m_connecting = true;
             // The client may be gone when the board answers: reply copes with that.
             QPointer<ApiDispatcher> self(this);
             m_instrument.Connect(p.value(u"port").toString(), [self, reply](const Verdict& v) {
                 // The flag falls before the reply goes out, so a connect sent in response to the
                 // answer is not turned away as busy. If the dispatcher is gone the reply is still
                 // called, which works because Answer is static.
                 if (self)
                     self->m_connecting = false;
                 Answer(v, reply);
             });
         }},
        {"disconnect", [this](ApiConnection&, const QJsonObject&,
                              const Reply& reply) { Answer(m_instrument.Disconnect(), reply); }},
        {"setChannel", command([](const QJsonObject& p) {
             // Clients count channels from 1 and the command from 0, so channel 1 becomes index 0.
             // A missing "on" reads as false and switches the channel off.
             return BoardCommand{p.value(u"on").toBool() ? Op::ChannelOn : Op::ChannelOff,
                                 Int(p, "channel") - 1, 0, SensorKind::None};
         })},
        {"setAmplitude", command([](const QJsonObject& p) {
             return BoardCommand{Op::SetAmplitude, Int(p, "channel") - 1, Int(p, "value"),
                                 SensorKind::None};
         })},
        {"setFlow",
         [this](ApiConnection& c, const QJsonObject& p, const Reply& reply) {
             // Does not pass through Submit: the instrument gets the client's name directly and
             // returns the verdict. Without closedLoop, or when it is not a boolean, the flow is
             // set open loop.
             Answer(m_instrument.SetFlow(Int(p, "channel") - 1, p.value(u"flow").toDouble(),
                                         p.value(u"closedLoop").toBool(false), c.Name()),
                    reply);
         }},
        {"setFrequency", command([](const QJsonObject& p) {
             // Frequency groups also count from 1 outside and from 0 inside; the value goes on
             // unchanged.
             return BoardCommand{Op::SetFrequency, Int(p, "group") - 1, Int(p, "value"),
                                 SensorKind::None};
         })},
        {"setShape", command([](const QJsonObject& p) {
             return BoardCommand{Op::SetShape, Int(p, "group") - 1, Int(p, "shape"),
                                 SensorKind::None};
         })},
        {"setValve", command([](const QJsonObject& p) {
             // Unlike channels and groups, the valve number is passed on as sent, with no 1
             // subtracted. A missing "open" closes the valve.
             return BoardCommand{p.value(u"open").toBool() ? Op::OpenValve : Op::CloseValve,
                                 Int(p, "valve"), 0, SensorKind::None};
         })},
        {"setFluid", command([](const QJsonObject& p) {
             // The fluid travels as its position in FluidNames. A name that is not in the list
             // gives -1, which goes to the gate like any other value.
             return BoardCommand{
                 Op::SetFluid, 0,
                 static_cast<int>(FluidNames().indexOf(p.value(u"fluid").toString())),
                 SensorKind::None};
         })},
        {"streamOn", command([](const QJsonObject& p) {
             // With a reply gate set, Submit holds the answer to this one back until the board has
             // replied; streamOff is answered on the gate's verdict alone.
             return BoardCommand{Op::StreamOn, 0, 0, QuantityFromKey(p.value(u"kind").toString())};
         })},
        {"streamOff", command([](const QJsonObject& p) {
             return BoardCommand{Op::StreamOff, 0, 0, QuantityFromKey(p.value(u"kind").toString())};
         })},
        {"selectRegulation", command([](const QJsonObject& p) {
             // Sent as the position in RegulationNames, -1 for an unknown name. Like streamOn, it
             // waits for the board's reply when a reply gate is set.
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
        {"allOff", simple(Op::AllOff)},
        {"runProtocol",
         [this](ApiConnection&, const QJsonObject& p, const Reply& reply) {
             // The client may be gone when it has been read: reply copes with that.
             m_instrument.RunProtocol(p.value(u"file").toString(), p.value(u"protocol").toObject(),
                                      [reply](const Verdict& v) { Answer(v, reply); });
         }},
        {"holdProtocol",
         [this](ApiConnection&, const QJsonObject&, const Reply& reply) {
             Answer(m_instrument.HoldProtocol(), reply);
         }},
        {"resumeProtocol",
         [this](ApiConnection&, const QJsonObject&, const Reply& reply) {
             Answer(m_instrument.ResumeProtocol(), reply);
         }},
        {"abortProtocol",
         [this](ApiConnection&, const QJsonObject&, const Reply& reply) {
             Answer(m_instrument.AbortProtocol(), reply);
         }},
        {"startLogging",
         [this](ApiConnection&, const QJsonObject& p, const Reply& reply) {
             Answer(m_instrument.StartLogging(p.value(u"file").toString(), Int(p, "seconds")),
                    reply);
         }},
        {"calibrate",
         [this](ApiConnection&, const QJsonObject& p, const Reply& reply) {
             // The plan starts with its own defaults, and each optional field passes the current
             // value as the fallback. A field left out therefore keeps its default, and so does a
             // whole-number field sent as a fraction such as 2.5.
             CalibrationPlan plan;
             // The channel has no such default: left out, it becomes -1.
             plan.channel = Int(p, "channel") - 1;
             plan.frequency = p.value(u"frequency").toInt(plan.frequency);
             plan.points = p.value(u"points").toInt(plan.points);
             plan.minAmplitude = p.value(u"minAmplitude").toInt(plan.minAmplitude);
             plan.maxAmplitude = p.value(u"maxAmplitude").toInt(plan.maxAmplitude);
             plan.settleWindowMs = p.value(u"settleWindowMs").toInt(plan.settleWindowMs);
             plan.settleTimeoutMs = p.value(u"settleTimeoutMs").toInt(plan.settleTimeoutMs);
             plan.settleTolerance = p.value(u"settleTolerance").toDouble(plan.settleTolerance);
             plan.settleFloor = p.value(u"settleFloor").toDouble(plan.settleFloor);
             // The result is saved unless the client sends save as false. The callback holds only
             // the reply, so it does not depend on the dispatcher still being there.
             m_instrument.Calibrate(plan, p.value(u"save").toBool(true),
                                    [reply](const Verdict& v, const QJsonObject& result) {
                                        if (v.allowed)
                                            reply(result, std::nullopt);
                                        else
                                            reply({}, ErrorFor(v));
                                    });
         }},
        {"stopLogging", [this](ApiConnection&, const QJsonObject&,
                               const Reply& reply) { Answer(m_instrument.StopLogging(), reply); }},
        {"subscribe",
         [](ApiConnection& c, const QJsonObject& p, const Reply& reply) {
             // Left out, the rate stays as it was: adding a topic must not undo it.
             c.Subscribe(TopicSet(p.value(u"topics")), p.value(u"maxRate").toDouble(c.MaxRate()));
             // Read back from the connection, so the answer lists all topics now in force and not
             // just those of this request. Sorted because a set has no fixed order.
             QStringList topics = c.Topics().values();
             topics.sort();
             reply(QJsonObject{{"topics", QJsonArray::fromStringList(topics)},
                               {"maxRate", c.MaxRate()}},
                   std::nullopt);
         }},
        {"unsubscribe",
         [](ApiConnection& c, const QJsonObject& p, const Reply& reply) {
             // The rate is left alone; the answer lists the topics that remain.
             c.Unsubscribe(TopicSet(p.value(u"topics")));
             QStringList topics = c.Topics().values();
             topics.sort();
             reply(QJsonObject{{"topics", QJsonArray::fromStringList(topics)}}, std::nullopt);
         }},
    };
}

// Runs the handler at once, without queue or All off check. The reply may be called before this
// returns or later, depending on the handler.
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
        Dispatch(connection, request, reply);
        return;
    }
    // The connection may be deleted while the request waits, so the job holds a guarded pointer,
    // and its own copies of the request and the reply.
    const QPointer<ApiConnection> target(&connection);
    // The All off count is taken now, when the request arrives, and not when the job runs. That
    // difference is what lets DispatchReceived notice an All off that overtook the request in the
    // queue.
    const bool queued =
        m_scheduler.Post(&connection, [this, target, request, reply, allOffs = AllOffs()] {
            // A client that has gone or is being closed gets nothing more done.
            if (target && target->IsOpen())
                DispatchReceived(*target, request, reply, allOffs);
        });
    // A refused job has been dropped by the scheduler and will never reply, so the client is told
    // here.
    if (!queued)
        reply({}, ApiError{ApiCode::TooManyRequests,
                           QStringLiteral("Too many requests wait for their turn: wait for the "
                                          "answers before sending more")});
}

void ApiDispatcher::DispatchReceived(ApiConnection& connection, const ApiRequest& request,
                                     const Reply& reply, quint64 allOffs) {
    // Switching something on that was asked for before All off would undo it.
    static const QSet<QString> kDriving{
        "setChannel",      "setAmplitude",     "setFlow",
        "setFrequency",    "setShape",         "setValve",
        "setFluid",        "selectRegulation", "setRegulationTarget",
        "startRegulation", "runProtocol",      "resumeProtocol",
        "calibrate"};
    // Example: a setFlow queued at count 3 is refused if the count is 4 when its turn comes, while
    // a getState queued beside it still runs. Requests that stop something, such as stopRegulation
    // or streamOff, are not in the set and go through.
    if (AllOffs() != allOffs && kDriving.contains(request.method)) {
        reply({}, ErrorFor(Verdict{false, Verdict::Reason::None,
                                   QStringLiteral("Not carried out: everything was switched off "
                                                  "(All off) after it was sent; send it again if "
                                                  "it is still wanted")}));
        return;
    }
    Dispatch(connection, request, reply);
}

// Uses the same lane as Enqueue, so deferred work and requests of one connection keep their order.
// On false nothing has been sent to the client; that is left to the caller.
bool ApiDispatcher::Defer(ApiConnection& connection, std::function<void()> work, qsizetype chars) {
    return m_scheduler.Post(&connection, std::move(work), chars);
}

// Two ways to answer: on the gate's verdict alone, or, for streamOn and selectRegulation with a
// reply gate, on what the board itself says.
void ApiDispatcher::Submit(const BoardCommand& command, ApiConnection& connection,
                           const Reply& reply) {
    using Op = BoardCommand::Op;
    // On this path a result of true means that the gate accepted the command, not that the board
    // confirmed it.
    if (m_replyGate == nullptr ||
        (command.op != Op::StreamOn && command.op != Op::SelectRegulation)) {
        Answer(m_gate.Submit(command, CommandSource::Api, connection.Name()), reply);
        return;
    }
    // Filled in by SubmitForReply before it returns. A refusal is answered from it right away, and
    // the future is then not looked at.
    Verdict verdict;
    QFuture<ReplyStatus> answer =
        m_replyGate->SubmitForReply(command, CommandSource::Api, connection.Name(), verdict);
    if (!verdict.allowed) {
        Answer(verdict, reply);
        return;
    }
    // The client may be gone when the board answers: reply copes with that.
    answer.then(this, [reply](ReplyStatus status) {
        // Stays empty unless the board gave one of the refusals below; the choice of reply
        // afterwards rests on that alone.
        QString why;
        switch (status) {
            case ReplyStatus::Fail:
                why = QStringLiteral("The board refused the command");
                break;
            case ReplyStatus::SalvaMissing:
                why = QStringLiteral("The board has no kv-Salva driver for this");
                break;
            case ReplyStatus::FlowsensorMissing:
                why = QStringLiteral("The board reports no flow sensor: connect one first");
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
    });
}

// Static, so that callbacks which may outlive the dispatcher can use it.
void ApiDispatcher::Answer(const Verdict& verdict, const Reply& reply) {
    if (verdict.allowed)
        reply(true, std::nullopt);
    else
        reply({}, ErrorFor(verdict));
}

// The number of the reason picks the row, so the rows must keep the order of Verdict::Reason. The
// verdict's own text wins over the fallback: a reason of value 2 with no text gives code Owner,
// reason "owner" and the fallback sentence of that row.
ApiError ApiDispatcher::ErrorFor(const Verdict& verdict) {
    struct Entry {
        int code;
        const char* reason;
        const char* fallback;
    };
    static const Entry kEntries[] = {
        {ApiCode::Failed, "failed", "The program could not do it"},
        {ApiCode::Limit, "limit", "Refused: the value is outside what the installed driver allows"},
        {ApiCode::Owner, "owner", "Refused: another sender owns this output"},
        {ApiCode::NoBoard, "noBoard", "Refused: no board is connected; call connect first"},
        {ApiCode::BadArgument, "badArgument", "Refused: the argument makes no sense for the board"},
    };
    const int index = static_cast<int>(verdict.reason);
    // A value outside 0 to 4 falls back to the first row, the general failure.
    const Entry& e = kEntries[index >= 0 && index < 5 ? index : 0];
    return ApiError{e.code, verdict.text.isEmpty() ? QString::fromLatin1(e.fallback) : verdict.text,
                    QJsonObject{{"reason", QString::fromLatin1(e.reason)}}};
}

QString ApiDispatcher::SourceName(CommandSource source) {
    // Indexed by the value of CommandSource, so a new source needs its name at the same position.
    static const char* const kNames[kCommandSourceCount] = {
        "manual", "timer", "regulation", "protocol", "api", "safety", "calibration", "flowLoop"};
    const int s = static_cast<int>(source);
    // A value outside the table gives an empty string, which StateJson then reports as the owner.
    return s >= 0 && s < kCommandSourceCount ? QString::fromLatin1(kNames[s]) : QString();
}

// Works on its own copy and overwrites any "time" or "monotonic" already in it. Wall time can jump
// when the system clock is set, so intervals are better taken from the monotonic value.
QJsonObject ApiDispatcher::Stamped(QJsonObject params) const {
    params.insert(QStringLiteral("time"), m_clock.Utc().toUTC().toString(Qt::ISODateWithMs));
    params.insert(QStringLiteral("monotonic"), m_clock.SteadySeconds());
    return params;
}

QJsonObject ApiDispatcher::StateJson(const ApiConnection& connection) const {
    // One snapshot serves the board fields, so they belong to the same moment. The owners are
    // asked of the gate and the client's figures of the connection.
    const ApiBoardState s = m_instrument.State();
    QJsonObject drivers;
    // Slot 0 has no name, and the loop starts at 1 to skip it; the other names must match the
    // positions in driverInstalled.
    static const char* const kDriverNames[5] = {nullptr, "altis4", "altis", "salva", "tovan"};
    for (int d = 1; d < 5; ++d)
        drivers.insert(QLatin1StringView(kDriverNames[d]), s.driverInstalled[d]);

    // Channels are numbered from 1 here, as setChannel and setAmplitude expect them.
    QJsonArray channels;
    for (int c = 0; c < kChannelCount; ++c)
        channels.append(
            QJsonObject{{"channel", c + 1}, {"on", s.channelOn[c]}, {"amplitude", s.amplitude[c]}});
    QJsonArray streams;
    for (SensorKind k : s.streamsOn)
        streams.append(QuantityKey(k));
    // Keyed by quantity, so a second reading of the same kind would replace the first. Quantities
    // without a reading are simply absent.
    QJsonObject values;
    for (const LatestReading& r : s.latest)
        values.insert(QuantityKey(r.kind), QJsonObject{{"value", r.value},
                                                       {"unit", QuantityUnit(r.kind)},
                                                       {"ageSeconds", r.ageSeconds}});
    QJsonObject owners;
    for (int o = 0; o < kOutputCount; ++o)
        owners.insert(QLatin1StringView(kOutputNames[o]),
                      SourceName(m_gate.OwnerOf(static_cast<Output>(o))));

    // An index outside the list, such as -1, is reported as an empty type instead of reading past
    // the names; the fluid below is treated alike.
    const bool regulationKnown =
        s.regulationType >= 0 && s.regulationType < RegulationNames().size();
    return Stamped(QJsonObject{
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
