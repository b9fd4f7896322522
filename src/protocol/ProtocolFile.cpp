/*
 * Turns protocol files into Protocol values and back. Load takes the bytes in under a size limit
 * and Parse hands the JSON to a Reader, which goes down through the nested steps and stops at the
 * first error; a protocol is handed out only when the whole document was read. For saving,
 * StepJson makes an object of each step, and Serialize lays the text out with a fixed order of
 * keys. StepFieldsText and ParseStepFields use the same two halves to edit a single step as a line
 * of text. The Reader judges the form of the file, while boards, drivers and safety limits are
 * left to the checker.
 */
#include "protocol/ProtocolFile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "board/Quantities.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace ProtocolFile {
namespace {

constexpr qint64 kMinPeriodMs = 50;  // the link acknowledges each command; faster floods it
// A week, the ceiling for each single time in a file. In milliseconds that is 604800000, far
// inside 64 bits.
constexpr double kMaxSeconds = 7 * 24 * 3600.0;
constexpr qint64 kMaxFileSize = 4 * 1024 * 1024;  // far beyond any protocol a person writes

// Reads one document; keeps the first error with the path of the step it is in.
class Reader {
public:
    bool Failed() const { return !m_error.isEmpty(); }
    const QString& Error() const { return m_error; }

    bool ReadDocument(const QJsonObject& root, Protocol& protocol) {
        if (!OnlyKeys(root, {"format", "version", "name", "description", "steps"}))
            return false;
        if (root.value(QStringLiteral("format")).toString() != QLatin1String(kFormatName)) {
            return Fail(QStringLiteral("This is not a protocol file: \"format\" must be \"%1\".")
                            .arg(QLatin1String(kFormatName)));
        }
        const QJsonValue version = root.value(QStringLiteral("version"));
        int v = 0;
        // A missing version, a text such as "1", a fraction and 0 are all refused here. The
        // conversion runs only for a number, so v is set before it is compared.
        if (!version.isDouble() || !WholeNumber(version.toDouble(), &v) || v < 1) {
            return Fail(QStringLiteral(
                "The file has no valid \"version\"; it must be a whole number from 1."));
        }
        // Newer files are turned away as a whole instead of being read in part, since their fields
        // may mean something this reader does not know. Older versions pass.
        if (v > kFormatVersion) {
            return Fail(QStringLiteral("This protocol was written for format version %1; this "
                                       "program reads format version %2 and older. Open it with "
                                       "a newer version of the program.")
                            .arg(v)
                            .arg(kFormatVersion));
        }
        if (!OptionalText(root, "name", protocol.name) ||
            !OptionalText(root, "description", protocol.description)) {
            return false;
        }
        const QJsonValue steps = root.value(QStringLiteral("steps"));
        if (!steps.isArray())
            return Fail(QStringLiteral("The file has no \"steps\" list; add \"steps\": [ ... ]."));
        // The path is still empty up to this point, so errors in the head of the file name no
        // step.
        return ReadSteps(steps.toArray(), protocol.steps);
    }

    // A single step outside any list (editing in place).
    bool ReadSingleStep(const QJsonValue& value, ProtocolStep& step) {
        // No level is put on the path, and an error message therefore comes without a "step 3.2"
        // in front.
        return ReadStep(value, step);
    }

private:
    // One level of nesting on the way to the step being read: its place in its list, counted from
    // 0, and its type as a word.
    struct Level {
        int index;
        QString word;
    };

    // Returns false so that a caller can fail and leave in one statement. It must be called while
    // the path still points at the faulty step, because the place is written into the message
    // here. Only the first message is kept.
    bool Fail(const QString& message) {
        if (m_error.isEmpty())
            m_error = m_path.isEmpty() ? message : Where() + QStringLiteral(": ") + message;
        return false;
    }

    QString Where() const {
        QStringList numbers;
        QStringList words;
        // Levels with the indices 2 and 1 and the words repeat and set give "step 3.2 (repeat >
        // set)".
        for (const Level& level : m_path) {
            numbers << QString::number(level.index + 1);
            if (!level.word.isEmpty())  // empty while the step's type is unknown
                words << level.word;
        }
        QString text = QStringLiteral("step ") + numbers.join(QLatin1Char('.'));
        if (!words.isEmpty())
            text += QStringLiteral(" (") + words.join(QStringLiteral(" > ")) + QLatin1Char(')');
        return text;
    }

    static bool WholeNumber(double d, int* out) {
        // JSON numbers arrive as doubles. The range has to be tested before the cast, which is
        // undefined for a value that does not fit an int. So 200.0 is accepted as 200, while 200.5
        // and 3000000000 are refused and leave the output untouched.
        if (!std::isfinite(d) || d != std::floor(d) || d < std::numeric_limits<int>::min() ||
            d > std::numeric_limits<int>::max()) {
            return false;
        }
        *out = static_cast<int>(d);
        return true;
    }

