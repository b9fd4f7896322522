#include "SimBoard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>

Q_LOGGING_CATEGORY(lcSim, "pv.sim", QtInfoMsg)

namespace {

using Clock = std::chrono::steady_clock;

// Sensor outputs by their kind code (1 flow, 2 pressure, 3 thermal conductivity,
// 4..6 analog 1..3, 7 gas flow); index 0 unused.
constexpr int kStreamCount = 8;
constexpr int kFlow = 1, kPressure = 2, kThermal = 3, kAnalog1 = 4, kAnalog3 = 6, kGas = 7;

// Bounds so that a long-running board or a client that never reads cannot eat memory.
constexpr qsizetype kMaxRecordedBytes = 4 * 1024 * 1024;
constexpr qsizetype kMaxRecordedCommands = 200000;
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxOutBytes = 64 * 1024;
constexpr qsizetype kMaxSerialLength = 64;  // what the program reads back

constexpr double kDispenseRate = 1.0;  // ml/min while dispensing a volume

// The pumps; the model is described in SimBoard.h.
struct PumpModel {
    double maxFlow;      // ml/min of water at full stroke and saturated frequency
    double cornerHz;     // where the check valves stop following
    double blockingBar;  // back-pressure at which it pumps nothing
};
constexpr PumpModel kSmallPump{8.0, 150.0, 0.6};  // CH1..CH5
constexpr PumpModel kLargePump{10.0, 80.0, 1.2};  // CH6
constexpr double kOnsetVolts = 20.0;              // below this the valves stay shut
constexpr double kFullVolts = 250.0;
constexpr double kStrokeBend = 1.5;       // how soon the stroke flattens towards full swing
constexpr double kViscousLoss = 0.35;     // share of the valve losses that grows with viscosity
constexpr double kIpaViscosity = 2.4;     // relative to water at room temperature
constexpr double kNoiseFloor = 0.0005;    // ml/min, the flow sensor's own
constexpr double kBubbleSeconds = 0.3;    // a bubble's passage through the flow sensor
constexpr double kBubbleReading = 0.2;    // share of the flow read while it passes
constexpr double kPressureNoise = 0.001;  // bar

const PumpModel& PumpOf(int channel) {
    return channel == 5 ? kLargePump : kSmallPump;
}

// The frequency group a channel belongs to: CH1..CH4, CH5, CH6.
std::size_t GroupOf(int channel) {
    return channel < 4 ? 0 : channel == 4 ? 1 : 2;
}

// Numbers on the wire always use a point, whatever the process locale says.
std::string Fixed(double value, int decimals) {
    std::array<char, 64> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed,
                             decimals);
    return std::string(buf.data(), res.ptr);
}

std::string Integer(long long value) {
    std::array<char, 32> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
    return std::string(buf.data(), res.ptr);
}

// Reads a whole decimal integer (optional minus sign); false if anything else is there.
bool ParseInt(std::string_view text, int& out) {
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    auto res = std::from_chars(first, last, out);
    return res.ec == std::errc() && res.ptr == last;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

}  // namespace

struct CSimBoard::Impl {
    SimOptions options;
    std::function<void(const QString&)> hook;

