#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// What the simulated board is and how it misbehaves.
struct SimOptions {
    QString portName = QStringLiteral("SIM1");  // name of its link in the ports folder
    QString portsDir;                           // empty: <runtime dir>/pulsaverde-ports
    // The serial number of its USB adapter, as a real one has; empty: none.
    // Kept in <ports dir>/.<portName>.serial, one line, for as long as the link.
    QString serialNumber;
    int firmwareDate = 20230317;              // yyyymmdd in the identification line
    QString drivers = QStringLiteral("4AT");  // letters of the driver report ("4", "A", "S", "T")
    int streamPeriodMs = 100;                 // period of the value lines of streams that are on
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

    // The fluidic plant (see "The pumps and the lines" below).
    QList<int> flowLine{5, 6};      // channels 1..6 whose flow passes the flow sensor
    QList<int> pressureLine{5, 6};  // channels 1..6 pumping into the pressure sensor's line
    double noise = 0.003;           // flow sensor noise: standard deviation relative to the reading
    double bubblesPerMin = 0;       // mean rate of bubbles through the flow sensor; 0 none
    unsigned seed = 0;              // random numbers (noise, bubbles, garbage); 0: a fresh seed
    int tauMs = 500;                // time constant of a pump and its line
    double lineResistance = 0.08;   // bar per ml/min of water into the pressure line
    double backPressure = 0;        // bar every pump works against beside its line's
};

// The pumps and the lines
// -----------------------
// Each channel is a piezo diaphragm pump of a few ml/min. Its free flow for
// water is
//     Q0 = Qmax * s(A) * (1 - exp(-f / fc))
//     s(A) = tanh(1.5 x) / tanh(1.5),  x = (A - 20 V) / (250 V - 20 V) in 0..1
// The stroke grows with the amplitude A above the 20 V the valves need to
// open and flattens towards full swing; the flow grows with the frequency f
// while the check valves follow and saturates once they no longer do (fc).
//     CH1..CH5  Qmax  8 ml/min, fc 150 Hz, blocking pressure 0.6 bar
//               (250 V / 100 Hz: about 3.9 ml/min free flow)
//     CH6       Qmax 10 ml/min, fc  80 Hz, blocking pressure 1.2 bar
//               (250 V / 100 Hz: about 7.1 ml/min free flow)
// Back-pressure p takes the flow down linearly to nothing at the blocking
// pressure: Q = Q0 * v * (1 - p / pblock). A viscous fluid loses more in the
// valves, v = 1 / (1 + 0.35 (mu - 1)) with mu the viscosity relative to
// water: water 1.0, IPA 2.4 (the board's fluid setting L0 / L1), so IPA
// pumps about two thirds of the water flow.
// The pressure sensor reads backPressure plus lineResistance * mu times the
// sum of the flows of the channels in its line, and each of those channels
// works against that pressure; the others against backPressure alone.
// Each channel's flow follows its steady value with a first-order lag (tauMs).
// The flow sensor reads the sum of the flows of the channels in its line
// with Gaussian noise (noise x the reading, 0.5 ul/min at least) and, at
// random (Poisson, bubblesPerMin), a bubble: for 300 ms it reads a fifth of
// the flow. A regulation the board runs itself delivers its target on its
// channel (a volume dispensing 1 ml/min).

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

    QString LinkPath() const;    // the link in the ports folder
    QString SlavePath() const;   // /dev/pts/N
    QString SerialPath() const;  // the serial number's file beside the link; empty without one

    // What a serial number may be: 1..64 printable ASCII characters, no space
    // at either end, as the program reads them back.
    static bool IsValidSerialNumber(const QString& serial);
    // What a link's name may be: a file name in the ports folder, not hidden.
    static bool IsValidPortName(const QString& name);

    // Every command received, in order, without CR LF ("" for the empty command).
    QStringList Received() const;
    // The raw bytes received, zero bytes included, for exact wire checks.
    QByteArray ReceivedBytes() const;
    void ClearReceived();
    // Waits until the command has been received (counting from the last clear).
    bool WaitForReceived(const QString& command, int timeoutMs) const;

    // Live state, for tests and the status line of the program.
    double Flow() const;                       // ml/min through the flow sensor, without noise
    double Pressure() const;                   // bar
    double ChannelFlow(int channel) const;     // ml/min of one pump, index 0..5
    int Bubbles() const;                       // bubbles that have begun so far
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

    // The steady flow of a pump in ml/min at a drive, a fluid (0 water, 1 IPA)
    // and a back-pressure in bar; index 0..5.
    static double PumpFlow(int channel, int amplitude, int frequency, int fluid,
                           double backPressure);
    // The viscosity of a fluid relative to water.
    static double RelativeViscosity(int fluid);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
