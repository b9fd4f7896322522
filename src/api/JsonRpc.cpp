/*
 * Turns the text of one message into a call checked against a table of methods, or into the error
 * to answer with, and writes results, errors and notifications back as compact JSON. DecodeRequest
 * is the way in: it checks size, syntax and the request's frame, finds the method's row and hands
 * the parameters to CheckParams, which applies the row's rules through CheckParam. The first
 * failed check ends the decoding. What a method accepts is data in MethodTable, not code in the
 * decoder. The only state is constant tables and name lists, each built on first use and unchanged
 * after, so calls need no order.
 */
#include "api/JsonRpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <algorithm>
#include <cmath>

#include "board/Quantities.h"
#include "flow/CalibrationPlan.h"

namespace {

// Counted as QString::size() counts, in UTF-16 units: a character outside the basic plane, such as
// an emoji, takes two.
constexpr int kMaxStringLength = 256;

ApiError Error(int code, const QString& message, const QJsonValue& data = QJsonValue::Undefined) {
    return ApiError{code, message, data};
}

// The data member carries {"field": name}, so a client can tell which parameter was refused
// without reading the message text.
ApiError ParamError(const QString& field, const QString& message) {
    return Error(ApiCode::InvalidParams, message, QJsonObject{{"field", field}});
}

// The defaults fit errors found before the id is known: answered, with a null id. Once the id has
// been read the caller passes it, and once the method name has been read it also passes whether
// there was an id, so that a faulty notification stays unanswered.
DecodeResult Fail(const ApiError& error, const QJsonValue& id = QJsonValue::Null,
                  bool answer = true) {
    DecodeResult result;
    result.error = error;
    result.id = id;
    result.answer = answer;
    return result;
}

// Objects, arrays and booleans are refused, because the id is sent back as it came.
bool IsValidId(const QJsonValue& id) {
    return id.isString() || id.isNull() || (id.isDouble() && std::isfinite(id.toDouble()));
}

// Twelve digits keep the table's large limits readable: with the default of six, 1000000 would
// appear in the message as 1e+06.
QString NumberText(double v) {
    return QString::number(v, 'g', 12);
}

// The name must not lead out of the folder it is later put in. Refusing a leading dot covers "."
// and ".." as well as hidden files; "run..1.csv" passes, since without a separator two dots inside
// a name climb nowhere.
bool IsPlainFileName(const QString& name) {
    if (name.isEmpty() || name.size() > 255 || name.startsWith(u'.'))
        return false;
    // Both slashes and the colon are refused on every platform, so "a\b.csv" and "C:x.csv" fail on
    // Linux too and a name means the same everywhere.
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == u'/' || c == u'\\' || c == u':')
            return false;
    }
    return true;
}