    // An unknown field is an error and is not skipped: a misspelt "amplitud" would otherwise
    // vanish without a word, and the step would run without its amplitude.
    bool OnlyKeys(const QJsonObject& object, std::initializer_list<const char*> allowed) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* key : allowed)
                known = known || it.key() == QLatin1String(key);
            if (!known) {
                // The list of allowed names is built only for the message, once a field has
                // failed.
                QStringList names;
                for (const char* key : allowed)
                    names << QLatin1String(key);
                return Fail(QStringLiteral("unknown field \"%1\"; the fields here are %2.")
                                .arg(it.key(), names.join(QStringLiteral(", "))));
            }
        }
        return true;
    }

    bool OptionalText(const QJsonObject& object, const char* key, QString& out) {
        const QJsonValue value = object.value(QLatin1String(key));
        // An absent field leaves the caller's default in place. An explicit null is not absent and
        // fails the test for a text below.
        if (value.isUndefined())
            return true;
        if (!value.isString())
            return Fail(QStringLiteral("\"%1\" must be a text in quotes.").arg(QLatin1String(key)));
        out = value.toString();
        return true;
    }

    // Success with required set means that the optional holds a value, and callers dereference it
    // on that ground. Without it, an absent field leaves the optional as it was.
    bool Integer(const QJsonObject& object, const char* key, std::optional<int>& out,
                 bool required = false) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined()) {
            if (required)
                return Fail(QStringLiteral("\"%1\" is missing.").arg(QLatin1String(key)));
            return true;
        }
        int v = 0;
        if (!value.isDouble() || !WholeNumber(value.toDouble(), &v)) {
            return Fail(QStringLiteral("\"%1\" must be a whole number.").arg(QLatin1String(key)));
        }
        out = v;
        return true;
    }

    bool Number(const QJsonValue& value, const QString& name, double* out) {
        // A number in quotes is refused, not converted.
        if (!value.isDouble() || !std::isfinite(value.toDouble()))
            return Fail(QStringLiteral("\"%1\" must be a number.").arg(name));
        *out = value.toDouble();
        return true;
    }

    // The optional keeps "not given" apart from false, which matters for switches: leaving "on"
    // out does not mean switching off.
    bool Boolean(const QJsonObject& object, const char* key, std::optional<bool>& out) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined())
            return true;
        if (!value.isBool())
            return Fail(QStringLiteral("\"%1\" must be true or false.").arg(QLatin1String(key)));
        out = value.toBool();
        return true;
    }

    // Seconds in the file, milliseconds inside.
    bool Seconds(const QJsonObject& object, const char* key, qint64* out, bool required,
                 bool allowZero) {
        // An absent optional time leaves the output at the default set in ProtocolStep, such as
        // 100 ms for a ramp's period.
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined()) {
            if (required)
                return Fail(QStringLiteral("\"%1\" (seconds) is missing.").arg(QLatin1String(key)));
            return true;
        }
        // The product is rounded and not cut off, because decimal fractions are seldom exact in
        // binary: 1.005 times 1000 comes out just under 1005 and would lose a millisecond.
        double s = 0;
        if (!Number(value, QLatin1String(key), &s))
            return false;
        // The limits are tested in seconds, before the conversion, so an absurdly large number
        // never reaches the rounding.
        if (s < 0 || (s == 0 && !allowZero) || s > kMaxSeconds) {
            return Fail(QStringLiteral("\"%1\" must be %2 seconds and at most a week.")
                            .arg(QLatin1String(key), allowZero ? QStringLiteral("0 or more")
                                                               : QStringLiteral("more than 0")));
        }
        *out = std::llround(s * 1000.0);
        return true;
    }

    // The board a step names; what the name means is the checker's to say.
    bool Board(const QJsonObject& object, ProtocolStep& step) {
        const QJsonValue value = object.value(QStringLiteral("board"));
        if (value.isUndefined())
            return true;
        // A blank name is refused because an empty board in the step already means the run's own
        // board.
        if (!value.isString() || value.toString().trimmed().isEmpty()) {
            return Fail(QStringLiteral(
                "\"board\" must be a board's name in quotes, such as \"left\"; leave it out "
                "for the run's own board."));
        }
        // Stored without the blanks around it, so " left " and "left" name the same board.
        step.board = value.toString().trimmed();
        return true;
    }

    bool Channel(const QJsonObject& object, int* channel) {
        // Takes one to three digits in any case of letters, so "ch2" is channel 2. Three digits
        // cannot overflow an int. Whether the channel exists is not decided here: CH9 is read as 9
        // and the checker reports it.
        static const QRegularExpression kChannel(QStringLiteral("^CH([0-9]{1,3})$"),
                                                 QRegularExpression::CaseInsensitiveOption);
        const QJsonValue value = object.value(QStringLiteral("channel"));
        const QRegularExpressionMatch match = kChannel.match(value.toString());
        // The type is tested as well as the match, since toString() gives an empty text for a
        // value that is not a string.
        if (!value.isString() || !match.hasMatch())
            return Fail(QStringLiteral("\"channel\" must be a channel name such as \"CH1\"."));
        *channel = match.captured(1).toInt();
        return true;
    }

    // Used for the flat fields of a wait until and for the object under a repeat's "until". The
    // caller checks the allowed keys, because the two places allow different ones.
    bool Condition(const QJsonObject& object, ProtocolCondition& condition, bool withHold) {
        const QJsonValue quantity = object.value(QStringLiteral("quantity"));
        condition.quantity = QuantityFromKey(quantity.toString());
        // An unknown key and a missing one end here alike, and the message lists the quantities
        // that exist.
        if (condition.quantity == SensorKind::None) {
            QStringList keys;
            for (int k = 1; k < kSensorKindCount; ++k)
                keys << QuantityKey(static_cast<SensorKind>(k));
            return Fail(QStringLiteral("\"quantity\" must be one of %1.")
                            .arg(keys.join(QStringLiteral(", "))));
        }
        const bool above = object.contains(QStringLiteral("above"));
        const bool below = object.contains(QStringLiteral("below"));
        const bool between = object.contains(QStringLiteral("between"));
        // The three flags are added up as 0 or 1, so none and two or more are refused by one test.
        if (int(above) + int(below) + int(between) != 1)
            return Fail(QStringLiteral("give exactly one of \"above\", \"below\" or \"between\"."));
        // Above keeps its limit in low and Below keeps it in high. ConditionJson reads them back
        // from the same places, so a change here needs one there.
        if (above) {
            condition.test = ProtocolCondition::Test::Above;
            return Number(object.value(QStringLiteral("above")), QStringLiteral("above"),
                          &condition.low) &&
                   Hold(object, condition, withHold);
        }
        if (below) {
            condition.test = ProtocolCondition::Test::Below;
            return Number(object.value(QStringLiteral("below")), QStringLiteral("below"),
                          &condition.high) &&
                   Hold(object, condition, withHold);
        }
        condition.test = ProtocolCondition::Test::Between;
        const QJsonArray pair = object.value(QStringLiteral("between")).toArray();
        // The type is tested too, because toArray() turns anything that is not an array into an
        // empty one.
        if (!object.value(QStringLiteral("between")).isArray() || pair.size() != 2)
            return Fail(QStringLiteral("\"between\" must be two numbers: [low, high]."));
        if (!Number(pair[0], QStringLiteral("between"), &condition.low) ||
            !Number(pair[1], QStringLiteral("between"), &condition.high)) {
            return false;
        }
        // Equal bounds are accepted, so [5, 5] passes while [8, 5] does not.
        if (condition.low > condition.high)
            return Fail(QStringLiteral("\"between\" needs the lower value first."));
        return Hold(object, condition, withHold);
    }

    // Only a wait until has a hold time. In a repeat's condition the key "hold" has already been
    // refused by the caller's list of fields.
    bool Hold(const QJsonObject& object, ProtocolCondition& condition, bool withHold) {
        if (!withHold)
            return true;
        return Seconds(object, "hold", &condition.holdMs, false, true);
    }

    bool ReadSteps(const QJsonArray& array, std::vector<ProtocolStep>& out) {
        out.reserve(static_cast<std::size_t>(array.size()));
        for (int i = 0; i < array.size(); ++i) {
            // The level goes on before the step is read, so that errors inside it can name the
            // place. Its word is filled in by ReadStep once the type is known.
            m_path.append(Level{i, QString()});
            ProtocolStep step;
            // The result is kept so that the level comes off again on success and on failure. The
            // message was made while it was still there.
            const bool ok = ReadStep(array[i], step);
            m_path.removeLast();
            if (!ok)
                return false;
            out.push_back(std::move(step));
        }
        return true;
    }

    bool ReadStep(const QJsonValue& value, ProtocolStep& step) {
        if (!value.isObject())
            return Fail(QStringLiteral("a step must be an object: { \"step\": \"...\", ... }."));
        const QJsonObject o = value.toObject();
        const QString type = o.value(QStringLiteral("step")).toString();
        // A new step type has to be entered here as well as in the switch below, or files that use
        // it are refused as unknown. The words come from StepTypeName, which StepJson also writes,
        // so reading and writing agree.
        static const ProtocolStep::Type kTypes[] = {
            ProtocolStep::Type::Set,       ProtocolStep::Type::Ramp,   ProtocolStep::Type::Wait,
            ProtocolStep::Type::WaitUntil, ProtocolStep::Type::Repeat, ProtocolStep::Type::Note,
            ProtocolStep::Type::Ask};
        bool known = false;
        QStringList names;
        for (ProtocolStep::Type t : kTypes) {
            names << StepTypeName(t);
            if (type == StepTypeName(t)) {
                step.type = t;
                known = true;
            }
        }
        if (!known) {
            return Fail(QStringLiteral("unknown step \"%1\"; use one of %2.")
                            .arg(type, names.join(QStringLiteral(", "))));
        }
        if (!m_path.isEmpty())  // empty for a single step edited in place
            m_path.last().word = type;
        // Read for every type before the type's own fields. Wait, note and ask do not list "board"
        // among their fields, so one given there is still refused below.
        if (!Board(o, step))
            return false;
        switch (step.type) {
            case ProtocolStep::Type::Set:
                return ReadSet(o, step);
            case ProtocolStep::Type::Ramp:
                return ReadRamp(o, step);
            case ProtocolStep::Type::Wait:
                // The fields are checked first, then the duration, which must be present and more
                // than 0.
                return OnlyKeys(o, {"step", "duration"}) &&
                       Seconds(o, "duration", &step.durationMs, true, false);
            case ProtocolStep::Type::WaitUntil:
                return ReadWaitUntil(o, step);
            case ProtocolStep::Type::Repeat:
                return ReadRepeat(o, step);
            case ProtocolStep::Type::Note:
            case ProtocolStep::Type::Ask:
                if (!OnlyKeys(o, {"step", "text"}) || !OptionalText(o, "text", step.text))
                    return false;
                // OptionalText accepts a missing text, so this line is what makes it compulsory.
                // Text made of blanks counts as missing.
                if (step.text.trimmed().isEmpty())
                    return Fail(QStringLiteral("\"text\" is missing or empty."));
                return true;
        }
        // Each type in the switch returns by itself; this is reached only by a type without a
        // case.
        return false;
    }

    bool ReadSet(const QJsonObject& o, ProtocolStep& step) {
        // Counts which of the four keys are present. A step holds a single target, so a channel
        // and a valve in one step would leave one of them unheeded.
        const int targets = int(o.contains(QStringLiteral("channel"))) +
                            int(o.contains(QStringLiteral("valve"))) +
                            int(o.contains(QStringLiteral("fluid"))) +
                            int(o.contains(QStringLiteral("regulation")));
        if (targets != 1) {
            return Fail(QStringLiteral(
                "a set step acts on exactly one of \"channel\", \"valve\", \"fluid\" or "
                "\"regulation\"."));
        }
        if (o.contains(QStringLiteral("channel"))) {
            step.target = ProtocolStep::Target::Channel;
            // "flow" is listed here but read further down, because it may have a fraction and
            // Integer would refuse that.
            if (!OnlyKeys(o, {"step", "board", "channel", "frequency", "amplitude", "flow", "shape",
                              "on"}) ||
                !Channel(o, &step.channel) || !Integer(o, "frequency", step.frequency) ||
                !Integer(o, "amplitude", step.amplitude) || !Integer(o, "shape", step.shape) ||
                !Boolean(o, "on", step.on)) {
                return false;
            }
            // Read into a plain number first and stored last, after the sign and the clash with
            // "amplitude" have been checked.
            if (o.contains(QStringLiteral("flow"))) {
                double flow = 0;
                if (!Number(o.value(QStringLiteral("flow")), QStringLiteral("flow"), &flow))
                    return false;
                if (flow < 0)
                    return Fail(QStringLiteral("\"flow\" must be 0 or more (µl/min)."));
                if (step.amplitude) {
                    return Fail(QStringLiteral(
                        "give \"amplitude\" (V) or \"flow\" (µl/min), not both: both set the "
                        "channel's drive."));
                }
                step.flow = flow;
            }
            // A step with only a channel would do nothing, which points to a field left out by
            // mistake. The optionals tell "not given" from 0 and false, so an amplitude of 0
            // counts as given.
            if (!step.frequency && !step.amplitude && !step.flow && !step.shape && !step.on) {
                return Fail(
                    QStringLiteral("give at least one of \"frequency\", \"amplitude\", "
                                   "\"flow\", \"shape\" or \"on\"."));
            }
            // The range is fixed by the format and can be judged without a board. Frequency and
            // amplitude depend on drivers and limits, so they are not judged here.
            if (step.shape && (*step.shape < 1 || *step.shape > 4))
                return Fail(
                    QStringLiteral("\"shape\" must be 1 to 4 (the shape buttons from left)."));
            return true;
        }
        if (o.contains(QStringLiteral("valve"))) {
            step.target = ProtocolStep::Target::Valve;
            std::optional<int> valve;
            // Held as an optional so that a missing "open" can be noticed. With a plain bool it
            // would read as false and close the valve.
            std::optional<bool> open;
            if (!OnlyKeys(o, {"step", "board", "valve", "open"}) ||
                !Integer(o, "valve", valve, true) || !Boolean(o, "open", open)) {
                return false;
            }
            if (!open)
                return Fail(QStringLiteral("\"open\" (true or false) is missing."));
            // Valve holds a value because it was read as required, and open was tested just above.
            // Whether the valve number exists is checked later.
            step.valve = *valve;
            step.open = *open;
            return true;
        }
        if (o.contains(QStringLiteral("fluid"))) {
            step.target = ProtocolStep::Target::Fluid;
            if (!OnlyKeys(o, {"step", "board", "fluid"}))
                return false;
            // A value that is not a text turns into an empty key here; an unknown word comes back
            // as -1 and is refused.
            step.fluid = FluidFromKey(o.value(QStringLiteral("fluid")).toString());
            if (step.fluid < 0)
                return Fail(QStringLiteral("\"fluid\" must be \"water\" or \"ipa\"."));
            return true;
        }
        // Exactly one of the four keys is present and three have been dealt with, so this must be
        // the regulation.
        step.target = ProtocolStep::Target::Regulation;
        if (!OnlyKeys(o, {"step", "board", "regulation"}))
            return false;
        if (!o.value(QStringLiteral("regulation")).isObject()) {
            return Fail(QStringLiteral(
                "\"regulation\" must be an object: { \"type\": ..., \"target\": ..., "
                "\"running\": ... }."));
        }
        const QJsonObject r = o.value(QStringLiteral("regulation")).toObject();
        // The inner object has its own list of fields, so a stray key there is found too.
        if (!OnlyKeys(r, {"type", "target", "running"}) ||
            !Integer(r, "target", step.regulationTarget) ||
            !Boolean(r, "running", step.regulationRunning)) {
            return false;
        }
        // Asked for by presence, because "none" is a type of its own that selects no regulation,
        // while a missing "type" leaves the selection alone.
        if (r.contains(QStringLiteral("type"))) {
            const int type = RegulationTypeFromKey(r.value(QStringLiteral("type")).toString());
            if (type < 0) {
                return Fail(
                    QStringLiteral("regulation \"type\" must be one of none, lowDirect, "
                                   "highDirect, indirect, volume."));
            }
            step.regulationType = type;
        }
        // An empty regulation object would change nothing and is refused like a channel step
        // without values.
        if (!step.regulationType && !step.regulationTarget && !step.regulationRunning) {
            return Fail(
                QStringLiteral("give at least one of \"type\", \"target\" or \"running\"."));
        }
        return true;
    }

    bool ReadRamp(const QJsonObject& o, ProtocolStep& step) {
        // One list for all three kinds of ramp. It lets "channel" through, which is why a ramp of
        // the regulation target has to refuse it separately below.
        if (!OnlyKeys(o, {"step", "board", "of", "channel", "from", "to", "duration", "period"}))
            return false;
        const QString of = o.value(QStringLiteral("of")).toString();
        if (of == QLatin1String("frequency")) {
            step.rampOf = ProtocolStep::RampOf::Frequency;
        } else if (of == QLatin1String("amplitude")) {
            step.rampOf = ProtocolStep::RampOf::Amplitude;
        } else if (of == QLatin1String("regulationTarget")) {
            step.rampOf = ProtocolStep::RampOf::RegulationTarget;
        } else {
            return Fail(QStringLiteral(
                "\"of\" must be \"frequency\", \"amplitude\" or \"regulationTarget\"."));
        }
        if (step.rampOf == ProtocolStep::RampOf::RegulationTarget) {
            if (o.contains(QStringLiteral("channel")))
                return Fail(
                    QStringLiteral("a ramp of the regulation target takes no \"channel\"."));
        } else if (!Channel(o, &step.channel)) {
            return false;
        }
        // Read through an optional because the step's plain int could not show that the field is
        // missing. "from" stays optional in the step, where absent means going on from the value
        // set earlier.
        std::optional<int> to;
        if (!Integer(o, "from", step.from) || !Integer(o, "to", to, true) ||
            !Seconds(o, "duration", &step.durationMs, true, false) ||
            !Seconds(o, "period", &step.periodMs, false, false)) {
            return false;
        }
        step.to = *to;
        // Tested in milliseconds after rounding, so 0.05 becomes 50 and just passes.
        if (step.periodMs < kMinPeriodMs)
            return Fail(QStringLiteral("\"period\" must be at least 0.05 seconds."));
        // The default period takes part as well: a ramp of 0.08 s without "period" has 100 ms
        // against 80 ms and is refused until it gives one of 0.05 to 0.08.
        if (step.periodMs > step.durationMs)
            return Fail(QStringLiteral("\"period\" must not be longer than \"duration\"."));
        return true;
    }

    bool ReadWaitUntil(const QJsonObject& o, ProtocolStep& step) {
        // The condition's fields stand directly in the step here, not in an object of their own as
        // in a repeat. The timeout is compulsory and above 0, so the wait has an end even if the
        // condition is never met.
        if (!OnlyKeys(o, {"step", "board", "quantity", "above", "below", "between", "hold",
                          "timeout", "onTimeout"}) ||
            !Condition(o, step.condition, true) ||
            !Seconds(o, "timeout", &step.timeoutMs, true, false)) {
            return false;
        }
        const QJsonValue onTimeout = o.value(QStringLiteral("onTimeout"));
        // Stopping is the default; going on without the condition has to be asked for. Any other
        // word or type is refused.
        if (onTimeout.isUndefined() || onTimeout.toString() == QLatin1String("abort")) {
            step.abortOnTimeout = true;
        } else if (onTimeout.toString() == QLatin1String("goOn")) {
            step.abortOnTimeout = false;
        } else {
            return Fail(QStringLiteral("\"onTimeout\" must be \"abort\" or \"goOn\"."));
        }
        return true;
    }

    bool ReadRepeat(const QJsonObject& o, ProtocolStep& step) {
        if (!OnlyKeys(o, {"step", "board", "count", "until", "max", "steps"}))
            return false;
        const bool hasCount = o.contains(QStringLiteral("count"));
        const bool hasUntil = o.contains(QStringLiteral("until"));
        // Equal means both or neither, and each is an error: the number of passes must come from
        // exactly one of them.
        if (hasCount == hasUntil)
            return Fail(QStringLiteral("give either \"count\" or \"until\"."));
        if (hasCount) {
            std::optional<int> count;
            if (!Integer(o, "count", count, true))
                return false;
            if (*count < 1)
                return Fail(QStringLiteral("\"count\" must be 1 or more."));
            step.count = *count;
            // Refused, not ignored, so that nobody takes "max" for a limit on a counted repeat.
            if (o.contains(QStringLiteral("max")))
                return Fail(QStringLiteral("\"max\" goes with \"until\" only."));
            // Its steps name their own boards; a repeat reads one only for "until".
            if (o.contains(QStringLiteral("board")))
                return Fail(QStringLiteral(
                    "\"board\" goes with \"until\" only (the board it reads); give each "
                    "step inside its own \"board\"."));
        } else {
            const QJsonValue until = o.value(QStringLiteral("until"));
            if (!until.isObject()) {
                return Fail(QStringLiteral(
                    "\"until\" must be a condition: { \"quantity\": ..., \"above\": ... }."));
            }
            const QJsonObject u = until.toObject();
            // Built apart and stored only when it was read without error. Its presence in the step
            // is what marks the repeat as an open one.
            ProtocolCondition condition;
            if (!OnlyKeys(u, {"quantity", "above", "below", "between"}) ||
                !Condition(u, condition, false)) {
                return false;
            }
            step.until = condition;
            std::optional<int> max;
            if (!Integer(o, "max", max))
                return false;
            // 0 means "no limit" inside the program, so a file must leave "max" out to get that.
            // An explicit 0 is refused instead of quietly lifting the limit.
            if (max && *max < 1)
                return Fail(QStringLiteral("\"max\" must be 1 or more."));
            step.maxCount = max.value_or(0);
        }
        const QJsonValue steps = o.value(QStringLiteral("steps"));
        if (!steps.isArray())
            return Fail(QStringLiteral("\"steps\" (a list of steps) is missing."));
        // Goes back into ReadSteps, which adds a level to the path for each inner step. An empty
        // list passes here and is reported by the checker.
        return ReadSteps(steps.toArray(), step.steps);
    }

    QString m_error;
    // From the top list down to the step being read. Only ReadSteps adds and removes levels, and
    // each one added is removed again before it returns.
    QList<Level> m_path;
};

