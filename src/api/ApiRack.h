#pragma once

#include <QHash>
#include <memory>
#include <vector>

#include "api/ApiBoard.h"
#include "api/ApiCommandGate.h"
#include "api/ApiPortList.h"
#include "api/IApiRack.h"

class BoardRack;
class Instrument;

// The interface's side of the program's rack of cores: one view (ApiBoard)
// and one way through the gate (ApiCommandGate) per board, made and removed
// as the rack's boards come and go, whoever adds or removes them (the
// window, the command line, a script).
class ApiRack : public IApiRack {
    Q_OBJECT

public:
    // The rack must outlive this. Logs are written into logFolder, protocol
    // files looked up in protocolFolder, for every board.
    ApiRack(BoardRack& rack, const QString& logFolder, const QString& protocolFolder,
            QObject* parent = nullptr);
    ~ApiRack() override;

    QList<ApiRackBoard> Boards() const override;
    QStringList ListPorts() const override { return m_ports.Names(); }
    void AddBoard(const QString& name, const QString& port, AddDone done) override;
    Verdict RenameBoard(IApiBoard* board, const QString& name) override;
    Verdict RemoveBoard(IApiBoard* board) override;

    // A board RemoveBoard refuses (see IApiService::KeepBoard).
    void KeepBoard(const Instrument* core) { m_kept = core; }

    // The view of a core of the rack; null for one it does not have.
    ApiBoard* ViewOf(const Instrument* core) const;

private:
    struct Served;
    void OnAdded(Instrument* core);
    void OnRemoved(Instrument* core);
    Instrument* CoreOf(const IApiBoard* board) const;

    BoardRack& m_rack;
    QString m_logFolder;
    QString m_protocolFolder;
    ApiPortList m_ports;
    std::vector<std::unique_ptr<Served>> m_served;  // in the rack's order
    QHash<const Instrument*, QString> m_names;      // as told last, for boardRenamed
    const Instrument* m_kept = nullptr;
    bool m_ending = false;
};