// Checks one value that is present against its rule; nullopt means it passed. Whether a parameter
// may be left out is decided in CheckParams, not here. Which of minimum, maximum and choices count
// depends on the type, and the others are ignored.
std::optional<ApiError> CheckParam(const ParamRule& p, const QJsonValue& v) {
    const QString& n = p.name;
    switch (p.type) {
        case ParamType::Bool:
            if (!v.isBool())
                return ParamError(n, QStringLiteral("'%1' must be true or false").arg(n));
            return std::nullopt;
        case ParamType::Int:
        case ParamType::Number: {
            const bool integral = p.type == ParamType::Int;
            const double d = v.toDouble();
            // JSON has a single number type, so an integer is recognised by its value: 3 and 3.0
            // both pass for an Int, 3.5 does not.
            if (!v.isDouble() || !std::isfinite(d) || (integral && std::floor(d) != d))
                return ParamError(n, QStringLiteral("'%1' must be %2")
                                         .arg(n, integral ? QStringLiteral("an integer")
                                                          : QStringLiteral("a number")));
            // Both ends are allowed: for a channel from 1 to 6, 1 and 6 pass, 0 and 7 are refused.
            if (d < p.minimum || d > p.maximum)
                return ParamError(n, QStringLiteral("'%1' must be between %2 and %3")
                                         .arg(n, NumberText(p.minimum), NumberText(p.maximum)));
            return std::nullopt;
        }
        case ParamType::String:
            // Only the upper length is checked, so an empty string passes even where the parameter
            // is required. The method's handler has to deal with it, as addBoard does with an
            // empty name.
            if (!v.isString() || v.toString().size() > p.maximum)
                return ParamError(n,
                                  QStringLiteral("'%1' must be a string of at most %2 characters")
                                      .arg(n, NumberText(p.maximum)));
            return std::nullopt;
        case ParamType::FileName:
            if (!v.isString() || !IsPlainFileName(v.toString()))
                return ParamError(n, QStringLiteral("'%1' must be a plain file name without a "
                                                    "folder, like \"run1.csv\"")
                                         .arg(n));
            return std::nullopt;
        case ParamType::Choice:
            // The comparison is exact, including case: "Water" is not "water".
            if (!v.isString() || !p.choices.contains(v.toString()))
                return ParamError(
                    n, QStringLiteral("'%1' must be one of: %2").arg(n, p.choices.join(u", ")));
            return std::nullopt;
        case ParamType::ChoiceList: {
            // Built up front because a wrong type, an empty list, an unknown name and a repeated
            // name all get this same answer.
            const QString message = QStringLiteral(
                                        "'%1' must be a non-empty list of distinct "
                                        "names from: %2")
                                        .arg(n, p.choices.join(u", "));
            if (!v.isArray() || v.toArray().isEmpty())
                return ParamError(n, message);
            QSet<QString> seen;
            // One bad item refuses the whole list: ["values", "values"] fails at its second item,
            // and nothing of it is taken.
            for (const QJsonValue& item : v.toArray()) {
                if (!item.isString() || !p.choices.contains(item.toString()) ||
                    seen.contains(item.toString()))
                    return ParamError(n, message);
                seen.insert(item.toString());
            }
            return std::nullopt;
        }
        case ParamType::Object:
            if (!v.isObject())
                return ParamError(n, QStringLiteral("'%1' must be an object").arg(n));
            return std::nullopt;
    }
    // Reached only when the type is none of the enumerators above. Such a rule refuses the value
    // rather than letting it through unchecked.
    return ParamError(n, QStringLiteral("'%1' has an unknown type").arg(n));
}

// The braces fill ParamRule by position, here and in the table's rows, so a changed field order in
// ParamRule must be followed in all of them. Both limits are inclusive, and every int is exact as
// a double.
ParamRule Int(const char* name, int minimum, int maximum, bool required = true) {
    return ParamRule{QString::fromLatin1(name), ParamType::Int,  required,
                     double(minimum),           double(maximum), {}};
}
ParamRule Bool(const char* name) {
    return ParamRule{QString::fromLatin1(name), ParamType::Bool, true, 0, 0, {}};
}
ParamRule Choice(const char* name, const QStringList& choices) {
    return ParamRule{QString::fromLatin1(name), ParamType::Choice, true, 0, 0, choices};
}

// Every method that acts on or reads one board takes the board's name (or
// identity); left out, the one board there is.
QList<MethodSignature> OnBoards(QList<MethodSignature> table) {
    // Runs while MethodTable's static table is still being built, so ActsOnBoard must decide from
    // the name alone: calling MethodTable() or FindMethod() from there would re-enter that
    // initialisation.
    for (MethodSignature& m : table) {
        if (ActsOnBoard(m.name))
            m.params.append(ParamRule{"board", ParamType::String, false, 0, kMaxStringLength, {}});
    }
    return table;
}

}  // namespace

// The position is the code, "water" 0 and "ipa" 1, so a name put in front or between would shift
// the codes after it.
const QStringList& FluidNames() {
    static const QStringList names{"water", "ipa"};
    return names;
}

// Here too the position is the value, from "none" at 0 to "volume" at 4; the order must follow
// FlowControlType.
const QStringList& RegulationNames() {
    static const QStringList names{"none", "lowDirect", "highDirect", "indirect", "volume"};
    return names;
}

const QStringList& StreamKindNames() {
    // The same keys as the data files use, SensorKind 1.. in order.
    static const QStringList names = [] {
        QStringList keys;
        // Starts at 1, so kind 0 has no name here and the list is shifted by one: the name at
        // index i belongs to SensorKind i + 1.
        for (int k = 1; k < kSensorKindCount; ++k)
            keys << QuantityKey(static_cast<SensorKind>(k));
        return keys;
    }();
    return names;
}

