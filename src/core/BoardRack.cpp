/*
 * Keeps the connected boards: it owns their cores, gives them names and passes an alarm meant for
 * all boards on to the others. m_entries holds the ownership and m_boards the same boards as plain
 * pointers in the same order, so both lists must change together. Add wires a new core's signals
 * to OnIdentified and OnAlarm; once a board is identified, its name is matched with the one kept
 * in the settings under that identity. Remove and the destructor announce a board while its core
 * still exists and destroy it afterwards.
 */
#include "core/BoardRack.h"

#include <QLoggingCategory>
#include <algorithm>

#include "core/AlarmMonitor.h"
#include "core/Instrument.h"
#include "core/ProtocolBinding.h"
#include "settings/BoardSettingsBackend.h"
#include "settings/SettingKeys.h"

Q_LOGGING_CATEGORY(lcRack, "pulsaverde.rack", QtInfoMsg)

struct BoardRack::Entry {
    std::unique_ptr<Instrument> core;
    // The user named it (on the command line, or by renaming): its name is
    // kept for the identity found, not replaced by one kept before.
    bool named = false;
};

BoardRack::BoardRack(QObject* parent) : QObject(parent) {}

BoardRack::~BoardRack() {
    // Newest first, each core's link serving its switch-off before it goes.
    while (!m_entries.empty()) {
        // The board leaves both lists before the signal, unlike in Remove, so a slot that asks the
        // rack no longer finds it; the local entry keeps the core alive until the reset.
        std::unique_ptr<Entry> entry = std::move(m_entries.back());
        m_entries.pop_back();
        m_boards.pop_back();
        // As Remove tells it: a run on another board that drives this one
        // stops while both are still there.
        emit boardRemoved(entry->core.get());
        entry->core.reset();
    }
}

// Returns null, with the reason in error if given, when the rack is full or the name is refused;
// the port passed in is then destroyed with the parameter. A blank name is accepted: the board
// gets a free default name and named stays false, so a kept name may replace it on identification.
Instrument* BoardRack::Add(const QString& name, QString* error, std::unique_ptr<ISerialPort> port) {
    if (Count() >= kMaxBoards) {
        if (error)
            *error = tr("At most %1 boards can be connected; remove one first.").arg(kMaxBoards);
        return nullptr;
    }
    const QString given = name.trimmed();
    if (!given.isEmpty()) {
        const QString problem = NameProblem(given);
        if (!problem.isEmpty()) {
            if (error)
                *error = problem;
            return nullptr;
        }
    }
    auto entry = std::make_unique<Entry>();
    entry->core = std::make_unique<Instrument>(std::move(port));
    entry->named = !given.isEmpty();
    Instrument* board = entry->core.get();
    board->SetName(given.isEmpty() ? FreeDefaultName() : given);
    connect(board, &Instrument::identified, this,
            [this, board](const QString& identity) { OnIdentified(board, identity); });
    connect(&board->Alarms(), &AlarmMonitor::alarmRaised, this,
            [this, board](const SafetyAlarm& alarm) { OnAlarm(board, alarm); });
    m_entries.push_back(std::move(entry));
    // Both lists are filled before SetRack and boardAdded, so that Find and Names already know the
    // board there.
    m_boards.push_back(board);
    // Its protocols may name the other boards, and theirs this one.
    board->Protocols().SetRack(this);
    emit boardAdded(board);
    return board;
}

void BoardRack::Remove(Instrument* board) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [board](const auto& e) { return e->core.get() == board; });
    if (it == m_entries.end())
        return;
    emit boardRemoved(board);
    // Moved out first: erasing the entry in place would destroy the core before Disconnect could
    // run.
    std::unique_ptr<Entry> entry = std::move(*it);
    m_entries.erase(it);
    m_boards.erase(std::find(m_boards.begin(), m_boards.end(), board));
    // All off is recorded in the board's own history and session; the link's
    // destructor then serves the switch-off before its thread ends.
    board->Disconnect(CommandSource::Manual, QStringLiteral("board removed"));
    entry->core.reset();
}

BoardRack::Entry* BoardRack::EntryOf(const Instrument* board) const {
    for (const auto& e : m_entries) {
        if (e->core.get() == board)
            return e.get();
    }
    return nullptr;
}

// Names are tried on all boards before identities, so a name wins over another board's equal
// identity. Names ignore case, identities must match exactly.
Instrument* BoardRack::Find(const QString& nameOrIdentity) const {
    if (nameOrIdentity.isEmpty())
        return nullptr;
    for (Instrument* board : m_boards) {
        if (board->Name().compare(nameOrIdentity, Qt::CaseInsensitive) == 0)
            return board;
    }
    for (Instrument* board : m_boards) {
        const QString identity = board->SettingsIdentity();
        if (!identity.isEmpty() && identity == nameOrIdentity)
            return board;
    }
    return nullptr;
}

