#pragma once

#include <QUndoCommand>
#include <functional>

#include "protocol/Protocol.h"

// One edit of the protocol on the page, undone and redone by putting back the
// whole protocol as it was before or after (a protocol is small) and the step
// that was selected. Typing in one field of one step makes one edit.
class ProtocolEdit : public QUndoCommand {
public:
    struct State {
        Protocol protocol;
        StepPath selected;
    };
    using Apply = std::function<void(const State&)>;

    // mergeKey: edits with the same non-empty key in a row become one.
    ProtocolEdit(const QString& text, State before, State after, Apply apply,
                 QString mergeKey = {});

    void undo() override;
    void redo() override;
    int id() const override;
    bool mergeWith(const QUndoCommand* other) override;

private:
    State m_before;
    State m_after;
    Apply m_apply;
    QString m_mergeKey;
};