// The choices for both subscribe and unsubscribe, so a topic added here is accepted by both at
// once.
const QStringList& TopicNames() {
    static const QStringList names{"values", "events", "alarms", "protocol"};
    return names;
}

// A row is the method's name, its parameter rules and, for authenticate and runProtocol, the
// members of which exactly one must be given. Those members are marked as not required, since
// otherwise CheckParams would ask for both of them and no call could pass. The "board" parameter
// is not written in the rows: OnBoards appends it.
const QList<MethodSignature>& MethodTable() {
    // Ranges here are the interface's; the gate checks values against the
    // installed drivers (a "limit" error).
    static const QList<MethodSignature> table = OnBoards({
        {"authenticate",
         {ParamRule{"token", ParamType::String, false, 0, kMaxStringLength, {}},
          ParamRule{"proof", ParamType::String, false, 0, kMaxStringLength, {}}},
         {"token", "proof"}},
        {"challenge", {ParamRule{"nonce", ParamType::String, true, 0, kMaxStringLength, {}}}, {}},
        {"listBoards", {}, {}},
        {"addBoard",
         {ParamRule{"name", ParamType::String, false, 0, kMaxStringLength, {}},
          ParamRule{"port", ParamType::String, true, 0, kMaxStringLength, {}}},
         {}},
        {"renameBoard", {ParamRule{"name", ParamType::String, true, 0, kMaxStringLength, {}}}, {}},
        {"removeBoard", {}, {}},
        {"getState", {}, {}},
        {"connect", {ParamRule{"port", ParamType::String, true, 0, kMaxStringLength, {}}}, {}},
        {"disconnect", {}, {}},
        {"listPorts", {}, {}},
        {"setChannel", {Int("channel", 1, 6), Bool("on")}, {}},
        {"setAmplitude", {Int("channel", 1, 6), Int("value", 0, 100000)}, {}},
        {"setFrequency", {Int("group", 1, 3), Int("value", 0, 100000)}, {}},
        {"setFlow",
         {Int("channel", 1, 6), ParamRule{"flow", ParamType::Number, true, 0, 1000000, {}},
          ParamRule{"closedLoop", ParamType::Bool, false, 0, 0, {}}},
         {}},
        {"setShape", {Int("group", 1, 2), Int("shape", 0, 3)}, {}},
        {"setValve", {Int("valve", 1, 2), Bool("open")}, {}},
        {"setFluid", {Choice("fluid", FluidNames())}, {}},
        {"streamOn", {Choice("kind", StreamKindNames())}, {}},
        {"streamOff", {Choice("kind", StreamKindNames())}, {}},
        {"selectRegulation", {Choice("type", RegulationNames())}, {}},
        {"setRegulationTarget", {Int("value", 0, 1000000)}, {}},
        {"startRegulation", {}, {}},
        {"stopRegulation", {}, {}},
        {"allOff", {}, {}},
        {"acknowledgeAlarm", {ParamRule{"alarm", ParamType::String, false, 0, 64, {}}}, {}},
        {"runProtocol",
         {ParamRule{"file", ParamType::FileName, false, 0, 0, {}},
          ParamRule{"protocol", ParamType::Object, false, 0, 0, {}}},
         {"file", "protocol"}},
        {"holdProtocol", {}, {}},
        {"resumeProtocol", {}, {}},
        {"abortProtocol", {}, {}},
        {"startLogging",
         {ParamRule{"file", ParamType::FileName, true, 0, 0, {}},
          Int("seconds", 1, 7 * 24 * 3600, false)},
         {}},
        {"stopLogging", {}, {}},
        {"calibrate",
         {Int("channel", 1, 6), Int("frequency", 1, 100000, false),
          Int("points", CalibrationPlan::kMinPoints, CalibrationPlan::kMaxPoints, false),
          Int("minAmplitude", 1, 100000, false), Int("maxAmplitude", 1, 100000, false),
          Int("settleWindowMs", 100, 600000, false), Int("settleTimeoutMs", 100, 3600000, false),
          ParamRule{"settleTolerance", ParamType::Number, false, 0.001, 1, {}},
          ParamRule{"settleFloor", ParamType::Number, false, 0, 1e6, {}},
          ParamRule{"save", ParamType::Bool, false, 0, 0, {}}},
         {}},
        {"subscribe",
         {ParamRule{"topics", ParamType::ChoiceList, true, 0, 0, TopicNames()},
          ParamRule{"maxRate", ParamType::Number, false, 0.1, 1000, {}}},
         {}},
        {"unsubscribe",
         {ParamRule{"topics", ParamType::ChoiceList, false, 0, 0, TopicNames()}},
         {}},
    });
    return table;
}