QStringList BoardRack::Names() const {
    QStringList names;
    for (const Instrument* board : m_boards)
        names << board->Name();
    return names;
}

QString BoardRack::NameProblem(const QString& name, const Instrument* board) const {
    if (name.trimmed().isEmpty())
        return tr("A board's name must not be empty.");
    if (name != name.trimmed())
        return tr("A board's name must not begin or end with a space.");
    if (name.size() > kMaxNameLength)
        return tr("A board's name may have at most %1 characters.").arg(kMaxNameLength);
    // Tests UTF-16 units one by one: an inner space passes, while a character outside the basic
    // plane is refused because its surrogate halves do not count as printable.
    for (const QChar c : name) {
        if (!c.isPrint() || c == u'/' || c == u'+' || c == u'#')
            return tr("A board's name may not hold \"/\", \"+\", \"#\" or control characters: "
                      "\"%1\".")
                .arg(name);
    }
    for (const Instrument* other : m_boards) {
        // Leaving out the board itself lets it change just the case of its name, from "Pump" to
        // "pump".
        if (other != board && other->Name().compare(name, Qt::CaseInsensitive) == 0)
            return tr("Another board is already named \"%1\"; choose another name.").arg(name);
    }
    return {};
}

bool BoardRack::Rename(Instrument* board, const QString& name, QString* error) {
    Entry* entry = EntryOf(board);
    if (!entry)
        return false;
    const QString problem = NameProblem(name, board);
    if (!problem.isEmpty()) {
        if (error)
            *error = problem;
        return false;
    }
    entry->named = true;
    // Without an identity there is no key to store under; named is set by now, so OnIdentified
    // stores the name later.
    if (!board->SettingsIdentity().isEmpty())
        KeepName(board->SettingsIdentity(), name);
    if (board->Name() != name) {
        board->SetName(name);
        emit boardRenamed(board, name);
    }
    return true;
}

void BoardRack::AllOff(CommandSource source, const QString& why) {
    for (Instrument* board : m_boards)
        board->Gate().AllOff(source, why);
}

QString BoardRack::FreeDefaultName() const {
    for (int n = 1;; ++n) {
        const QString name = tr("board %1").arg(n);
        // Gaps are filled: with "board 1" and "board 3" taken, the result is "board 2".
        if (NameProblem(name).isEmpty())
            return name;
    }
}

void BoardRack::OnIdentified(Instrument* board, const QString& identity) {
    Entry* entry = EntryOf(board);
    if (!entry)
        return;
    const QString kept = KeptName(identity);
    // A board added unnamed as "board 1" takes the kept "pump A" here, and the store needs no
    // write. If the user named it, nothing is kept, or another board already bears "pump A", the
    // current name is stored for the identity instead.
    if (!entry->named && !kept.isEmpty() && kept != board->Name() &&
        NameProblem(kept, board).isEmpty()) {
        qCInfo(lcRack).noquote() << "board" << identity << "is" << kept;
        board->SetName(kept);
        emit boardRenamed(board, kept);
        return;
    }
    KeepName(identity, board->Name());
}

void BoardRack::OnAlarm(Instrument* board, const SafetyAlarm& alarm) {
    if (alarm.action != AlarmAction::AllBoardsOff)
        return;
    const QString why = tr("%1 on %2").arg(alarm.text, board->Name());
    for (Instrument* other : m_boards) {
        // The alarming board is left out: its own monitor switched it off before emitting
        // alarmRaised.
        if (other != board)
            other->Gate().AllOff(CommandSource::Safety, why);
    }
}

QString BoardRack::KeptName(const QString& identity) {
    if (identity.isEmpty())
        return {};
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return {};
    QString name;
    const bool read = store.ReadString(
        BoardSettingsBackend::GroupOf(identity) + QString::fromLatin1(SettingKeys::kBoardName),
        name, kMaxNameLength);
    store.Close();
    return read ? name : QString();
}

void BoardRack::KeepName(const QString& identity, const QString& name) {
    if (identity.isEmpty())
        return;
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    // The name is then just not stored; the board bears it all the same.
    if (store.Open(existed) != 0)
        return;
    store.WriteString(
        BoardSettingsBackend::GroupOf(identity) + QString::fromLatin1(SettingKeys::kBoardName),
        name);
    store.Close();
}
