#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "board/BoardCommand.h"

class Instrument;
class ISerialPort;
struct SafetyAlarm;

// The boards of one program, each with its own core, known by the identity
// of the board on its port and by the name the user gave it ("left rig"). A
// name given to a board is kept in the settings for its identity, so that a
// board found on another port after a reboot has its name (and its own
// settings, see BoardSettingsBackend) again: port order never matters.
// The one place that makes and removes cores; QtCore only.
class BoardRack : public QObject {
    Q_OBJECT
public:
    // A name is at most this long, printable, and holds none of "/+#" (it
    // names the board in topics and files).
    static constexpr int kMaxNameLength = 32;
    static constexpr int kMaxBoards = 16;

    explicit BoardRack(QObject* parent = nullptr);
    ~BoardRack() override;

    // A new board's core, not connected. name empty: the name kept for the
    // identity once known, until then the first free "board N". Null when
    // kMaxBoards are there or the name is refused (error says why).
    // Without a port object the core uses the real serial port.
    Instrument* Add(const QString& name = {}, QString* error = nullptr,
                    std::unique_ptr<ISerialPort> port = nullptr);
    // Everything of the board off through its gate, its link switched off,
    // and the core gone (boardRemoved first, so views let go of it).
    void Remove(Instrument* board);

    // In the order added.
    const std::vector<Instrument*>& Boards() const { return m_boards; }
    int Count() const { return static_cast<int>(m_boards.size()); }
    // By name (case-insensitive) or identity; null when no board has it.
    Instrument* Find(const QString& nameOrIdentity) const;
    QStringList Names() const;

    // Gives the board a name and keeps it for its identity. False, with the
    // reason, for a refused or taken name.
    bool Rename(Instrument* board, const QString& name, QString* error = nullptr);
    // Why a name cannot be a board's name; empty when it can.
    QString NameProblem(const QString& name, const Instrument* board = nullptr) const;

    // Every board off through its own gate (the All off button, F12, a
    // signal at the end, an alarm whose action says all boards).
    void AllOff(CommandSource source, const QString& why);

    // The name kept for an identity, empty when none is.
    static QString KeptName(const QString& identity);

signals:
    void boardAdded(Instrument* board);
    // Before the board's core goes, by Remove or as the rack itself goes.
    void boardRemoved(Instrument* board);
    // A new name (the user's, or the one kept for the identity found).
    void boardRenamed(Instrument* board, const QString& name);

private:
    struct Entry;
    Entry* EntryOf(const Instrument* board) const;
    QString FreeDefaultName() const;
    void OnIdentified(Instrument* board, const QString& identity);
    void OnAlarm(Instrument* board, const SafetyAlarm& alarm);
    static void KeepName(const QString& identity, const QString& name);

    std::vector<std::unique_ptr<Entry>> m_entries;
    std::vector<Instrument*> m_boards;
};