// The counterpart of Reader::Condition: each test writes the one key it is read from, with its
// limit taken from the same field.
QJsonObject ConditionJson(const ProtocolCondition& condition, bool withHold) {
    QJsonObject o;
    o[QStringLiteral("quantity")] = QuantityKey(condition.quantity);
    switch (condition.test) {
        case ProtocolCondition::Test::Above:
            o[QStringLiteral("above")] = condition.low;
            break;
        case ProtocolCondition::Test::Below:
            o[QStringLiteral("below")] = condition.high;
            break;
        case ProtocolCondition::Test::Between:
            o[QStringLiteral("between")] = QJsonArray{condition.low, condition.high};
            break;
    }
    // A hold of 0 is the default and is left out; the reader gives 0 back for the missing key.
    if (withHold && condition.holdMs > 0)
        o[QStringLiteral("hold")] = static_cast<double>(condition.holdMs) / 1000.0;
    return o;
}

double Seconds(qint64 ms) {
    // The counterpart of Reader::Seconds: 250 ms is written as 0.25 and rounds back to 250 when
    // read.
    return static_cast<double>(ms) / 1000.0;
}

// Declared ahead because StepJson and StepsJson call each other for nested repeats.
QJsonArray StepsJson(const std::vector<ProtocolStep>& steps);

