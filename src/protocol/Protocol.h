#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <vector>

#include "board/DeviceTypes.h"

// A protocol as loaded: a list of steps, some of which (repeat) hold steps of
// their own. Values are in the units the user sees; times in milliseconds.

// A test on one streamed quantity, used by "wait until" and "repeat until".
struct ProtocolCondition {
    enum class Test { Above, Below, Between };
    SensorKind quantity = SensorKind::None;
    Test test = Test::Above;
    double low = 0;     // Above and Between
    double high = 0;    // Below and Between
    qint64 holdMs = 0;  // the test must hold this long (wait until only)

    bool IsMet(double value) const;
    QString Describe() const;  // "flow above 100 ul/min for 2 s"
};

struct ProtocolStep {
    enum class Type { Set, Ramp, Wait, WaitUntil, Repeat, Note, Ask };
    // What a set step acts on.
    enum class Target { Channel, Valve, Fluid, Regulation };
    // What a ramp changes.
    enum class RampOf { Frequency, Amplitude, RegulationTarget };

    Type type = Type::Wait;

    // The board the step acts on or reads (set, ramp, wait until, repeat
    // until), by the name the program knows it by; empty: the run's own board.
    QString board;

    // set
    Target target = Target::Channel;
    int channel = 1;  // 1..6 as the user counts (CH1..CH6); ramp too
    std::optional<int> frequency;
    std::optional<int> amplitude;
    std::optional<double> flow;  // µl/min, through the channel's curve (instead of amplitude)
    std::optional<int> shape;    // 1..4, the shape buttons from left to right
    std::optional<bool> on;
    int valve = 1;  // 1..2
    bool open = false;
    int fluid = 0;                      // 0 water, 1 IPA
    std::optional<int> regulationType;  // FlowControlType
    std::optional<int> regulationTarget;
    std::optional<bool> regulationRunning;

    // ramp (also channel above)
    RampOf rampOf = RampOf::Frequency;
    std::optional<int> from;  // absent: the value an earlier step set
    int to = 0;
    qint64 periodMs = 100;

    // wait, ramp
    qint64 durationMs = 0;

    // wait until
    ProtocolCondition condition;
    qint64 timeoutMs = 0;
    bool abortOnTimeout = true;

    // repeat: count times, or until the condition holds after a pass (at most
    // maxCount passes when maxCount > 0)
    int count = 1;
    std::optional<ProtocolCondition> until;
    int maxCount = 0;
    std::vector<ProtocolStep> steps;

    // note, ask
    QString text;
};

struct Protocol {
    QString name;
    QString description;
    std::vector<ProtocolStep> steps;
};

// Where a step sits: 0-based indices from the top list down.
using StepPath = QList<int>;

// The step at path, or nullptr.
const ProtocolStep* StepAt(const std::vector<ProtocolStep>& steps, const StepPath& path);
ProtocolStep* StepAt(std::vector<ProtocolStep>& steps, const StepPath& path);

// "step 3.2 (repeat > set)": numbers count from 1, the words are the step types;
// " on left" follows when the step names its board.
QString DescribePath(const std::vector<ProtocolStep>& steps, const StepPath& path);
QString StepTypeName(ProtocolStep::Type type);  // the word used in the file
// One line for lists and the headless run: "ramp CH1 frequency 100 -> 200 in 10 s".
QString SummarizeStep(const ProtocolStep& step);
QString FormatSeconds(qint64 ms);  // "2 s", "0.25 s"

// A repeat's pass that takes no time starts again this long after the last.
constexpr qint64 kIdlePassMs = 100;
// The longest planned duration a protocol may have: a year. Far beyond any
// run, and it keeps every sum over the plan well inside 64 bits.
constexpr qint64 kMaxPlannedMs = 365LL * 24 * 3600 * 1000;

// The planned duration of steps; exact is cleared when a step lasts as long as
// something outside the plan decides (a condition, the user). Waits on a
// condition count with their timeout, open repeats with one pass, a pass that
// takes no time with kIdlePassMs before each further pass. The sums saturate:
// a plan too long to count gives the largest qint64.
qint64 PlannedDurationMs(const ProtocolStep& step, bool* exact = nullptr);
qint64 PlannedDurationMs(const std::vector<ProtocolStep>& steps, bool* exact = nullptr);

// Pump channel (1..6) to its frequency group (0..2) and shape group (-1: none).
int FrequencyGroupOf(int channel);
int ShapeGroupOf(int channel);
QString RegulationTypeKey(int type);            // file word: "lowDirect"; empty when unknown
int RegulationTypeFromKey(const QString& key);  // -1 when unknown
QString FluidKey(int fluid);
int FluidFromKey(const QString& key);  // -1 when unknown
