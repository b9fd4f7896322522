/*
 * Keeps one Served, a view and a gate, for each core of the rack, following the rack's added,
 * removed and renamed signals and passing them on in terms of views. Callers work with IApiBoard
 * pointers, which CoreOf and ViewOf translate by address; a pointer not among the served views
 * gives null. Adding a board runs on past the call: the core is added first, then connected, and
 * taken out again if that fails.
 */
#include "api/ApiRack.h"

#include <QPointer>
#include <algorithm>
#include <utility>

#include "core/BoardRack.h"
#include "core/Instrument.h"

struct ApiRack::Served {
    explicit Served(Instrument& core) : view(core), gate(core.Gate()) {}

    Instrument* Core() { return &view.Core(); }

    ApiBoard view;
    ApiCommandGate gate;
};

ApiRack::ApiRack(BoardRack& rack, const QString& logFolder, const QString& protocolFolder,
                 QObject* parent)
    : IApiRack(parent), m_rack(rack), m_logFolder(logFolder), m_protocolFolder(protocolFolder) {
    for (Instrument* core : m_rack.Boards())
        OnAdded(core);
    // OnAdded runs before the signal goes on, since ViewOf finds the new view only once it is in
    // m_served.
    connect(&m_rack, &BoardRack::boardAdded, this, [this](Instrument* core) {
        OnAdded(core);
        emit boardAdded(ViewOf(core));
    });
    connect(&m_rack, &BoardRack::boardRemoved, this, &ApiRack::OnRemoved);
    connect(&m_rack, &BoardRack::boardRenamed, this, [this](Instrument* core, const QString& name) {
        ApiBoard* view = ViewOf(core);
        if (!view)
            return;
        // m_names still holds the name told last, so the exchange yields the old name and stores
        // the new one in one step.
        const QString from = std::exchange(m_names[core], name);
        emit boardRenamed(view, from);
    });
}

ApiRack::~ApiRack() {
    // The views go first, telling scripts that still wait: not to a rack half gone.
    m_ending = true;
    // A connect still waiting may call back from here; m_ending then stops AddBoard's callback
    // from removing the core, as QPointer still holds this object during its destructor.
    m_served.clear();
}

void ApiRack::OnAdded(Instrument* core) {
    auto served = std::make_unique<Served>(*core);
    served->view.SetLogFolder(m_logFolder);
    served->view.SetProtocolFolder(m_protocolFolder);
    served->view.SetPortList(&m_ports);
    m_names.insert(core, core->Name());
    m_served.push_back(std::move(served));
}

void ApiRack::OnRemoved(Instrument* core) {
    const auto it = std::find_if(m_served.begin(), m_served.end(),
                                 [core](const auto& s) { return s->Core() == core; });
    if (it == m_served.end())
        return;
    emit boardRemoved(&(*it)->view);
    // The view goes before its core: a script still waiting for it is told.
    std::unique_ptr<Served> gone = std::move(*it);
    // The entry leaves m_served before gone is destroyed at the end of the function, so a callback
    // from the dying view finds no view for the core and does not remove it a second time.
    m_served.erase(it);
    m_names.remove(core);
}

QList<ApiRackBoard> ApiRack::Boards() const {
    QList<ApiRackBoard> boards;
    for (const auto& s : m_served)
        boards.append({&s->view, &s->gate, &s->gate});
    return boards;
}

ApiBoard* ApiRack::ViewOf(const Instrument* core) const {
    for (const auto& s : m_served) {
        if (s->Core() == core)
            return &s->view;
    }
    return nullptr;
}

Instrument* ApiRack::CoreOf(const IApiBoard* board) const {
    for (const auto& s : m_served) {
        if (&s->view == board)
            return s->Core();
    }
    return nullptr;
}

void ApiRack::AddBoard(const QString& name, const QString& port, AddDone done) {
    if (!name.isEmpty()) {
        const QString problem = m_rack.NameProblem(name);
        if (!problem.isEmpty()) {
            done(Verdict{false, Verdict::Reason::BadArgument, problem}, nullptr);
            return;
        }
    }
    // A port that is not there adds no board at all.
    if (!m_ports.Contains(port)) {
        done(Verdict{false, Verdict::Reason::BadArgument,
                     QStringLiteral("There is no port named \"%1\": call listPorts for the names")
                         .arg(port)},
             nullptr);
        return;
    }
    QString error;
    Instrument* core = m_rack.Add(name, &error);
    ApiBoard* view = core ? ViewOf(core) : nullptr;
    if (!view) {
        done(Verdict{false, Verdict::Reason::BadArgument, error}, nullptr);
        return;
    }
    // The answer may come after the rack, the core or the view has gone, so the pointers are only
    // compared until ViewOf confirms the pair.
    view->Connect(port, [self = QPointer<ApiRack>(this), core, view, done](const Verdict& v) {
        // A board that does not answer is no board: it goes again.
        if (!v.allowed && self && !self->m_ending && self->ViewOf(core) == view)
            self->m_rack.Remove(core);
        done(v, v.allowed ? view : nullptr);
    });
}

Verdict ApiRack::RenameBoard(IApiBoard* board, const QString& name) {
    Instrument* core = CoreOf(board);
    QString error;
    if (!core || !m_rack.Rename(core, name, &error))
        return Verdict{false, Verdict::Reason::BadArgument, error};
    return Verdict{};
}

Verdict ApiRack::RemoveBoard(IApiBoard* board) {
    Instrument* core = CoreOf(board);
    if (!core)
        return Verdict{false, Verdict::Reason::BadArgument,
                       QStringLiteral("That board is not in the program any more")};
    // The null test above comes first: m_kept is null until KeepBoard is called and would match a
    // core not found.
    if (core == m_kept)
        return Verdict{false, Verdict::Reason::None,
                       QStringLiteral("The window shows the board \"%1\": it stays while the "
                                      "window is open")
                           .arg(core->Name())};
    m_rack.Remove(core);
    return Verdict{};
}