// Writes just the fields that belong to the step's type and target. A step also carries defaults
// for the other types, and the reader would refuse those as unknown fields.
QJsonObject StepJson(const ProtocolStep& step) {
    QJsonObject o;
    o[QStringLiteral("step")] = StepTypeName(step.type);
    // An empty name is left out, since the reader refuses a blank "board" and takes a missing one
    // as the run's own.
    if (!step.board.isEmpty())
        o[QStringLiteral("board")] = step.board;
    const QString channel = QStringLiteral("CH%1").arg(step.channel);
    switch (step.type) {
        case ProtocolStep::Type::Set:
            switch (step.target) {
                case ProtocolStep::Target::Channel:
                    o[QStringLiteral("channel")] = channel;
                    // Absent values must stay absent: writing a default here would turn "leave as
                    // it is" into a command when the file is loaded again.
                    if (step.frequency)
                        o[QStringLiteral("frequency")] = *step.frequency;
                    if (step.amplitude)
                        o[QStringLiteral("amplitude")] = *step.amplitude;
                    if (step.flow)
                        o[QStringLiteral("flow")] = *step.flow;
                    if (step.shape)
                        o[QStringLiteral("shape")] = *step.shape;
                    if (step.on)
                        o[QStringLiteral("on")] = *step.on;
                    break;
                case ProtocolStep::Target::Valve:
                    // Both fields go out every time, closed valves included, because the reader
                    // insists on both.
                    o[QStringLiteral("valve")] = step.valve;
                    o[QStringLiteral("open")] = step.open;
                    break;
                case ProtocolStep::Target::Fluid:
                    o[QStringLiteral("fluid")] = FluidKey(step.fluid);
                    break;
                case ProtocolStep::Target::Regulation: {
                    QJsonObject r;
                    if (step.regulationType)
                        r[QStringLiteral("type")] = RegulationTypeKey(*step.regulationType);
                    if (step.regulationTarget)
                        r[QStringLiteral("target")] = *step.regulationTarget;
                    if (step.regulationRunning)
                        r[QStringLiteral("running")] = *step.regulationRunning;
                    o[QStringLiteral("regulation")] = r;
                    break;
                }
            }
            break;
        case ProtocolStep::Type::Ramp:
            switch (step.rampOf) {
                case ProtocolStep::RampOf::Frequency:
                    o[QStringLiteral("of")] = QStringLiteral("frequency");
                    o[QStringLiteral("channel")] = channel;
                    break;
                case ProtocolStep::RampOf::Amplitude:
                    o[QStringLiteral("of")] = QStringLiteral("amplitude");
                    o[QStringLiteral("channel")] = channel;
                    break;
                case ProtocolStep::RampOf::RegulationTarget:
                    o[QStringLiteral("of")] = QStringLiteral("regulationTarget");
                    break;
            }
            // Left out when the ramp goes on from an earlier value, so that it still does so after
            // loading.
            if (step.from)
                o[QStringLiteral("from")] = *step.from;
            o[QStringLiteral("to")] = step.to;
            o[QStringLiteral("duration")] = Seconds(step.durationMs);
            // Written even at the default of 100 ms, so the file shows the period the ramp uses.
            o[QStringLiteral("period")] = Seconds(step.periodMs);
            break;
        case ProtocolStep::Type::Wait:
            o[QStringLiteral("duration")] = Seconds(step.durationMs);
            break;
        case ProtocolStep::Type::WaitUntil: {
            const QJsonObject c = ConditionJson(step.condition, true);
            // Copies the condition's fields into the step itself, where ReadWaitUntil looks for
            // them. A repeat keeps its condition as an object under "until".
            for (auto it = c.begin(); it != c.end(); ++it)
                o[it.key()] = it.value();
            o[QStringLiteral("timeout")] = Seconds(step.timeoutMs);
            o[QStringLiteral("onTimeout")] =
                step.abortOnTimeout ? QStringLiteral("abort") : QStringLiteral("goOn");
            break;
        }
        case ProtocolStep::Type::Repeat:
            // The condition decides which form is written. "count" must not stand beside "until",
            // or the reader would refuse the file.
            if (step.until) {
                o[QStringLiteral("until")] = ConditionJson(*step.until, false);
                // 0 means no limit and is shown by leaving the field out, because the reader
                // accepts only 1 and above.
                if (step.maxCount > 0)
                    o[QStringLiteral("max")] = step.maxCount;
            } else {
                o[QStringLiteral("count")] = step.count;
            }
            o[QStringLiteral("steps")] = StepsJson(step.steps);
            break;
        case ProtocolStep::Type::Note:
        case ProtocolStep::Type::Ask:
            o[QStringLiteral("text")] = step.text;
            break;
    }
    return o;
}

