#include "ReplyParser.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// The C locale's blanks, as strtod and strtol skip them.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWith(std::string_view text, std::size_t pos, std::string_view token) {
    return text.size() - pos >= token.size() &&
           std::memcmp(text.data() + pos, token.data(), token.size()) == 0;
}

// Reads a decimal number the way strtod does in the C locale, but without
// touching the process locale (the application switches it to the user's):
// leading blanks, an optional sign, then the longest number that fits; no
// number gives 0.
double ReadDouble(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // from_chars takes a '-' of its own; a second sign is no number.
    if (i >= text.size() || text[i] == '-') {
        return 0;
    }
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
        // strtod gives HUGE_VAL on overflow and 0 on underflow; a negative
        // exponent is what makes a number too small.
        const std::string_view number(first, static_cast<std::size_t>(ptr - first));
        const std::size_t e = number.find_first_of("eE");
        const bool tiny = e != kNotFound && e + 1 < number.size() && number[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return 0;
    }
    return negative ? -value : value;
}

// atoi on a piece of at most eight characters: blanks, sign, digits. Eight
// digits always fit into 32 bits.
std::int32_t ReadInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int32_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    return negative ? -value : value;
}

// The tokens of a reply line. Value tokens first; the status words last, in
// the order in which a later one overrides an earlier one.
enum Token {
    kPressure,
    kFlow,
    kGasFlow,
    kThermal,
    kAnalog1,
    kAnalog2,
    kAnalog3,
    kIdent,
    kDriver,
    kSalvaMissing,
    kFlowsensorMissing,
    kTovanMissing,
    kAltisMissing,
    kFail,
    kOk,
    kTokenCount
};

constexpr std::string_view kTokenText[kTokenCount] = {
    "p=",
    "V=",
    "G=",
    "TC=",
    "A1=",
    "A2=",
    "A3=",
    "Pulsaverde v",
    "Driver:",
    "ERROR: kv-Salva missing",
    "ERROR: Flowsensor missing",
    "ERROR: kv-Tovan missing",
    "ERROR: kv-Altis missing",
    "FAIL",
    "OK",
};

constexpr std::string_view kErrorPrefix = "ERROR: ";

// Finds the first occurrence of every token in one pass over the line: each
// position is checked only against the tokens that begin with its character.
void FindTokens(std::string_view line, std::size_t (&pos)[kTokenCount]) {
    for (std::size_t& p : pos) {
        p = kNotFound;
    }
    const auto mark = [&](Token token, std::size_t i) {
        if (pos[token] == kNotFound && StartsWith(line, i, kTokenText[token])) {
            pos[token] = i;
        }
    };
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < n; ++i) {
        switch (line[i]) {
            case 'p':
                mark(kPressure, i);
                break;
            case 'V':
                mark(kFlow, i);
                break;
            case 'G':
                mark(kGasFlow, i);
                break;
            case 'T':
                mark(kThermal, i);
                break;
            case 'A':
                if (i + 2 < n && line[i + 2] == '=') {
                    const char digit = line[i + 1];
                    if (digit == '1') {
                        mark(kAnalog1, i);
                    } else if (digit == '2') {
                        mark(kAnalog2, i);
                    } else if (digit == '3') {
                        mark(kAnalog3, i);
                    }
                }
                break;
            case 'P':
                mark(kIdent, i);
                break;
            case 'D':
                mark(kDriver, i);
                break;
            case 'E':
                if (StartsWith(line, i, kErrorPrefix)) {
                    mark(kSalvaMissing, i);
                    mark(kFlowsensorMissing, i);
                    mark(kTovanMissing, i);
                    mark(kAltisMissing, i);
                }
                break;
            case 'F':
                mark(kFail, i);
                break;
            case 'O':
                mark(kOk, i);
                break;
            default:
                break;
        }
    }
}

std::string_view After(std::string_view line, std::size_t pos, Token token) {
    return line.substr(pos + kTokenText[token].size());
}

}  // namespace

