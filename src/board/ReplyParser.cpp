#include "board/ReplyParser.h"

#include "board/Quantities.h"

#include <array>
#include <bit>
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

// The tokens of a reply line: the quantities' reply prefixes first, in
// SensorKind order from 1; then the identification, the driver report and the
// status words, these last in the order in which a later one overrides an
// earlier one.
constexpr int kValueTokenCount = kSensorKindCount - 1;

enum Token {
    kIdent = kValueTokenCount,
    kDriver,
    kSalvaMissing,
    kFlowsensorMissing,
    kTovanMissing,
    kAltisMissing,
    kFail,
    kOk,
    kTokenCount
};

constexpr int ValueToken(int kind) {
    return kind - 1;
}

constexpr std::array<std::string_view, kTokenCount> kTokenText = [] {
    std::array<std::string_view, kTokenCount> text{};
    for (int k = 1; k < kSensorKindCount; ++k) {
        text[ValueToken(k)] = kQuantities[k].replyPrefix;
    }
    text[kIdent] = "Pulsaverde v";
    text[kDriver] = "Driver:";
    text[kSalvaMissing] = "ERROR: kv-Salva missing";
    text[kFlowsensorMissing] = "ERROR: Flowsensor missing";
    text[kTovanMissing] = "ERROR: kv-Tovan missing";
    text[kAltisMissing] = "ERROR: kv-Altis missing";
    text[kFail] = "FAIL";
    text[kOk] = "OK";
    return text;
}();

using TokenSet = std::uint32_t;
static_assert(kTokenCount <= 32, "a TokenSet holds every token");
static_assert(
    [] {
        for (std::string_view token : kTokenText) {
            if (token.size() < 2) {
                return false;
            }
        }
        return true;
    }(),
    "FindTokens checks a token's second character first");

// For each character, the tokens that begin with it, so that each position of
// a line is checked only against those.
constexpr std::array<TokenSet, 256> kTokensByFirst = [] {
    std::array<TokenSet, 256> sets{};
    for (int t = 0; t < kTokenCount; ++t) {
        sets[static_cast<unsigned char>(kTokenText[t].front())] |= TokenSet{1} << t;
    }
    return sets;
}();

// Finds the first occurrence of every token in one pass over the line. A
// token found is not looked for again, and the second character is checked
// before the whole token is compared.
void FindTokens(std::string_view line, std::size_t (&pos)[kTokenCount]) {
    for (std::size_t& p : pos) {
        p = kNotFound;
    }
    TokenSet found = 0;
    const std::size_t n = line.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        TokenSet set = kTokensByFirst[static_cast<unsigned char>(line[i])] & ~found;
        while (set != 0) {
            const int token = std::countr_zero(set);
            set &= set - 1;
            const std::string_view text = kTokenText[token];
            if (line[i + 1] == text[1] && (text.size() == 2 || StartsWith(line, i, text))) {
                pos[token] = i;
                found |= TokenSet{1} << token;
            }
        }
    }
}

std::string_view After(std::string_view line, std::size_t pos, int token) {
    return line.substr(pos + kTokenText[token].size());
}

}  // namespace

void ParseLine(std::string_view line, DeviceState& state) {
    std::size_t pos[kTokenCount];
    FindTokens(line, pos);

    for (int k = 1; k < kSensorKindCount; ++k) {
        const int token = ValueToken(k);
        if (pos[token] != kNotFound) {
            state.*kQuantities[k].field = ReadDouble(After(line, pos[token], token));
            ++state.valueCount[k];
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
