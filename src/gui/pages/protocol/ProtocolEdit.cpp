/*
 * Hands the stored before or after state to the callback; edits with a shared key fold into one.
 */
#include "gui/pages/protocol/ProtocolEdit.h"

namespace {
constexpr int kMergingEdit = 0x5054;  // any id; only edits with a key merge
}

ProtocolEdit::ProtocolEdit(const QString& text, State before, State after, Apply apply,
                           QString mergeKey)
    : QUndoCommand(text),
      m_before(std::move(before)),
      m_after(std::move(after)),
      m_apply(std::move(apply)),
      m_mergeKey(std::move(mergeKey)) {}

void ProtocolEdit::undo() {
    m_apply(m_before);
}

void ProtocolEdit::redo() {
    m_apply(m_after);
}

int ProtocolEdit::id() const {
    return m_mergeKey.isEmpty() ? -1 : kMergingEdit;
}

bool ProtocolEdit::mergeWith(const QUndoCommand* other) {
    // The cast relies on no other command class on the stack using kMergingEdit.
    const auto* edit = static_cast<const ProtocolEdit*>(other);
    if (edit->m_mergeKey != m_mergeKey)
        return false;
    // m_before stays, so one undo takes back the whole run.
    m_after = edit->m_after;
    return true;
}