QJsonArray StepsJson(const std::vector<ProtocolStep>& steps) {
    QJsonArray array;
    for (const ProtocolStep& step : steps)
        array.append(StepJson(step));
    return array;
}

// The order of a step's members in files and in the step list: the step's
// kind, what it acts on, its values, its times, then its block.
QStringList OrderedKeys(const QJsonObject& o) {
    // Covers the keys of steps, regulations and conditions in one list. A key that is not in it is
    // still written, after the listed ones.
    static const char* const kOrder[] = {
        "step", "board",    "of",      "channel",  "valve",     "fluid",     "regulation",
        "type", "target",   "running", "quantity", "frequency", "amplitude", "shape",
        "on",   "open",     "from",    "to",       "above",     "below",     "between",
        "hold", "duration", "period",  "timeout",  "onTimeout", "count",     "until",
        "max",  "text",     "steps"};
    auto rank = [](const QString& key) {
        for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i) {
            if (key == QLatin1String(kOrder[i]))
                return i;
        }
        // One past the last place, so unlisted keys sort behind all others.
        return static_cast<int>(std::size(kOrder));
    };
    QStringList keys = o.keys();
    // A ramp's keys come from the object as channel, duration, from, of, period, step, to and
    // leave here as step, of, channel, from, to, duration, period. The stable sort keeps keys of
    // equal rank in the order they came.
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const QString& a, const QString& b) { return rank(a) < rank(b); });
    return keys;
}