bool ActsOnBoard(const QString& method) {
    // The connection's own, and the program's: no one board.
    static const QStringList kNot{"authenticate", "challenge", "listBoards", "addBoard",
                                  "listPorts",    "subscribe", "unsubscribe"};
    // Anything not listed counts as acting on a board, so a new method gets the "board" parameter
    // unless its name is added to the list. Unknown names give true as well.
    return !kNot.contains(method);
}

// The match is exact and case-sensitive. The pointer leads into the static table and stays valid
// after the call; the caller does not own it. Null means there is no such method.
const MethodSignature* FindMethod(const QString& name) {
    for (const MethodSignature& m : MethodTable()) {
        if (m.name == name)
            return &m;
    }
    return nullptr;
}

// Three passes in a fixed order: unknown names, then each rule in the row's order, then the
// exactly-one-of group. Only the first error is reported.
std::optional<ApiError> CheckParams(const MethodSignature& signature, const QJsonObject& params) {
    // Unknown names come first so that a misspelling is named as such: setValve with "valve" and
    // "opne" is told about "opne", not that "open" is missing.
    for (auto it = params.begin(); it != params.end(); ++it) {
        const bool known = std::any_of(signature.params.begin(), signature.params.end(),
                                       [&](const ParamRule& p) { return p.name == it.key(); });
        if (!known)
            return ParamError(
                it.key(),
                QStringLiteral("'%1' takes no parameter '%2'").arg(signature.name, it.key()));
    }
    for (const ParamRule& p : signature.params) {
        const auto it = params.constFind(p.name);
        // An optional parameter left out is skipped here and no default is filled in, so the
        // handler has to test for its presence.
        if (it == params.constEnd()) {
            if (p.required)
                return ParamError(
                    p.name,
                    QStringLiteral("'%1' needs the parameter '%2'").arg(signature.name, p.name));
            continue;
        }
        if (auto error = CheckParam(p, *it))
            return error;
    }
    // Counts presence, not value: authenticate with neither token nor proof gives 0, with both
    // gives 2, and both are refused. The error's field then reads "token|proof".
    if (!signature.exactlyOneOf.isEmpty()) {
        int given = 0;
        for (const QString& name : signature.exactlyOneOf)
            given += params.contains(name) ? 1 : 0;
        if (given != 1)
            return ParamError(signature.exactlyOneOf.join(u'|'),
                              QStringLiteral("'%1' needs exactly one of: %2")
                                  .arg(signature.name, signature.exactlyOneOf.join(u", ")));
    }
    return std::nullopt;
}

double RequestCost(const QString& method, qsizetype bytes) {
    // listPorts walks the system's devices when its list is old; connect and
    // addBoard may too; runProtocol parses and checks a whole protocol.
    const bool costly = method == u"listPorts" || method == u"connect" || method == u"addBoard" ||
                        method == u"runProtocol";
    // The division is in whole numbers, so the text adds nothing below 256 bytes: a setValve of
    // 100 bytes costs 1, a runProtocol of 600 bytes costs 10 + 2 = 12. A negative size counts as
    // 0.
    return (costly ? kCostlyRequest : 1.0) + double(std::max<qsizetype>(0, bytes) / kBytesPerCost);
}

