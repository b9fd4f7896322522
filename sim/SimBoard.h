#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// What the simulated board is and how it misbehaves.
struct SimOptions {
    QString portName = QStringLiteral("SIM1");  // name of its link in the ports folder
    QString portsDir;                           // empty: <runtime dir>/pulsaverde-ports
    int firmwareDate = 20230317;                // yyyymmdd in the identification line
    QString drivers = QStringLiteral("4AT");    // letters of the driver report ("4", "A", "S", "T")
    int streamPeriodMs = 100;                   // period of the value lines of streams that are on
    bool streamAll = false;  // all seven streams on from power-up, as left by an earlier session
    // Pacing: a real UART sends 8N1, ten bit times a byte, and is never faster.
    int baud = 115200;
    bool unpaced = false;  // writes as fast as the pty takes them (tests that want speed)
    // Fault modes
    bool silent = false;          // answers nothing at all
    bool noDriverReport = false;  // ignores the empty command
    bool failAnswers = false;     // answers FAIL where it would say OK
    bool errorAnswers = false;    // answers stream switching with an "ERROR: ..." line
    int answerDelayMs = 0;        // delay before every answer
    bool garbage = false;         // sends random bytes between its lines
    bool flood = false;           // sends text without line ends, never pausing
    int floodAfterMs = 0;         // behaves normally, then floods from this time on; 0 never
    int floodRate = 0;            // bytes/s of the flood (a native-USB board); 0: the line rate
    int unplugAfterMs = 0;        // closes the pty (as a pulled adapter) after this time; 0 never
    // Commands received and recorded but otherwise ignored: no answer, no effect.
    QStringList unansweredCommands;
};

// The board's side of the protocol on a pseudo-terminal, run on its own thread
// so that a test on the GUI thread can talk to it with blocking reads. Shares
// no code with the device link.
class CSimBoard {
public:
    explicit CSimBoard(SimOptions options = {});
    ~CSimBoard();
    CSimBoard(const CSimBoard&) = delete;
    CSimBoard& operator=(const CSimBoard&) = delete;

    // Opens the pty, makes the link in the ports folder and starts answering.
    bool Start();
    // Stops answering, closes the pty and removes the link.
    void Stop();
    // Closes the pty master as a pulled USB adapter would; the link is removed.
    void Unplug();
    bool IsRunning() const;

    QString LinkPath() const;   // the link in the ports folder
    QString SlavePath() const;  // /dev/pts/N

    // Every command received, in order, without CR LF ("" for the empty command).
    QStringList Received() const;
    // The raw bytes received, zero bytes included, for exact wire checks.
    QByteArray ReceivedBytes() const;
    void ClearReceived();
    // Waits until the command has been received (counting from the last clear).
    bool WaitForReceived(const QString& command, int timeoutMs) const;

    // Live state, for tests and the status line of the program.
    double Flow() const;                       // ml/min
    double Pressure() const;                   // bar
    bool IsChannelRunning(int channel) const;  // index 0..5
    int RegulationType() const;                // 0..4 as selected and accepted
    bool IsRegulating() const;
    int RegulationTarget() const;
    int LedToggles() const;
    void SetFirmwareDate(int date);  // as after a flash

    // Further live state.
    int Amplitude(int channel) const;     // last "P<n>V<a>" amplitude, index 0..5
    int Frequency(int group) const;       // last "F<g>=<f>", group 0..2
    bool IsValveOpen(int valve) const;    // valve 1 or 2
    bool IsStreamOn(int kind) const;      // SensorKind code 1..7
    double DispensedMicroliters() const;  // of the current or last volume dispensing

    // Called on the board's thread with every command as it arrives (before the
    // answer). Set it before Start(); it must not call back into the board.
    void SetCommandHook(std::function<void(const QString&)> hook);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
