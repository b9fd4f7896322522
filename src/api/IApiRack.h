#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "api/IApiBoard.h"
#include "board/BoardCommand.h"

class ICommandGate;
class IReplyGate;

// One board as the interface serves it: its view, its own way through its
// own gate and, where the board answers commands, its reply gate. A command
// for this board goes through these and no other board's.
struct ApiRackBoard {
    IApiBoard* view = nullptr;
    ICommandGate* gate = nullptr;
    IReplyGate* replyGate = nullptr;  // null: answered as soon as the gate let it through
};

// The boards the interface serves, as the program's rack holds them, and what
// the window can do to them: add one on a port, rename it, remove it. The
// program implements it over its rack of cores (ApiRack); tests fake it.
class IApiRack : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~IApiRack() override = default;

    // In the order added.
    virtual QList<ApiRackBoard> Boards() const = 0;
    // The system's ports (hardware ports, then simulated boards), as listed
    // at most a second ago: walking the devices takes milliseconds.
    virtual QStringList ListPorts() const = 0;
    // A new board named name (empty: the name kept for the board found there),
    // connected on port; done once, later or at once, with the board when it
    // was identified. A board that does not answer is removed again.
    using AddDone = std::function<void(const Verdict&, IApiBoard* board)>;
    virtual void AddBoard(const QString& name, const QString& port, AddDone done) = 0;
    virtual Verdict RenameBoard(IApiBoard* board, const QString& name) = 0;
    // Everything of the board off, its link switched off, and the board gone.
    virtual Verdict RemoveBoard(IApiBoard* board) = 0;

signals:
    // After the board is in Boards().
    void boardAdded(IApiBoard* board);
    // While it is still there; it is gone right after.
    void boardRemoved(IApiBoard* board);
    void boardRenamed(IApiBoard* board, const QString& from);
};