// A value on one line: scalars as QJsonDocument writes them, objects and
// arrays with a blank after each separator.
QByteArray InlineText(const QJsonValue& value) {
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        // Handled apart because the general form below would leave two blanks between the braces.
        if (o.isEmpty())
            return "{}";
        QByteArrayList members;
        // The key goes through InlineText as well, which puts it in quotes and escapes it like any
        // other text.
        for (const QString& key : OrderedKeys(o))
            members << InlineText(key) + ": " + InlineText(o.value(key));
        return "{ " + members.join(", ") + " }";
    }
    if (value.isArray()) {
        QByteArrayList items;
        for (const QJsonValue& item : value.toArray())
            items << InlineText(item);
        return "[" + items.join(", ") + "]";
    }
    // A lone value in an array, because a document holds no bare values.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Takes the brackets off again: the text x is written as ["x"], five bytes, of which the
    // middle three are kept. Quoting and escaping thus stay with QJsonDocument.
    return text.mid(1, text.size() - 2);
}

// One step a line; a repeat's block follows on its own lines, one level in.
void AppendSteps(QByteArray& text, const std::vector<ProtocolStep>& steps, int depth) {
    if (steps.empty()) {
        text += "[]";
        return;
    }
    // Steps stand one level deeper than their list's closing bracket. Serialize starts at depth 1,
    // which gives 8 blanks before a step and 4 before the bracket.
    const QByteArray indent((depth + 1) * 4, ' ');
    text += "[\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const QJsonObject o = StepJson(steps[i]);
        QByteArrayList members;
        for (const QString& key : OrderedKeys(o)) {
            // A repeat's inner steps are held back here and written below on lines of their own.
            // Written as an ordinary member, the whole block would end up on one line.
            if (key != QLatin1String("steps"))
                members << InlineText(key) + ": " + InlineText(o.value(key));
        }
        text += indent + "{ " + members.join(", ");
        // Every repeat gets its list, an empty one as [], because the reader insists on "steps".
        if (steps[i].type == ProtocolStep::Type::Repeat) {
            text += ", \"steps\": ";
            AppendSteps(text, steps[i].steps, depth + 1);
        }
        // JSON allows no comma after the last item, so that one gets only the closing brace.
        text += i + 1 < steps.size() ? " },\n" : " }\n";
    }
    // Ends without a line break, so that the caller can close the repeat's brace on the same line
    // or finish the file.
    text += QByteArray(depth * 4, ' ') + "]";
}

