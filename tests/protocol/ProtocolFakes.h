/*
 * Lets protocol tests run without hardware: commands, readings, questions and board lookups all
 * end in memory, where a test can set them up and inspect them. A test fills in readings and
 * refusals, lets the code under test submit commands through a gate, then reads back what was
 * recorded and at what steady time. The board lookup ties these together, handing out pointers to
 * a gate and a reader for each name. Clocks are held by reference throughout, so the test's clock
 * must outlive these objects.
 */
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "board/BoardCommand.h"
#include "board/ICommandGate.h"
#include "protocol/IProtocolBoards.h"
#include "protocol/ProtocolRunner.h"
#include "settings/VirtualClock.h"

// Stands in for the command gate: records what would reach the wire and when,
// keeps the outputs' owners, and refuses where a test says so.
class FakeRunnerGate : public ICommandGate {
public:
    struct Sent {
        BoardCommand command;
        qint64 atMs;
    };
    explicit FakeRunnerGate(const IClock& clock) : m_clock(clock) {}

    // The source is noted before the refusal check, so sources also counts refused commands and
    // its indexes need not match those of sent. With refuseOp set to one op, two submits of which
    // one has that op leave two sources and one sent entry.
    Verdict Submit(const BoardCommand& command, CommandSource source,
                   const QString& sourceName) override {
        Q_UNUSED(sourceName);
        sources.append(source);
        Verdict verdict;
        if (refuseOp && *refuseOp == command.op) {
            verdict.allowed = false;
            verdict.reason = Verdict::Reason::Limit;
            verdict.text = QStringLiteral("above the limit");
            return verdict;
        }
        sent.append({command, m_clock.SteadyMs()});
        return verdict;
    }
    // Manual counts as free: another source can take an output from Manual, but not from a third
    // source. Taking an output again as its present owner succeeds.
    bool TakeOutput(Output output, CommandSource owner) override {
        const CommandSource current = OwnerOf(output);
        if (current != CommandSource::Manual && current != owner)
            return false;
        owners[output] = owner;
        return true;
    }
    // A release by a source that isn't the owner changes nothing. Erasing the entry hands the
    // output back to Manual, since OwnerOf reads a missing entry that way.
    void ReleaseOutput(Output output, CommandSource owner) override {
        if (OwnerOf(output) == owner)
            owners.erase(output);
    }
    CommandSource OwnerOf(Output output) const override {
        const auto it = owners.find(output);
        return it == owners.end() ? CommandSource::Manual : it->second;
    }
    bool HasRoom() const override { return room; }

    QList<Sent> Of(BoardCommand::Op op) const {
        QList<Sent> result;
        for (const Sent& s : sent) {
            if (s.command.op == op)
                result.append(s);
        }
        return result;
    }

    QList<Sent> sent;
    QList<CommandSource> sources;
    std::map<Output, CommandSource> owners;
    std::optional<BoardCommand::Op> refuseOp;
    bool room = true;  // false: the link behind has a backlog

private:
    const IClock& m_clock;
};

class FakeReader : public IQuantityReader {
public:
    // A kind the test never set gives a default-constructed reading.
    QuantityReading Latest(SensorKind kind) const override { return values.value(kind); }
    QHash<SensorKind, QuantityReading> values;
};

class FakePrompt : public IProtocolPrompt {
public:
    void Ask(const QString& text, std::function<void(bool)> answer) override {
        asked.append(text);
        pending = std::move(answer);
    }
    void CancelAsk() override {
        ++cancelled;
        pending = nullptr;
    }
    // The callback is moved out and pending cleared before the call, so an answer that asks the
    // next question keeps its new callback. Without a pending question this does nothing.
    void Answer(bool ok) {
        auto answer = std::move(pending);
        pending = nullptr;
        if (answer)
            answer(ok);
    }
    QStringList asked;
    std::function<void(bool)> pending;
    int cancelled = 0;
};

// A board with every driver but the kv-Salva, streaming flow and pressure.
inline ProtocolContext FullContext() {
    ProtocolContext context;
    context.driverInstalled[kDriverAltis4] = true;
    context.driverInstalled[kDriverAltis] = true;
    context.driverInstalled[kDriverTovan] = true;
    context.streams = {SensorKind::LiquidFlow, SensorKind::Pressure};
    return context;
}

// The boards a protocol may name besides the run's own, each with its own
// recording gate, values and context; names match whatever their case.
class FakeBoards : public IProtocolBoards {
public:
    struct Entry {
        Entry(const QString& n, const IClock& clock, ProtocolContext c)
            : name(n), gate(clock), context(std::move(c)) {}
        QString name;
        FakeRunnerGate gate;
        FakeReader reader;
        ProtocolContext context;
    };
    explicit FakeBoards(const IClock& clock) : m_clock(clock) {}

    // The reference stays valid as more boards are added, because the vector moves only the
    // pointers and not the entries.
    Entry& Add(const QString& name, ProtocolContext context = FullContext()) {
        m_entries.push_back(std::make_unique<Entry>(name, m_clock, std::move(context)));
        return *m_entries.back();
    }
    // The run's own board is known by this name too.
    void NameOwn(const QString& name, ICommandGate& gate, IQuantityReader& reader) {
        m_ownName = name;
        m_ownGate = &gate;
        m_ownReader = &reader;
    }

    // The own board is tried first and so hides an added entry of the same name. The result
    // carries the stored spelling: asking for "LEFT" finds "left" under the name "left".
    std::optional<Board> Find(const QString& name) const override {
        if (!m_ownName.isEmpty() && m_ownName.compare(name, Qt::CaseInsensitive) == 0)
            return Board{m_ownName, m_ownGate, m_ownReader, true};
        if (Entry* entry = EntryOf(name))
            return Board{entry->name, &entry->gate, &entry->reader, false};
        return std::nullopt;
    }
    // Looks only among added boards; the own name or an unknown one gives a default context.
    ProtocolContext ContextOf(const QString& name) const override {
        Entry* entry = EntryOf(name);
        return entry ? entry->context : ProtocolContext{};
    }
    QStringList Names() const override {
        QStringList names;
        if (!m_ownName.isEmpty())
            names << m_ownName;
        for (const auto& entry : m_entries)
            names << entry->name;
        return names;
    }

    // Of two entries whose names differ only in case, the one added first is found. The pointer is
    // still owned by m_entries.
    Entry* EntryOf(const QString& name) const {
        for (const auto& entry : m_entries) {
            if (entry->name.compare(name, Qt::CaseInsensitive) == 0)
                return entry.get();
        }
        return nullptr;
    }

private:
    const IClock& m_clock;
    std::vector<std::unique_ptr<Entry>> m_entries;
    QString m_ownName;
    // Borrowed from the caller of NameOwn, which must keep both objects alive while boards are
    // looked up.
    ICommandGate* m_ownGate = nullptr;
    IQuantityReader* m_ownReader = nullptr;
};