// The order of the checks decides how an error is answered. Up to the method name being known to
// be a string and the frame being sound, errors are answered even without an id, because the text
// is not yet a valid notification. After that, a request without an id gets no answer.
DecodeResult DecodeRequest(QByteArrayView text) {
    // Tested before parsing, so an oversized text costs neither a copy nor a parse. Exactly 65536
    // bytes still pass.
    if (text.size() > kMaxRequestBytes)
        return Fail(Error(ApiCode::InvalidRequest,
                          QStringLiteral("Request too large: send at most %1 bytes per message")
                              .arg(kMaxRequestBytes)));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Fail(Error(ApiCode::ParseError,
                          QStringLiteral("Parse error at offset %1: %2; send one JSON object")
                              .arg(parseError.offset)
                              .arg(parseError.errorString())));
    // Taken apart from the other non-objects only to give a client that sends batches a message
    // that says what to do.
    if (doc.isArray())
        return Fail(Error(ApiCode::InvalidRequest,
                          QStringLiteral("Batches are not supported: send one request per "
                                         "message")));
    if (!doc.isObject())
        return Fail(
            Error(ApiCode::InvalidRequest, QStringLiteral("A request must be a JSON object")));
    const QJsonObject o = doc.object();

    // A missing id and "id": null both end up as a null id; hasId keeps them apart. Only the
    // missing one makes the request a notification.
    const bool hasId = o.contains(u"id");
    const QJsonValue id = hasId ? o.value(u"id") : QJsonValue(QJsonValue::Null);
    // An id of the wrong type cannot be sent back, so this error goes out with a null id. From
    // here on the id is valid and the errors carry it.
    if (hasId && !IsValidId(id))
        return Fail(Error(ApiCode::InvalidRequest,
                          QStringLiteral("'id' must be a string, a number or null")));
    // The string is required: the number 2.0 differs from it, and so does a missing member, which
    // reads as undefined.
    if (o.value(u"jsonrpc") != QJsonValue(QStringLiteral("2.0")))
        return Fail(Error(ApiCode::InvalidRequest, QStringLiteral("'jsonrpc' must be \"2.0\"")),
                    id);
    if (!o.value(u"method").isString())
        return Fail(Error(ApiCode::InvalidRequest, QStringLiteral("'method' must be a string")),
                    id);
    for (auto it = o.begin(); it != o.end(); ++it) {
        const QString& key = it.key();
        if (key != u"jsonrpc" && key != u"id" && key != u"method" && key != u"params")
            return Fail(Error(ApiCode::InvalidRequest,
                              QStringLiteral("Unknown member '%1': a request has only jsonrpc, "
                                             "id, method and params")
                                  .arg(key),
                              QJsonObject{{"field", key}}),
                        id);
    }
    const QJsonValue params = o.value(u"params");
    // Leaving params out is allowed, but "params": null is refused. Arrays are let through here to
    // get their own message once the method is known.
    if (!params.isUndefined() && !params.isObject() && !params.isArray())
        return Fail(Error(ApiCode::InvalidRequest, QStringLiteral("'params' must be an object")),
                    id);

    const QString method = o.value(u"method").toString();
    const MethodSignature* signature = FindMethod(method);
    // The name comes from the client, so only its first 64 characters go into the message.
    if (signature == nullptr)
        return Fail(Error(ApiCode::MethodNotFound,
                          QStringLiteral("Method '%1' not found: docs/api.md lists the methods")
                              .arg(method.left(64))),
                    id, hasId);
    // Parameters are matched by name, so a list by position is refused even when empty.
    if (params.isArray())
        return Fail(ParamError(QStringLiteral("params"),
                               QStringLiteral("'params' must be an object with named members")),
                    id, hasId);
    // Without params, toObject() gives an empty object, so a method with required parameters still
    // reports the first one missing.
    if (auto error = CheckParams(*signature, params.toObject()))
        return Fail(*error, id, hasId);

    // On success error stays at its defaults, so the caller must tell the outcomes apart by
    // whether request is set, not by the error code.
    DecodeResult result;
    result.request = ApiRequest{id, hasId, method, params.toObject()};
    result.id = id;
    result.answer = hasId;
    return result;
}

// Qt leaves a member out of the object when its value is undefined, so a call with nothing to
// return needs a null result for "result" to be present.
QByteArray ResultMessage(const QJsonValue& id, const QJsonValue& result) {
    return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}})
        .toJson(QJsonDocument::Compact);
}

QByteArray ErrorMessage(const QJsonValue& id, const ApiError& error) {
    QJsonObject e{{"code", error.code}, {"message", error.message}};
    // An error without details has no data member at all, not a null one.
    if (!error.data.isUndefined() && !error.data.isNull())
        e.insert(QStringLiteral("data"), error.data);
    return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"error", e}})
        .toJson(QJsonDocument::Compact);
}

// There is no id member, which is what marks the message as a notification: the receiver does not
// answer it.
QByteArray NotificationMessage(const QString& method, const QJsonObject& params) {
    return QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}})
        .toJson(QJsonDocument::Compact);
}