void ParseLine(std::string_view line, DeviceState& state) {
    std::size_t pos[kTokenCount];
    FindTokens(line, pos);

    double* const fields[] = {
        &state.pressure, &state.flow,    &state.gasFlow, &state.thermalConductivity,
        &state.analog1,  &state.analog2, &state.analog3};
    constexpr SensorKind kinds[] = {
        SensorKind::Pressure, SensorKind::LiquidFlow, SensorKind::GasFlow, SensorKind::ThermConduct,
        SensorKind::Analog1,  SensorKind::Analog2,    SensorKind::Analog3};
    for (int token = kPressure; token <= kAnalog3; ++token) {
        if (pos[token] != kNotFound) {
            *fields[token] = ReadDouble(After(line, pos[token], static_cast<Token>(token)));
            ++state.valueCount[static_cast<int>(kinds[token])];
        }
    }

    if (pos[kIdent] != kNotFound) {
        // Two characters after the token are skipped; the next eight are the date.
        const std::size_t start = pos[kIdent] + 14;
        const std::string_view date =
            start < line.size() ? line.substr(start, 8) : std::string_view();
        state.firmwareDate = ReadInt(date);
    }

    if (pos[kDriver] != kNotFound) {
        state.driverReportPending = false;
        const std::string_view report = After(line, pos[kDriver], kDriver);
        // Flags are only ever added: a later report never takes a driver away.
        if (report.find('4') != kNotFound) {
            state.driverInstalled[kDriverAltis4] = true;
        }
        if (report.find('A') != kNotFound) {
            state.driverInstalled[kDriverAltis] = true;
        }
        if (report.find('S') != kNotFound) {
            state.driverInstalled[kDriverSalva] = true;
        }
        if (report.find('T') != kNotFound) {
            state.driverInstalled[kDriverTovan] = true;
        }
    }

    // Of several status words the later one in this order wins ("OK" over all).
    constexpr ReplyStatus kStatus[] = {ReplyStatus::SalvaMissing, ReplyStatus::FlowsensorMissing,
                                       ReplyStatus::TovanMissing, ReplyStatus::AltisMissing,
                                       ReplyStatus::Fail,         ReplyStatus::Ok};
    for (int token = kOk; token >= kSalvaMissing; --token) {
        if (pos[token] != kNotFound) {
            state.replyStatus = kStatus[token - kSalvaMissing];
            break;
        }
    }
}

namespace {

// Parses every complete line of text and returns how many bytes were used.
std::size_t ParseLines(std::string_view text, DeviceState& state) {
    std::size_t start = 0;
    std::size_t from = 0;
    while (from < text.size()) {
        const void* cr = std::memchr(text.data() + from, '\r', text.size() - from);
        if (cr == nullptr) {
            break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(cr) - text.data());
        if (at + 1 >= text.size()) {
            break;  // the line feed may still come
        }
        if (text[at + 1] != '\n') {
            from = at + 1;  // a lone carriage return is part of the line
            continue;
        }
        ParseLine(text.substr(start, at - start), state);
        start = at + 2;
        from = start;
    }
    return start;
}

}  // namespace

void ParseReceived(std::string_view received, DeviceState& state) {
    std::string& buffer = state.rxBuffer;
    if (buffer.empty()) {
        // Usual case: parse straight from the received text, keep only the tail.
        const std::size_t used = ParseLines(received, state);
        buffer.assign(received.substr(used));
    } else {
        buffer.append(received);
        const std::size_t used = ParseLines(buffer, state);
        buffer.erase(0, used);
    }
    // A board that sends without line ends must not grow the buffer without
    // end: keep only the newest kMaxRxBuffer bytes of the incomplete line. Its
    // beginning is lost; whatever ends with the next CR LF is parsed as a line.
    if (buffer.size() > kMaxRxBuffer) {
        buffer.erase(0, buffer.size() - kMaxRxBuffer);
    }
}