    // Owned by the board's thread while it runs; by the caller otherwise.
    int masterFd = -1;
    int slaveKeepFd = -1;  // keeps the slave side alive so a closing client causes no HUP storm
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread worker;
    QString linkPath;
    QString slavePath;
    QString serialPath;
    // Both still to be removed; once only, as a later board may get the same pty.
    bool linkMade = false;

    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> unplugRequested{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Everything below is guarded by mutex.
    QStringList received;
    QByteArray receivedBytes;
    std::string lineBuffer;
    bool dropNextZero = false;

    int firmwareDate = 0;
    std::array<bool, 6> channelOn{};
    std::array<int, 6> amplitude{250, 250, 250, 250, 250, 250};
    std::array<int, 3> frequency{100, 100, 100};
    std::array<bool, 3> valveOpen{};
    std::array<bool, kStreamCount> streamOn{};
    int fluid = 0;
    std::array<int, 2> shape{};
    int regulationType = 0;
    bool regulating = false;
    int regulationTarget = 0;
    double dispensed = 0;  // µl
    int ledToggles = 0;
    std::array<double, 6> channelFlow{};  // ml/min of each pump, lagged
    double flow = 0;                      // true flow through the flow sensor, ml/min
    double pressure = 0;                  // true pressure at the pressure sensor, bar
    double shownFlow = 0;                 // last value with noise
    double shownPressure = 0;
    double clockSeconds = 0;  // simulated time for the slow signals
    int bubbles = 0;
    double nextBubble = -1;  // simulated time of the next bubble; < 0 none drawn yet
    double bubbleUntil = -1;

    // Board thread only. Bubbles draw from their own engine, so that their
    // times follow from the seed whatever else drew numbers.
    std::mt19937 rng;
    std::mt19937 bubbleRng;
    std::deque<std::pair<Clock::time_point, std::string>> pendingAnswers;
    std::string outBuffer;
    bool flooding = false;
    // What the line may take now, in bytes. An idle line starts with the first
    // byte at once, as a UART does; while bytes wait the credit grows at the
    // line's rate, so a pass that wakes late catches up but no faster.
    double credit = 0;
    bool lineIdle = true;
    Clock::time_point lastCredit;
    Clock::time_point startTime;
    Clock::time_point nextStream;
    Clock::time_point lastPhysics;

    bool HasDriver(char letter) const {
        return options.drivers.contains(QLatin1Char(letter), Qt::CaseInsensitive);
    }

    static int DrivenChannel(int type) {
        switch (type) {
            case 1:
            case 3:
            case 4:
                return 4;  // CH5
            case 2:
                return 5;  // CH6
            default:
                return -1;
        }
    }

    double Noise(double amplitudeOfNoise) {
        std::uniform_real_distribution<double> dist(-amplitudeOfNoise, amplitudeOfNoise);
        return dist(rng);
    }

    void Answer(std::string line) {
        if (options.silent || flooding)
            return;
        line += "\r\n";
        pendingAnswers.emplace_back(
            Clock::now() + std::chrono::milliseconds(std::max(0, options.answerDelayMs)),
            std::move(line));
    }

    void AnswerOk() { Answer(options.failAnswers ? "FAIL" : "OK"); }

    // Queues one complete line for sending, with noise in front in garbage mode.
    void Emit(const std::string& line) {
        if (outBuffer.size() > kMaxOutBytes)
            return;  // the client is not reading; a real adapter would lose it too
        if (options.garbage)
            outBuffer += Garbage();
        outBuffer += line;
    }

    // Random bytes between lines: never a CR LF pair (that would make a line of
    // its own), no zero byte (it would cut the reader's chunk and lose the next
    // answer) and no upper case letter or '=' (so no token can form by chance).
    std::string Garbage() {
        std::uniform_int_distribution<int> count(0, 8);
        std::uniform_int_distribution<int> byte(1, 255);
        std::string g;
        const int n = count(rng);
        for (int i = 0; i < n; ++i) {
            int c = byte(rng);
            if ((c >= 'A' && c <= 'Z') || c == '=' || c == ':' || c == '\r' || c == '\n')
                c = '#';
            g += static_cast<char>(c);
        }
        return g;
    }

    void SetStream(int kind, bool on) { streamOn[static_cast<std::size_t>(kind)] = on; }

    void HandleStreamCommand(int kind, bool on, bool acknowledged) {
        if (options.failAnswers) {
            Answer("FAIL");
            return;
        }
        if (on && acknowledged && options.errorAnswers) {
            Answer("ERROR: Flowsensor missing");
            return;
        }
        SetStream(kind, on);
        Answer("OK");
    }

    void SelectRegulation(int type) {
        if (options.failAnswers) {
            Answer("FAIL");
            return;
        }
        const char needed = (type == 2) ? 'T' : (type == 3) ? 'A' : 'S';
        if (!HasDriver(needed)) {
            Answer(needed == 'T'   ? "ERROR: kv-Tovan missing"
                   : needed == 'A' ? "ERROR: kv-Altis missing"
                                   : "ERROR: kv-Salva missing");
            return;
        }
        if (!streamOn[kFlow]) {
            Answer("ERROR: Flowsensor missing");
            return;
        }
        StopRegulation();
        regulationType = type;
        dispensed = 0;
        Answer("OK");
    }

    void StopRegulation() {
        const int ch = DrivenChannel(regulationType);
        if (regulating && ch >= 0)
            channelOn[static_cast<std::size_t>(ch)] = false;
        regulating = false;
    }

    void HandleCommand(const std::string& cmd) {
        if (cmd == "V") {
            // The date sits at a fixed place in the line: keep it eight digits wide.
            std::string date = Integer(firmwareDate);
            if (firmwareDate >= 0 && date.size() < 8)
                date.insert(0, 8 - date.size(), '0');
            Answer("Pulsaverde v2." + date);
            return;
        }
        if (cmd.empty()) {
            if (!options.noDriverReport) {
                std::string line = "Driver:";
                for (QChar c : options.drivers)
                    if (c.isPrint() && !c.isSpace())
                        line += ' ' + std::string(1, static_cast<char>(c.toUpper().toLatin1()));
                Answer(line);
            }
            return;
        }
        struct StreamWord {
            const char* name;
            int kind;
            bool acknowledged;
        };
        static constexpr std::array<StreamWord, 7> streams{{{"DF", kFlow, true},
                                                            {"DP", kPressure, true},
                                                            {"DC", kThermal, true},
                                                            {"DA1", 4, false},
                                                            {"DA2", 5, false},
                                                            {"DA3", 6, false},
                                                            {"DG", kGas, false}}};
        for (const auto& s : streams) {
            const std::string name = s.name;
            if (cmd == name + "ON") {
                HandleStreamCommand(s.kind, true, s.acknowledged);
                return;
            }
            if (cmd == name + "OFF") {
                HandleStreamCommand(s.kind, false, s.acknowledged);
                return;
            }
        }
        if (cmd == "V1ON" || cmd == "V1OFF" || cmd == "V2ON" || cmd == "V2OFF") {
            valveOpen[static_cast<std::size_t>(cmd[1] - '0')] = (cmd.size() == 4);
            return;
        }
        if (cmd == "POFF") {
            StopRegulation();
            channelOn.fill(false);
            return;
        }
        if (cmd == "RSNONE") {
            StopRegulation();
            regulationType = 0;
            return;
        }
        if (cmd == "RSLF" || cmd == "RSHF" || cmd == "RSID" || cmd == "RSVD") {
            SelectRegulation(cmd == "RSLF" ? 1 : cmd == "RSHF" ? 2 : cmd == "RSID" ? 3 : 4);
            return;
        }
        if (cmd == "RR") {
            const int ch = DrivenChannel(regulationType);
            if (ch >= 0) {
                regulating = true;
                dispensed = 0;
                channelOn[static_cast<std::size_t>(ch)] = true;
            }
            return;
        }
        if (cmd == "RP") {
            StopRegulation();
            return;
        }
        if (cmd == "LEDTOGGLE") {
            ++ledToggles;
            return;
        }
        const std::string_view v(cmd);
        int number = 0;
        if (StartsWith(v, "RT") && ParseInt(v.substr(2), number)) {
            regulationTarget = number;
            return;
        }
        if (StartsWith(v, "CS0=") || StartsWith(v, "CS1=")) {
            if (ParseInt(v.substr(4), number))
                shape[static_cast<std::size_t>(v[2] - '0')] = number;
            return;
        }
        if (v.size() >= 2 && v[0] == 'L' && ParseInt(v.substr(1), number)) {
            fluid = number;
            return;
        }
        if (v.size() >= 4 && v[0] == 'F' && v[2] == '=' && v[1] >= '0' && v[1] <= '2' &&
            ParseInt(v.substr(3), number)) {
            frequency[static_cast<std::size_t>(v[1] - '0')] = number;
            return;
        }
        if (v.size() >= 3 && v[0] == 'P' && v[1] >= '1' && v[1] <= '6') {
            const auto ch = static_cast<std::size_t>(v[1] - '1');
            if (v.substr(2) == "OFF") {
                if (regulating && static_cast<int>(ch) == DrivenChannel(regulationType))
                    regulating = false;
                channelOn[ch] = false;
                return;
            }
            if (v[2] == 'V' && ParseInt(v.substr(3), number)) {
                amplitude[ch] = number;
                channelOn[ch] = true;
                return;
            }
        }
        // Unknown commands get no answer: a stray status word would be taken as
        // the answer to whatever the program asks next.
        qCDebug(lcSim) << "unknown command" << QByteArray::fromStdString(cmd);
    }

    void Record(const std::string& cmd) {
        const QString text = QString::fromLatin1(cmd.data(), static_cast<qsizetype>(cmd.size()));
        if (received.size() >= kMaxRecordedCommands)
            received.remove(0, kMaxRecordedCommands / 2);
        received.append(text);
        if (hook)
            hook(text);
    }

    // Splits the incoming bytes into commands: CR LF ends one, and the zero byte
    // that follows every command on the wire is dropped.
    void Consume(const char* data, std::size_t n) {
        std::lock_guard lock(mutex);
        if (receivedBytes.size() + static_cast<qsizetype>(n) > kMaxRecordedBytes)
            receivedBytes.remove(0, receivedBytes.size() / 2);
        receivedBytes.append(data, static_cast<qsizetype>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (dropNextZero) {
                dropNextZero = false;
                if (c == '\0')
                    continue;
            }
            lineBuffer += c;
            const std::size_t len = lineBuffer.size();
            if (len >= 2 && lineBuffer[len - 2] == '\r' && lineBuffer[len - 1] == '\n') {
                lineBuffer.resize(len - 2);
                const std::string cmd = std::move(lineBuffer);
                lineBuffer.clear();
                dropNextZero = true;
                Record(cmd);
                // A command the board is told to ignore changes nothing and gets no answer.
                if (!options.unansweredCommands.contains(
                        QString::fromLatin1(cmd.data(), static_cast<qsizetype>(cmd.size()))))
                    HandleCommand(cmd);
            } else if (len > kMaxLineBytes) {
                lineBuffer.clear();  // no line end for far too long: noise, not a command
            }
        }
        changed.notify_all();
    }

    bool InLine(const QList<int>& line, int channel) const { return line.contains(channel + 1); }

    // The steady pressure in the pressure line: the pumps in it slow down as it
    // rises, so it is where the line's resistance and the pumps agree. The
    // right side falls as p rises, so halving the interval finds the one answer.
    double SteadyPressure(const std::array<double, 6>& freeFlow, double fixedFlow) const {
        const double resistance = std::max(0.0, options.lineResistance) * RelativeViscosity(fluid);
        const double base = std::max(0.0, options.backPressure);
        auto lineFlow = [&](double p) {
            double q = fixedFlow;
            for (int ch = 0; ch < 6; ++ch)
                if (InLine(options.pressureLine, ch))
                    q += freeFlow[static_cast<std::size_t>(ch)] *
                         std::max(0.0, 1.0 - p / PumpOf(ch).blockingBar);
            return q;
        };
        double lo = base;
        double hi = base + resistance * lineFlow(base);
        for (int i = 0; i < 50 && hi - lo > 1e-9; ++i) {
            const double mid = (lo + hi) / 2;
            if (mid < base + resistance * lineFlow(mid))
                lo = mid;
            else
                hi = mid;
        }
        return (lo + hi) / 2;
    }

    void StepBubbles() {
        if (options.bubblesPerMin <= 0)
            return;
        std::exponential_distribution<double> gap(options.bubblesPerMin / 60.0);
        if (nextBubble < 0)
            nextBubble = clockSeconds + gap(bubbleRng);
        while (clockSeconds >= nextBubble) {
            if (flow > 0.001) {  // only a moving liquid carries one through
                ++bubbles;
                bubbleUntil = nextBubble + kBubbleSeconds;
            }
            nextBubble += gap(bubbleRng);
        }
    }

    void StepPhysics(double dt) {
        std::lock_guard lock(mutex);
        clockSeconds += dt;
        const int regCh = regulating ? DrivenChannel(regulationType) : -1;
        const double mu = RelativeViscosity(fluid);
        // What each pump would deliver against no back-pressure; the board's
        // own regulation delivers its target on its channel.
        std::array<double, 6> freeFlow{};
        double fixedFlow = 0;
        double regulatedFlow = 0;
        if (regCh >= 0)
            regulatedFlow =
                regulationType == 4 ? kDispenseRate : std::max(0, regulationTarget) / 1000.0;
        for (int ch = 0; ch < 6; ++ch) {
            const auto i = static_cast<std::size_t>(ch);
            if (ch == regCh) {
                if (InLine(options.pressureLine, ch))
                    fixedFlow += regulatedFlow;
            } else if (channelOn[i]) {
                freeFlow[i] = PumpFlow(ch, amplitude[i], frequency[GroupOf(ch)], fluid, 0);
            }
        }
        const double linePressure = SteadyPressure(freeFlow, fixedFlow);
        const double alpha = 1.0 - std::exp(-dt / std::max(0.001, options.tauMs / 1000.0));
        double sensorFlow = 0;
        double pressureFlow = 0;
        for (int ch = 0; ch < 6; ++ch) {
            const auto i = static_cast<std::size_t>(ch);
            double target = freeFlow[i];
            if (ch == regCh) {
                target = regulatedFlow;
            } else {
                const double p = InLine(options.pressureLine, ch)
                                     ? linePressure
                                     : std::max(0.0, options.backPressure);
                target *= std::max(0.0, 1.0 - p / PumpOf(ch).blockingBar);
            }
            channelFlow[i] += (target - channelFlow[i]) * alpha;
            if (InLine(options.flowLine, ch))
                sensorFlow += channelFlow[i];
            if (InLine(options.pressureLine, ch))
                pressureFlow += channelFlow[i];
        }
        flow = sensorFlow;
        pressure = std::max(0.0, options.backPressure) +
                   std::max(0.0, options.lineResistance) * mu * pressureFlow;
        if (regCh >= 0 && regulationType == 4) {
            dispensed += channelFlow[static_cast<std::size_t>(regCh)] * 1000.0 / 60.0 * dt;
            if (dispensed >= regulationTarget)
                StopRegulation();
        }
        StepBubbles();
        const double read = clockSeconds < bubbleUntil ? flow * kBubbleReading : flow;
        double flowNoise = 0;
        if (flow > 0.001) {
            std::normal_distribution<double> n(0.0, std::max(kNoiseFloor, options.noise * flow));
            flowNoise = n(rng);
        }
        shownFlow = std::max(0.0, read + flowNoise);
        std::normal_distribution<double> pn(0.0, kPressureNoise);
        shownPressure = std::max(0.0, pressure + pn(rng));
    }

    void EmitStreams() {
        std::lock_guard lock(mutex);
        if (streamOn[kFlow])
            Emit("V=" + Fixed(shownFlow, 4) + "\r\n");
        if (streamOn[kPressure])
            Emit("p=" + Fixed(shownPressure, 4) + "\r\n");
        if (streamOn[kThermal])
            Emit("TC=" + Fixed(35.0 + 2.0 * std::sin(clockSeconds / 20.0) + Noise(0.05), 2) +
                 "\r\n");
        std::string analogs;
        for (int k = kAnalog1; k <= kAnalog3; ++k) {
            if (!streamOn[static_cast<std::size_t>(k)])
                continue;
            const double phase = (k - kAnalog1) * 2.1;
            const double counts = 2048 + 1500 * std::sin(clockSeconds / 15.0 + phase) + Noise(3);
            const int c = std::clamp(static_cast<int>(std::lround(counts)), 0, 4095);
            if (!analogs.empty())
                analogs += ' ';
            analogs += 'A' + Integer(k - kAnalog1 + 1) + '=' + Integer(c);
        }
        if (!analogs.empty())
            Emit(analogs + "\r\n");
        if (streamOn[kGas])
            Emit("G=" +
                 Fixed(std::max(0.0, 10.0 + 1.5 * std::sin(clockSeconds / 10.0) + Noise(0.1)), 3) +
                 "\r\n");
    }

    void Flood() {
        static constexpr std::string_view text = "flood without line end ";
        while (outBuffer.size() < 4096)
            outBuffer += text;
    }

    // Bytes per second on the wire, or 0 for as fast as the pty takes them.
    double Rate() const {
        if (flooding && options.floodRate > 0)
            return options.floodRate;
        if (options.unpaced)
            return 0;
        return std::max(1, options.baud) / 10.0;  // 8N1: start, eight data bits, stop
    }

    void WriteOut(Clock::time_point now) {
        const double rate = Rate();
        std::size_t allowed = outBuffer.size();
        if (rate > 0 && !outBuffer.empty()) {
            if (lineIdle) {
                credit = 1;
                lineIdle = false;
            } else {
                const double dt = std::chrono::duration<double>(now - lastCredit).count();
                // A client that does not read holds the line; no burst of more
                // than 20 ms' worth once it reads again.
                credit = std::min(std::max(2.0, rate * 0.02), credit + dt * rate);
            }
            allowed = std::min(allowed, static_cast<std::size_t>(credit));
        }
        lastCredit = now;
        while (allowed > 0) {
            const ssize_t n = ::write(masterFd, outBuffer.data(), allowed);
            if (n > 0) {
                outBuffer.erase(0, static_cast<std::size_t>(n));
                allowed -= static_cast<std::size_t>(n);
                if (rate > 0)
                    credit -= static_cast<double>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;  // EAGAIN: the client is behind; try again on the next pass
        }
        if (outBuffer.empty())
            lineIdle = true;
    }

    void CloseFds() {
        if (masterFd >= 0)
            ::close(masterFd);
        if (slaveKeepFd >= 0)
            ::close(slaveKeepFd);
        masterFd = -1;
        slaveKeepFd = -1;
    }

    // Removes the link, but only while it is still ours, and the serial number
    // with it. Another board that took the name over keeps both.
    void RemoveLink() {
        if (!linkMade)
            return;
        linkMade = false;
        const QFileInfo info(linkPath);
        const bool ours = info.isSymLink() && info.symLinkTarget() == slavePath;
        if (ours)
            QFile::remove(linkPath);
        if (serialPath.isEmpty() || (info.isSymLink() && !ours))
            return;
        QFile file(serialPath);
        if (QFileInfo(serialPath).isFile() && file.open(QIODevice::ReadOnly) &&
            file.read(kMaxSerialLength + 2) == options.serialNumber.toLatin1() + '\n') {
            file.close();
            file.remove();
        }
    }

    void DoUnplug() {
        CloseFds();
        RemoveLink();
        running = false;
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

    void Run() {
        startTime = Clock::now();
        lastPhysics = startTime;
        lastCredit = startTime;
        flooding = options.flood;
        nextStream = startTime + std::chrono::milliseconds(std::max(1, options.streamPeriodMs));
        const auto period = std::chrono::milliseconds(std::max(1, options.streamPeriodMs));
        std::array<char, 4096> buf{};
        while (!stopRequested) {
            auto now = Clock::now();
            if (unplugRequested ||
                (options.unplugAfterMs > 0 &&
                 now - startTime >= std::chrono::milliseconds(options.unplugAfterMs))) {
                DoUnplug();
                return;
            }
            if (options.floodAfterMs > 0 &&
                now - startTime >= std::chrono::milliseconds(options.floodAfterMs))
                flooding = true;
            // Wake up for the next due line, physics every 20 ms, at once while flooding.
            auto due = std::min(nextStream, now + std::chrono::milliseconds(20));
            if (!pendingAnswers.empty())
                due = std::min(due, pendingAnswers.front().first);
            int timeout =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
            timeout = std::max(0, timeout);
            if (flooding || !outBuffer.empty())
                timeout = std::min(timeout, 1);
            if (options.unplugAfterMs > 0)
                timeout = std::min(timeout, 10);

            std::array<pollfd, 2> fds{{{masterFd, POLLIN, 0}, {wakeRead, POLLIN, 0}}};
            const int rc = ::poll(fds.data(), fds.size(), timeout);
            if (rc < 0 && errno != EINTR) {
                qCWarning(lcSim) << "poll failed:" << strerror(errno);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (rc > 0 && (fds[1].revents & POLLIN)) {
                char drain[64];
                while (::read(wakeRead, drain, sizeof drain) > 0) {
                }
            }
            if (rc > 0 && (fds[0].revents & POLLIN)) {
                const ssize_t n = ::read(masterFd, buf.data(), buf.size());
                if (n > 0)
                    Consume(buf.data(), static_cast<std::size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else if (rc > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
                // Nobody holds the slave open (should not happen with our own fd).
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }

            now = Clock::now();
            const double dt = std::chrono::duration<double>(now - lastPhysics).count();
            if (dt >= 0.01) {
                StepPhysics(dt);
                lastPhysics = now;
            }
            {
                std::lock_guard lock(mutex);
                while (!pendingAnswers.empty() && pendingAnswers.front().first <= now) {
                    Emit(pendingAnswers.front().second);
                    pendingAnswers.pop_front();
                }
            }
            if (now >= nextStream) {
                if (!options.silent && !flooding)
                    EmitStreams();
                nextStream += period;
                if (nextStream < now)
                    nextStream = now + period;  // we were held up; do not burst to catch up
            }
            if (flooding && !options.silent)
                Flood();
            WriteOut(now);
        }
    }

    void Wake() const {
        if (wakeWrite >= 0) {
            const char c = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &c, 1);
        }
    }
};

CSimBoard::CSimBoard(SimOptions options) : d(std::make_unique<Impl>()) {
    d->options = std::move(options);
    const unsigned seed = d->options.seed != 0 ? d->options.seed : std::random_device{}();
    d->rng.seed(seed);
    d->bubbleRng.seed(seed ^ 0x9e3779b9u);
    d->firmwareDate = d->options.firmwareDate;
    if (d->options.streamAll)
        std::fill(d->streamOn.begin() + 1, d->streamOn.end(), true);
}

CSimBoard::~CSimBoard() {
    Stop();
}

bool CSimBoard::Start() {
    if (d->running || d->worker.joinable())
        return false;
    const QString name = d->options.portName;
    if (!IsValidPortName(name)) {
        qCWarning(lcSim) << "invalid port name" << name;
        return false;
    }
    const QString serial = d->options.serialNumber;
    if (!serial.isEmpty() && !IsValidSerialNumber(serial)) {
        qCWarning(lcSim) << "invalid serial number" << serial;
        return false;
    }
    QString dir = d->options.portsDir;
    if (dir.isEmpty())
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
              QStringLiteral("/pulsaverde-ports");
    const QByteArray dirBytes = QFile::encodeName(dir);
    if (!QFileInfo(dir).isDir() && ::mkdir(dirBytes.constData(), 0700) != 0) {
        qCWarning(lcSim) << "cannot create" << dir << strerror(errno);
        return false;
    }

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        qCWarning(lcSim) << "cannot open a pty:" << strerror(errno);
        if (master >= 0)
            ::close(master);
        return false;
    }
    // ptsname_r: boards may start on several threads at once.
    std::array<char, 128> slaveNameBuf{};
    if (::ptsname_r(master, slaveNameBuf.data(), slaveNameBuf.size()) != 0) {
        ::close(master);
        return false;
    }
    const char* slaveName = slaveNameBuf.data();
    d->slavePath = QString::fromLocal8Bit(slaveName);
    const int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        qCWarning(lcSim) << "cannot open" << d->slavePath << strerror(errno);
        ::close(master);
        return false;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    // A link of the same name (a board that died, or one we take over) is
    // replaced in one step; anything that is not a link is left alone.
    const QString link = dir + QLatin1Char('/') + name;
    const QFileInfo old(link);
    if (old.exists() && !old.isSymLink()) {
        qCWarning(lcSim) << link << "exists and is not a link";
        ::close(slave);
        ::close(master);
        return false;
    }
    if (old.isSymLink())
        qCWarning(lcSim) << "replacing the link" << link << "->" << old.symLinkTarget();
    // The serial number is there before the link, so whoever finds the link
    // finds its number too; without one, an earlier board's number goes.
    const QString serialFile = dir + QStringLiteral("/.") + name + QStringLiteral(".serial");
    const QByteArray serialBytes = QFile::encodeName(serialFile);
    if (serial.isEmpty()) {
        ::unlink(serialBytes.constData());
    } else {
        const QByteArray tmpSerial = serialBytes + ".new";
        ::unlink(tmpSerial.constData());
        QFile file(QFile::decodeName(tmpSerial));
        const QByteArray line = serial.toLatin1() + '\n';
        const bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly) &&
                             file.write(line) == line.size() && file.flush();
        file.close();
        if (!written || ::rename(tmpSerial.constData(), serialBytes.constData()) != 0) {
            qCWarning(lcSim) << "cannot write" << serialFile << file.errorString();
            ::unlink(tmpSerial.constData());
            ::close(slave);
            ::close(master);
            return false;
        }
    }
    const QByteArray tmpLink =
        QFile::encodeName(dir + QStringLiteral("/.") + name + QStringLiteral(".new"));
    ::unlink(tmpLink.constData());
    if (::symlink(slaveName, tmpLink.constData()) != 0 ||
        ::rename(tmpLink.constData(), QFile::encodeName(link).constData()) != 0) {
        qCWarning(lcSim) << "cannot create" << link << strerror(errno);
        ::unlink(tmpLink.constData());
        if (!serial.isEmpty())
            ::unlink(serialBytes.constData());
        ::close(slave);
        ::close(master);
        return false;
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        QFile::remove(link);
        if (!serial.isEmpty())
            ::unlink(serialBytes.constData());
        ::close(slave);
        ::close(master);
        return false;
    }
    d->wakeRead = pipeFds[0];
    d->wakeWrite = pipeFds[1];
    d->masterFd = master;
    d->slaveKeepFd = slave;
    d->linkPath = link;
    d->serialPath = serial.isEmpty() ? QString() : serialFile;
    d->linkMade = true;
    d->stopRequested = false;
    d->unplugRequested = false;
    d->running = true;
    d->worker = std::thread([this] { d->Run(); });
    return true;
}

void CSimBoard::Stop() {
    if (d->worker.joinable()) {
        d->stopRequested = true;
        d->Wake();
        d->worker.join();
    }
    d->CloseFds();
    d->RemoveLink();
    d->running = false;
    if (d->wakeRead >= 0)
        ::close(d->wakeRead);
    if (d->wakeWrite >= 0)
        ::close(d->wakeWrite);
    d->wakeRead = d->wakeWrite = -1;
}

void CSimBoard::Unplug() {
    if (!d->running)
        return;
    if (!d->worker.joinable() || std::this_thread::get_id() == d->worker.get_id()) {
        d->DoUnplug();
        return;
    }
    // The board's thread owns the fds; let it close them so no poll() sees a
    // reused descriptor, and return only when the adapter is really gone.
    d->unplugRequested = true;
    d->Wake();
    std::unique_lock lock(d->mutex);
    d->changed.wait(lock, [this] { return !d->running.load(); });
}

bool CSimBoard::IsRunning() const {
    return d->running;
}
QString CSimBoard::LinkPath() const {
    return d->linkPath;
}
QString CSimBoard::SlavePath() const {
    return d->slavePath;
}
QString CSimBoard::SerialPath() const {
    return d->serialPath;
}

// The name becomes a file name in the ports folder: nothing that leaves it,
// and no hidden name, which the program would not list (and which the
// board's own hidden files use).
bool CSimBoard::IsValidPortName(const QString& name) {
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) &&
           !name.startsWith(QLatin1Char('.'));
}

bool CSimBoard::IsValidSerialNumber(const QString& serial) {
    if (serial.isEmpty() || serial.size() > kMaxSerialLength || serial != serial.trimmed())
        return false;
    return std::all_of(serial.begin(), serial.end(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7e; });
}

QStringList CSimBoard::Received() const {
    std::lock_guard lock(d->mutex);
    return d->received;
}

QByteArray CSimBoard::ReceivedBytes() const {
    std::lock_guard lock(d->mutex);
    return d->receivedBytes;
}

void CSimBoard::ClearReceived() {
    std::lock_guard lock(d->mutex);
    d->received.clear();
    d->receivedBytes.clear();
}

bool CSimBoard::WaitForReceived(const QString& command, int timeoutMs) const {
    std::unique_lock lock(d->mutex);
    return d->changed.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                               [&] { return d->received.contains(command); });
}

double CSimBoard::Flow() const {
    std::lock_guard lock(d->mutex);
    return d->flow;
}

double CSimBoard::Pressure() const {
    std::lock_guard lock(d->mutex);
    return d->pressure;
}

double CSimBoard::ChannelFlow(int channel) const {
    if (channel < 0 || channel > 5)
        return 0;
    std::lock_guard lock(d->mutex);
    return d->channelFlow[static_cast<std::size_t>(channel)];
}

int CSimBoard::Bubbles() const {
    std::lock_guard lock(d->mutex);
    return d->bubbles;
}

double CSimBoard::RelativeViscosity(int fluid) {
    return fluid == 1 ? kIpaViscosity : 1.0;
}

double CSimBoard::PumpFlow(int channel, int amplitude, int frequency, int fluid,
                           double backPressure) {
    if (channel < 0 || channel > 5)
        return 0;
    const PumpModel& pump = PumpOf(channel);
    const double x = std::clamp((amplitude - kOnsetVolts) / (kFullVolts - kOnsetVolts), 0.0, 1.0);
    const double stroke = std::tanh(kStrokeBend * x) / std::tanh(kStrokeBend);
    const double valves = 1.0 - std::exp(-std::max(0, frequency) / pump.cornerHz);
    const double viscous = 1.0 / (1.0 + kViscousLoss * (RelativeViscosity(fluid) - 1.0));
    const double load = std::max(0.0, 1.0 - std::max(0.0, backPressure) / pump.blockingBar);
    return pump.maxFlow * stroke * valves * viscous * load;
}

bool CSimBoard::IsChannelRunning(int channel) const {
    if (channel < 0 || channel > 5)
        return false;
    std::lock_guard lock(d->mutex);
    return d->channelOn[static_cast<std::size_t>(channel)];
}

int CSimBoard::RegulationType() const {
    std::lock_guard lock(d->mutex);
    return d->regulationType;
}

bool CSimBoard::IsRegulating() const {
    std::lock_guard lock(d->mutex);
    return d->regulating;
}

int CSimBoard::RegulationTarget() const {
    std::lock_guard lock(d->mutex);
    return d->regulationTarget;
}

int CSimBoard::LedToggles() const {
    std::lock_guard lock(d->mutex);
    return d->ledToggles;
}

void CSimBoard::SetFirmwareDate(int date) {
    std::lock_guard lock(d->mutex);
    d->firmwareDate = date;
}

int CSimBoard::Amplitude(int channel) const {
    if (channel < 0 || channel > 5)
        return 0;
    std::lock_guard lock(d->mutex);
    return d->amplitude[static_cast<std::size_t>(channel)];
}

int CSimBoard::Frequency(int group) const {
    if (group < 0 || group > 2)
        return 0;
    std::lock_guard lock(d->mutex);
    return d->frequency[static_cast<std::size_t>(group)];
}

bool CSimBoard::IsValveOpen(int valve) const {
    if (valve < 1 || valve > 2)
        return false;
    std::lock_guard lock(d->mutex);
    return d->valveOpen[static_cast<std::size_t>(valve)];
}

bool CSimBoard::IsStreamOn(int kind) const {
    if (kind < 1 || kind >= kStreamCount)
        return false;
    std::lock_guard lock(d->mutex);
    return d->streamOn[static_cast<std::size_t>(kind)];
}

double CSimBoard::DispensedMicroliters() const {
    std::lock_guard lock(d->mutex);
    return d->dispensed;
}

void CSimBoard::SetCommandHook(std::function<void(const QString&)> hook) {
    std::lock_guard lock(d->mutex);
    d->hook = std::move(hook);
}