// Line and column of a byte offset, for syntax errors.
QString Position(const QByteArray& json, int offset) {
    int line = 1;
    int column = 1;
    for (int i = 0; i < offset && i < json.size(); ++i) {
        if (json[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

QString NotAFile(const QString& path) {
    return QStringLiteral(
               "%1 is not a plain file (a folder, a device or a pipe); open a protocol "
               "file saved by the Protocol page.")
        .arg(path);
}

QString TooLarge(const QString& path) {
    return QStringLiteral("%1 is larger than 4 MB; that is no protocol file.").arg(path);
}

// Reads at most the limit and one byte more, from a regular file only: a device
// has no size to check beforehand and never ends, and a pipe would hold the
// open until someone writes to it.
bool ReadProtocolBytes(const QString& path, QByteArray* bytes, QString* error) {
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    // Looked at before the open too: opening a serial device can reset the board behind it.
    struct stat info {};
    // A failing stat is not reported here. The open that follows fails as well in the usual case
    // of a missing file, and its errno makes the better message.
    if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        *error = NotAFile(path);
        return false;
    }
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, O_NOCTTY keeps a terminal
    // from becoming the program's controlling one, and O_CLOEXEC keeps the descriptor from
    // programs started later.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("Cannot open %1: %2. Check the name and the permissions.")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // And after it, in case it was swapped in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        *error = NotAFile(path);
        return false;
    }
    // One byte more than the reported size: a file of 100 bytes gets 101, so the read that finds
    // the end still has room and the buffer need not grow. It also means that an empty file starts
    // with one byte, from which doubling can work.
    bytes->resize(static_cast<qsizetype>(std::min<qint64>(info.st_size, kMaxFileSize) + 1));
    qint64 size = 0;
    for (;;) {
        // The buffer is full only if the file holds more than its reported size. It then doubles,
        // up to one byte past the limit, and filling that last byte proves the file too large
        // without reading the rest.
        if (size == bytes->size()) {
            if (size > kMaxFileSize)
                break;
            bytes->resize(static_cast<qsizetype>(std::min<qint64>(2 * size, kMaxFileSize + 1)));
        }
        const ssize_t got =
            ::read(fd, bytes->data() + size, static_cast<size_t>(bytes->size() - size));
        // A signal broke off the read before any data came; this is no error, and the same read is
        // tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved before the close, which may change errno and with it the reason shown to the
            // user.
            const int cause = errno;
            ::close(fd);
            *error = QStringLiteral("Cannot read %1: %2. Check the disk and the permissions.")
                         .arg(path, QString::fromLocal8Bit(std::strerror(cause)));
            return false;
        }
        // Zero bytes from a regular file mean its end.
        if (got == 0)
            break;
        size += got;
    }
    ::close(fd);
    // Cuts off the unused part of the buffer, which would otherwise reach the JSON parser as stray
    // bytes.
    bytes->resize(static_cast<qsizetype>(size));
#else
    // A path that does not exist passes this test, so that the open below reports it with the
    // system's own reason.
    if (!QFileInfo(path).isFile() && QFileInfo::exists(path)) {
        *error = NotAFile(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open %1: %2. Check the name and the permissions.")
                     .arg(path, file.errorString());
        return false;
    }
    *bytes = file.read(kMaxFileSize + 1);
#endif
    // The readers above stop one byte past the limit, so a file of exactly 4194304 bytes passes
    // and a longer one shows here. The part already read is dropped so that the caller cannot take
    // it for the file.
    if (bytes->size() > kMaxFileSize) {
        bytes->clear();
        *error = TooLarge(path);
        return false;
    }
    return true;
}

}  // namespace

LoadResult Parse(const QByteArray& json) {
    LoadResult result;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // Syntax errors are reported by line and column, since no step is known yet. Errors in the
    // content come from the Reader and name the step.
    if (parseError.error != QJsonParseError::NoError) {
        result.error = QStringLiteral("The file is not valid JSON at %1: %2. Fix the text there.")
                           .arg(Position(json, parseError.offset), parseError.errorString());
        return result;
    }
    if (!document.isObject()) {
        result.error = QStringLiteral("This is not a protocol file: it must hold one JSON object.");
        return result;
    }
    Reader reader;
    // Filled apart from the result, so a file that fails halfway leaves result.protocol empty.
    // Load tells success from failure by that.
    Protocol protocol;
    if (!reader.ReadDocument(document.object(), protocol)) {
        result.error = reader.Error();
        return result;
    }
    result.protocol = std::move(protocol);
    return result;
}

QString StepFieldsText(const ProtocolStep& step) {
    const QJsonObject o = StepJson(step);
    QStringList members;
    for (const QString& key : OrderedKeys(o)) {
        // The type is chosen apart from the text and the inner steps are edited on their own, so
        // neither belongs on this line. ParseStepFields puts both back.
        if (key == QLatin1String("step") || key == QLatin1String("steps"))
            continue;
        members
            << QStringLiteral("\"%1\": %2").arg(key, QString::fromUtf8(InlineText(o.value(key))));
    }
    return members.join(QStringLiteral(", "));
}

bool ParseStepFields(ProtocolStep::Type type, const QString& text, ProtocolStep& step,
                     QString* error) {
    // Wraps the typed text into a full step, so that it goes through the same checks as a file.
    // For a set step, the text "valve": 1, "open": true becomes {"step": "set", "valve": 1,
    // "open": true}.
    QByteArray json = "{\"step\": \"" + StepTypeName(type).toUtf8() + "\"";
    // The reader refuses a repeat without "steps". An empty list satisfies it, and the real steps
    // are put back further down.
    if (type == ProtocolStep::Type::Repeat)
        json += ", \"steps\": []";
    // The comma is added only when fields follow, because JSON does not allow one before the
    // closing brace.
    if (!text.trimmed().isEmpty())
        json += ", " + text.toUtf8();
    json += '}';
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        // The caller may pass no place for the message and look at the return value alone.
        if (error) {
            *error = QStringLiteral(
                         "The values are not valid JSON (%1); write them as "
                         "\"name\": value, separated by commas.")
                         .arg(parseError.errorString());
        }
        return false;
    }
    Reader reader;
    // Read into a step of its own: after an error the caller's step is unchanged, and after
    // success no field of its former type is left behind.
    ProtocolStep parsed;
    if (!reader.ReadSingleStep(document.object(), parsed)) {
        if (error)
            *error = reader.Error();
        return false;
    }
    // Takes over the inner steps before the old step is overwritten, or editing a repeat's count
    // would lose its whole block.
    parsed.steps = std::move(step.steps);
    step = std::move(parsed);
    return true;
}

