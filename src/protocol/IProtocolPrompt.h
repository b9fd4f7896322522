#pragma once

#include <QString>
#include <functional>

// The "ask" step's question to the user; the window implements it without
// blocking (the run keeps its clock) and answers through the callback.
class IProtocolPrompt {
public:
    virtual ~IProtocolPrompt() = default;
    // answer(true): go on; answer(false): abort the run.
    virtual void Ask(const QString& text, std::function<void(bool ok)> answer) = 0;
    // The run ended while the question was open: take it off the screen.
    virtual void CancelAsk() = 0;
};
