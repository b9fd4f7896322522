#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

// The JSON-RPC 2.0 side of the automation interface: error codes, the request
// decoder and the method table. Pure functions of their input, so they can be
// tested with tables and fuzzed.

namespace ApiCode {
// JSON-RPC 2.0
constexpr int ParseError = -32700;
constexpr int InvalidRequest = -32600;
constexpr int MethodNotFound = -32601;
constexpr int InvalidParams = -32602;
constexpr int InternalError = -32603;
// This program's (the range JSON-RPC leaves to servers); docs/api.md lists them.
constexpr int NotAuthenticated = -32000;  // the connection is closed after this answer
constexpr int Limit = -32001;             // outside what the installed drivers allow
constexpr int Owner = -32002;             // another sender owns the output
constexpr int NoBoard = -32003;           // no board connected
constexpr int BadArgument = -32004;       // the value makes no sense for the board
constexpr int TooManyRequests = -32005;   // the request rate of this connection is exceeded
constexpr int Busy = -32006;              // the same kind of call is still running
constexpr int Failed = -32010;            // the program could not do it (message says why)
}  // namespace ApiCode

// Largest request text accepted, in bytes (the socket refuses larger messages too).
constexpr qsizetype kMaxRequestBytes = 64 * 1024;

struct ApiError {
    int code = 0;
    QString message;
    QJsonValue data = QJsonValue::Undefined;  // undefined or null: no data member
};

struct ApiRequest {
    QJsonValue id;       // string, integral number or null
    bool hasId = false;  // false: a notification, which gets no answer
    QString method;
    QJsonObject params;  // checked against the method table
};

struct DecodeResult {
    std::optional<ApiRequest> request;  // set when the text is a valid call
    ApiError error;                     // otherwise
    QJsonValue id;                      // the id to answer with (null when unknown)
    bool answer = true;                 // false for an erroneous notification
};

// Text of one WebSocket message -> a checked request or the error to answer.
DecodeResult DecodeRequest(QByteArrayView text);

// Parameter checks of every method.
enum class ParamType : quint8 {
    Bool,
    Int,         // integral number in [minimum, maximum]
    Number,      // finite number in [minimum, maximum]
    String,      // at most maximum characters
    FileName,    // a plain file name: no folder part, no "..", no control characters
    Choice,      // one of choices
    ChoiceList,  // a non-empty array of distinct choices
    Object,      // a JSON object
};

struct ParamRule {
    QString name;
    ParamType type = ParamType::Bool;
    bool required = true;
    double minimum = 0;
    double maximum = 0;
    QStringList choices;
};

struct MethodSignature {
    QString name;
    QList<ParamRule> params;
    // Members of which exactly one must be given (runProtocol's file | protocol).
    QStringList exactlyOneOf;
};

const QList<MethodSignature>& MethodTable();
const MethodSignature* FindMethod(const QString& name);
// Whether the method acts on or reads one board, and so takes "board".
bool ActsOnBoard(const QString& method);

// Checks params against a method's signature; the error names the field.
std::optional<ApiError> CheckParams(const MethodSignature& signature, const QJsonObject& params);

// What a request takes of its connection's request budget (ApiConnection's
// bucket of 500 a second): 1 for most methods, kCostlyRequest for those that
// cost the program much more (listPorts, connect, addBoard, runProtocol), and one more
// for every kBytesPerCost bytes of its text. method may be empty (not decoded).
constexpr double kCostlyRequest = 10;
constexpr qsizetype kBytesPerCost = 256;
double RequestCost(const QString& method, qsizetype bytes);

// Names used on the interface for the board's enumerations.
const QStringList& FluidNames();       // index = fluid code
const QStringList& RegulationNames();  // index = FlowControlType
const QStringList& StreamKindNames();  // SensorKind 1.. in order
const QStringList& TopicNames();

// Serialised messages, one WebSocket text message each.
QByteArray ResultMessage(const QJsonValue& id, const QJsonValue& result);
QByteArray ErrorMessage(const QJsonValue& id, const ApiError& error);
QByteArray NotificationMessage(const QString& method, const QJsonObject& params);