LoadResult Load(const QString& path) {
    LoadResult result;
    QByteArray bytes;
    if (!ReadProtocolBytes(path, &bytes, &result.error))
        return result;
    // Replaces the whole result, which is fine because its error was still empty after a
    // successful read.
    result = Parse(bytes);
    // Parse knows nothing of the file, so the path is added here. Errors from reading already name
    // it.
    if (!result.protocol)
        result.error = QStringLiteral("%1: %2").arg(path, result.error);
    return result;
}

QByteArray Serialize(const Protocol& protocol) {
    // Written by hand rather than by QJsonDocument, which sorts the keys: a
    // person reads "step" first, and one step a line as the examples have it.
    QByteArray text = "{\n    \"format\": " + InlineText(QLatin1String(kFormatName)) +
                      ",\n    \"version\": " + InlineText(kFormatVersion) + ",\n";
    // Empty texts are left out, and the reader then keeps the empty default, so the protocol loads
    // the same.
    if (!protocol.name.isEmpty())
        text += "    \"name\": " + InlineText(protocol.name) + ",\n";
    if (!protocol.description.isEmpty())
        text += "    \"description\": " + InlineText(protocol.description) + ",\n";
    text += "    \"steps\": ";
    // Depth 1, because the list belongs to a member of the outermost object, which is itself
    // indented by one level.
    AppendSteps(text, protocol.steps, 1);
    text += "\n}\n";
    return text;
}

bool Save(const Protocol& protocol, const QString& path, QString* error) {
    // QSaveFile writes to a temporary file and puts it in place of the old one on commit, so a
    // save that fails leaves the former protocol as it was.
    QSaveFile file(path);
    // The order matters: each part runs only if the one before succeeded, so a file that was not
    // written in full is never committed.
    if (!file.open(QIODevice::WriteOnly) || file.write(Serialize(protocol)) < 0 || !file.commit()) {
        if (error) {
            *error = QStringLiteral("Cannot save %1: %2. Choose another folder or name.")
                         .arg(path, file.errorString());
        }
        return false;
    }
    return true;
}

}  // namespace ProtocolFile
