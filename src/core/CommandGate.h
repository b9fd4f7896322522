#pragma once

#include <QDateTime>
#include <QFuture>
#include <QLoggingCategory>
#include <QObject>
#include <deque>
#include <optional>

#include "board/BoardCommand.h"
#include "board/CommandText.h"
#include "board/ICommandGate.h"
#include "core/BoardState.h"
#include "core/OutputOwners.h"
#include "limits/SafetySettings.h"

Q_DECLARE_LOGGING_CATEGORY(lcSafety)

class ILinkCommands;
class IClock;

// One line of the command history.
struct CommandRecord {
    QDateTime time;
    CommandSource source = CommandSource::Manual;
    QString sourceName;
    QString text;
    Verdict verdict;
    BoardCommand command;  // what the text describes, for readers that need the values
};

// The one way to the board. Every command is checked against its arguments,
// the board's presence, the owners of the outputs it touches, the installed
// drivers' ranges and the user's limits; only an allowed command reaches the
// link. Every command, allowed or refused, is recorded.
class CommandGate : public QObject, public ICommandGate {
    Q_OBJECT
public:
    static constexpr std::size_t kHistorySize = 1000;
    // What a switch-on sends for a value that nobody has set since the connect.
    static constexpr int kFirstFrequency = 100;
    static constexpr int kFirstAmplitude = 250;

    // The link, the board's state and the clock must outlive the gate; no
    // clock: the system's. The gate writes the state: every command it lets
    // through and the link queues.
    CommandGate(ILinkCommands& link, BoardState& state, const IClock* clock = nullptr,
                QObject* parent = nullptr);
    ~CommandGate() override;

    Verdict Submit(const BoardCommand& command, CommandSource source,
                   const QString& sourceName = {}) override;
    bool TakeOutput(Output output, CommandSource owner) override;
    void ReleaseOutput(Output output, CommandSource owner) override;
    CommandSource OwnerOf(Output output) const override;
    bool HasRoom() const override;

    // Submit for the commands the board answers (StreamOn, SelectRegulation):
    // the future carries the answer, or ReplyStatus::None at once when the
    // command was refused (verdict tells why) or gets no answer.
    QFuture<ReplyStatus> SubmitForReply(const BoardCommand& command, CommandSource source,
                                        const QString& sourceName, Verdict& verdict);

    // The verdict Submit would give, without sending or recording anything.
    Verdict Check(const BoardCommand& command, CommandSource source) const;

    // Every pump channel off, the regulation stopped, the valves to their
    // safe position, protocol runs aborted. Owners do not stop it.
    void AllOff(CommandSource source, const QString& why);
    // Switches the given channels off (bit c: CHc+1), whoever owns them.
    void ChannelsOff(std::uint8_t channels, CommandSource source, const QString& why);

    // New limits apply at once: a running value above its new limit is
    // brought down to it (sent as a Safety command).
    void SetLimits(const SafetyLimits& limits);
    const SafetyLimits& Limits() const { return m_limits; }

    // What the board is known to do, from what this gate let through.
    const BoardState& State() const { return m_state; }
    // The frequency a switch-on in the group (0..2) runs at: the group's, or
    // the first one when the board has not been told any since the connect.
    int SwitchOnFrequency(int group) const;
    // The amplitude a switch-on of the channel sends, within its driver's
    // range and its limit.
    int SwitchOnAmplitude(int channel) const;

    OutputOwners& Owners() { return m_owners; }
    const std::deque<CommandRecord>& History() const { return m_history; }
    ILinkCommands& Link() const { return m_link; }

signals:
    void commandRecorded(const CommandRecord& record);
    // The protocol runner stops its runs on this.
    void protocolAbortRequested(const QString& why);
    // AllOff or ChannelsOff switched these channels off (bit c: CHc+1): a
    // Timer schedule on them stops, so it does not switch them on again.
    void channelsForcedOff(std::uint8_t channels, const QString& why);
    // After SetLimits, with the limits in force; the Control page narrows its rows.
    void limitsChanged(const SafetyLimits& limits);

private:
    Verdict CheckOwners(const BoardCommand& command, CommandSource source) const;
    // The pump channels that the command's regulation may drive (bit c: CHc+1).
    unsigned RegulationChannels(const BoardCommand& command) const;
    // The pump channels that the running regulation may drive now.
    unsigned RegulatedChannels() const;
    void Forward(const BoardCommand& command);
    void InstalledDrivers(bool installed[5]) const;
    // After a Forward: a command the link could not queue ends every run with
    // all off. Returns why, empty when the link took it.
    QString EndOnDrop(const BoardCommand& command);
    void Record(const BoardCommand& command, CommandSource source, const QString& sourceName,
                const Verdict& verdict);

    ILinkCommands& m_link;
    BoardState& m_state;
    const IClock* m_clock;
    std::unique_ptr<IClock> m_ownClock;
    OutputOwners m_owners;
    SafetyLimits m_limits;
    QFuture<ReplyStatus> m_reply;  // the answer to the command Forward sent last
    int m_droppedAside = 0;        // taken from the link by Forward, for EndOnDrop
    std::deque<CommandRecord> m_history;
};
