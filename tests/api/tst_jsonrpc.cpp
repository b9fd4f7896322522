// The request decoder and the token compare: pure functions, tables of texts.
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "api/ApiConnection.h"
#include "api/ApiServer.h"
#include "api/ApiToken.h"
#include "api/JsonRpc.h"

// Qt Test pairs each slot named X_data with slot X: the first fills a table, and the second runs
// once per row and fetches the columns by name. A slot without such a partner runs once. A plain
// literal streamed into a row is stored as a QString, so a QByteArray column needs its value
// wrapped explicitly.
class TestJsonRpc : public QObject {
    Q_OBJECT

private slots:
    void validRequestsDecode_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("hasId");
        QTest::addColumn<QJsonValue>("id");

        QTest::newRow("no params") << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"getState"})")
                                   << "getState" << true << QJsonValue(1);
        QTest::newRow("empty params")
            << QByteArray(R"({"jsonrpc":"2.0","id":"a","method":"allOff","params":{}})") << "allOff"
            << true << QJsonValue("a");
        // A null id is still an id. This row and "notification" expect the same null id value and
        // differ only in hasId, so the decoder has to record whether the member was there and
        // can't infer it from the value.
        QTest::newRow("null id") << QByteArray(
                                        R"({"jsonrpc":"2.0","id":null,"method":"listPorts"})")
                                 << "listPorts" << true << QJsonValue(QJsonValue::Null);
        QTest::newRow("notification")
            << QByteArray(R"({"method":"stopRegulation","jsonrpc":"2.0"})") << "stopRegulation"
            << false << QJsonValue(QJsonValue::Null);
        QTest::newRow("typed params")
            << QByteArray(
                   R"({"jsonrpc":"2.0","id":7,"method":"setAmplitude","params":{"channel":6,"value":120}})")
            << "setAmplitude" << true << QJsonValue(7);
        // JSON has a single number type, so 3.0 counts as the whole number 3. The "fraction" row
        // of the error table is the other side of this rule: 1.5 is refused.
        QTest::newRow("integral as float")
            << QByteArray(
                   R"({"jsonrpc":"2.0","id":7,"method":"setShape","params":{"group":2,"shape":3.0}})")
            << "setShape" << true << QJsonValue(7);
        // The two raw strings join into one text, with the comma that separates the members at the
        // end of the first. The rate of 0.5 shows that values below one are accepted; the error
        // table refuses 0 and 1e4.
        QTest::newRow("optional given")
            << QByteArray(R"({"jsonrpc":"2.0","id":2,"method":"subscribe",)"
                          R"("params":{"topics":["values","alarms"],"maxRate":0.5}})")
            << "subscribe" << true << QJsonValue(2);
        // An empty step list passes the decoder, which asks here only for an object. The row
        // "protocol not object" gives an array instead and is refused.
        QTest::newRow("inline protocol")
            << QByteArray(R"({"jsonrpc":"2.0","id":3,"method":"runProtocol",)"
                          R"("params":{"protocol":{"steps":[]}}})")
            << "runProtocol" << true << QJsonValue(3);
        // Blanks and parentheses are allowed in a file name. The ")" inside the name doesn't end
        // the raw string, because a point follows it and not a quote.
        QTest::newRow("file name with blanks")
            << QByteArray(R"({"jsonrpc":"2.0","id":4,"method":"startLogging",)"
                          R"("params":{"file":"run 1 (b).csv","seconds":60}})")
            << "startLogging" << true << QJsonValue(4);
    }
    void validRequestsDecode() {
        QFETCH(QByteArray, text);
        QFETCH(QString, method);
        QFETCH(bool, hasId);
        QFETCH(QJsonValue, id);
        const DecodeResult r = DecodeRequest(text);
        // This check has to stand before the lines that use r.request: on failure it leaves the
        // slot, so an empty optional is not dereferenced. The decoder's own message then tells why
        // the row was refused.
        QVERIFY2(r.request.has_value(), qPrintable(r.error.message));
        QCOMPARE(r.request->method, method);
        QCOMPARE(r.request->hasId, hasId);
        // For a valid request the wish for an answer follows from the id alone: a notification is
        // carried out without a reply.
        QCOMPARE(r.answer, hasId);
        QCOMPARE(r.request->id, id);
    }

    // Each row names one expected code, the parameter or member blamed in data.field, and whether
    // a reply is due. Only the two notification rows expect none; text that can't be parsed is
    // answered, since nobody can tell whether it had an id.
    void badRequestsGiveTheirError_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("field");  // data.field, empty: none
        QTest::addColumn<bool>("answer");

        // Builds a request with id 1 and pastes params in as raw JSON, so a row can pass an
        // object, an array or a bare string. The QByteArray in front is needed for the + signs to
        // join texts, as two plain char pointers can't be added.
        const auto call = [](const char* method, const char* params) {
            return QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"") + method +
                   "\",\"params\":" + params + "}";
        };
        QTest::newRow("empty") << QByteArray() << ApiCode::ParseError << "" << true;
        QTest::newRow("truncated")
            << QByteArray(R"({"jsonrpc":"2.0",)") << ApiCode::ParseError << "" << true;
        QTest::newRow("not json") << QByteArray("hello") << ApiCode::ParseError << "" << true;
        // The array is well-formed JSON, so this is no parse error. The request inside would be
        // valid alone, yet the batch is refused as a whole.
        QTest::newRow("batch") << QByteArray(R"([{"jsonrpc":"2.0","id":1,"method":"getState"}])")
                               << ApiCode::InvalidRequest << "" << true;
        QTest::newRow("wrong version")
            << QByteArray(R"({"jsonrpc":"1.0","id":1,"method":"getState"})")
            << ApiCode::InvalidRequest << "" << true;
        QTest::newRow("no version") << QByteArray(R"({"id":1,"method":"getState"})")
                                    << ApiCode::InvalidRequest << "" << true;
        QTest::newRow("method not text") << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":5})")
                                         << ApiCode::InvalidRequest << "" << true;
        QTest::newRow("no method")
            << QByteArray(R"({"jsonrpc":"2.0","id":1})") << ApiCode::InvalidRequest << "" << true;
        QTest::newRow("id object") << QByteArray(R"({"jsonrpc":"2.0","id":{},"method":"getState"})")
                                   << ApiCode::InvalidRequest << "" << true;
        // The unknown member is reported by its name, unlike the rows above it, where the
        // request's basic shape is wrong and the field stays empty.
        QTest::newRow("extra member")
            << QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"getState","auth":"x"})")
            << ApiCode::InvalidRequest << "auth" << true;
        // Params that are a bare string break the form of the request itself. An array is a form
        // JSON-RPC permits, so the row "positional params" expects InvalidParams instead, with
        // "params" as the field.
        QTest::newRow("params text")
            << call("getState", R"("x")") << ApiCode::InvalidRequest << "" << true;
        // The filler alone is kMaxRequestBytes long, so the whole text is over the limit whatever
        // the wrapping adds. The member "x" is unknown too, but the expected field is empty and
        // not "x": the size has to be reported before the members are looked at.
        QTest::newRow("too large")
            << QByteArray("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"getState\",\"x\":\"") +
                   QByteArray(kMaxRequestBytes, 'a') + "\"}"
            << ApiCode::InvalidRequest << "" << true;
        QTest::newRow("unknown method")
            << call("setSpeed", "{}") << ApiCode::MethodNotFound << "" << true;
        // The error is still decoded and filled in, but answer is false: a notification gets no
        // reply even when it fails. The next row shows the same for bad params.
        QTest::newRow("unknown notification")
            << QByteArray(R"({"jsonrpc":"2.0","method":"setSpeed"})") << ApiCode::MethodNotFound
            << "" << false;
        QTest::newRow("bad params of a notification")
            << QByteArray(R"({"jsonrpc":"2.0","method":"setChannel","params":{}})")
            << ApiCode::InvalidParams << "channel" << false;
        QTest::newRow("positional params")
            << call("setChannel", "[1,true]") << ApiCode::InvalidParams << "params" << true;
        QTest::newRow("missing") << call("setAmplitude", R"({"channel":1})")
                                 << ApiCode::InvalidParams << "value" << true;
        // Types are strict: the text "9" is not converted to a number. The flag rows below do the
        // same for 1 and null in place of true or false.
        QTest::newRow("text for a number") << call("setAmplitude", R"({"channel":1,"value":"9"})")
                                           << ApiCode::InvalidParams << "value" << true;
        QTest::newRow("fraction") << call("setAmplitude", R"({"channel":1,"value":1.5})")
                                  << ApiCode::InvalidParams << "value" << true;
        // 1e300 is a whole number but fits no int, and converting such a double is undefined in
        // C++. The range must therefore be checked on the double, before any cast.
        QTest::newRow("huge") << call("setAmplitude", R"({"channel":1e300,"value":1})")
                              << ApiCode::InvalidParams << "channel" << true;
        // Channels start at 1, so 0 is refused, and so is 7 in the next row. Channel 6 is accepted
        // in the table of valid requests, which makes it the last one.
        QTest::newRow("channel 0") << call("setAmplitude", R"({"channel":0,"value":1})")
                                   << ApiCode::InvalidParams << "channel" << true;
        QTest::newRow("channel 7") << call("setChannel", R"({"channel":7,"on":true})")
                                   << ApiCode::InvalidParams << "channel" << true;
        QTest::newRow("number for a flag") << call("setChannel", R"({"channel":1,"on":1})")
                                           << ApiCode::InvalidParams << "on" << true;
        QTest::newRow("null for a flag") << call("setValve", R"({"valve":1,"open":null})")
                                         << ApiCode::InvalidParams << "open" << true;
        // Both required parameters are good here, so only the unknown "unit" can be the cause.
        // Unknown parameters are refused rather than ignored, which lets a client notice a
        // misspelt name.
        QTest::newRow("extra param")
            << call("setAmplitude", R"({"channel":1,"value":10,"unit":"%"})")
            << ApiCode::InvalidParams << "unit" << true;
        QTest::newRow("param for none") << call("getState", R"({"verbose":true})")
                                        << ApiCode::InvalidParams << "verbose" << true;
        QTest::newRow("frequency group 4") << call("setFrequency", R"({"group":4,"value":100})")
                                           << ApiCode::InvalidParams << "group" << true;
        // Shape 3 passes in the table of valid requests, so this row and that one pin the upper
        // end of the range.
        QTest::newRow("shape 4") << call("setShape", R"({"group":1,"shape":4})")
                                 << ApiCode::InvalidParams << "shape" << true;
        QTest::newRow("fluid") << call("setFluid", R"({"fluid":"oil"})") << ApiCode::InvalidParams
                               << "fluid" << true;
        // Kinds are matched with their case, so "Flow" is not "flow". The next row refuses "none",
        // which names no quantity that could be streamed.
        QTest::newRow("kind case")
            << call("streamOn", R"({"kind":"Flow"})") << ApiCode::InvalidParams << "kind" << true;
        QTest::newRow("kind none")
            << call("streamOff", R"({"kind":"none"})") << ApiCode::InvalidParams << "kind" << true;
        QTest::newRow("target negative") << call("setRegulationTarget", R"({"value":-1})")
                                         << ApiCode::InvalidParams << "value" << true;
        QTest::newRow("regulation") << call("selectRegulation", R"({"type":1})")
                                    << ApiCode::InvalidParams << "type" << true;
        // An empty list is an error and not a request for nothing or for everything. A topic given
        // twice, in the next row, is refused as well and not merged.
        QTest::newRow("no topics")
            << call("subscribe", R"({"topics":[]})") << ApiCode::InvalidParams << "topics" << true;
        QTest::newRow("topic twice") << call("subscribe", R"({"topics":["values","values"]})")
                                     << ApiCode::InvalidParams << "topics" << true;
        QTest::newRow("unknown topic") << call("unsubscribe", R"({"topics":["log"]})")
                                       << ApiCode::InvalidParams << "topics" << true;
        QTest::newRow("rate 0") << call("subscribe", R"({"topics":["values"],"maxRate":0})")
                                << ApiCode::InvalidParams << "maxRate" << true;
        QTest::newRow("rate high") << call("subscribe", R"({"topics":["values"],"maxRate":1e4})")
                                   << ApiCode::InvalidParams << "maxRate" << true;
        // Exactly one of the two parameters must be given. With neither or both, no single name is
        // to blame, so the field carries the pair "file|protocol".
        QTest::newRow("protocol neither")
            << call("runProtocol", "{}") << ApiCode::InvalidParams << "file|protocol" << true;
        QTest::newRow("protocol both") << call("runProtocol", R"({"file":"a.pvp","protocol":{}})")
                                       << ApiCode::InvalidParams << "file|protocol" << true;
        QTest::newRow("protocol not object") << call("runProtocol", R"({"protocol":[1]})")
                                             << ApiCode::InvalidParams << "protocol" << true;
        // This row and the five after it fix what a file name may hold: no way up, no absolute
        // path, no backslash, no drive, no control character, and not nothing. Each expects "file"
        // as the field.
        QTest::newRow("file up") << call("runProtocol", R"({"file":"../a.pvp"})")
                                 << ApiCode::InvalidParams << "file" << true;
        QTest::newRow("file absolute") << call("startLogging", R"({"file":"/etc/passwd"})")
                                       << ApiCode::InvalidParams << "file" << true;
        // In a raw string both backslashes reach the JSON text, where the pair stands for one. The
        // decoder thus sees a single backslash in the name.
        QTest::newRow("file backslash") << call("startLogging", R"({"file":"a\\b.csv"})")
                                        << ApiCode::InvalidParams << "file" << true;
        // This name holds neither slash nor backslash, so the drive colon has to be caught by a
        // check of its own.
        QTest::newRow("file drive") << call("startLogging", R"({"file":"C:x.csv"})")
                                    << ApiCode::InvalidParams << "file" << true;
        // The raw string hands the JSON text a backslash and an n, which the JSON parser turns
        // into a real line feed. A line feed written directly into the text would be invalid JSON
        // and end as a ParseError instead.
        QTest::newRow("file control") << call("startLogging", R"({"file":"a\nb"})")
                                      << ApiCode::InvalidParams << "file" << true;
        QTest::newRow("file empty")
            << call("startLogging", R"({"file":""})") << ApiCode::InvalidParams << "file" << true;
        QTest::newRow("seconds 0") << call("startLogging", R"({"file":"a.csv","seconds":0})")
                                   << ApiCode::InvalidParams << "seconds" << true;
        // Points are given but the required channel is not, so the blame has to fall on the
        // missing name.
        QTest::newRow("calibrate without channel")
            << call("calibrate", R"({"points":5})") << ApiCode::InvalidParams << "channel" << true;
        QTest::newRow("calibrate two points") << call("calibrate", R"({"channel":1,"points":2})")
                                              << ApiCode::InvalidParams << "points" << true;
        QTest::newRow("calibrate tolerance 0")
            << call("calibrate", R"({"channel":1,"settleTolerance":0})") << ApiCode::InvalidParams
            << "settleTolerance" << true;
        QTest::newRow("calibrate save as text")
            << call("calibrate", R"({"channel":6,"save":"yes"})") << ApiCode::InvalidParams
            << "save" << true;
        QTest::newRow("token number")
            << call("authenticate", R"({"token":5})") << ApiCode::InvalidParams << "token" << true;
    }
    void badRequestsGiveTheirError() {
        QFETCH(QByteArray, text);
        QFETCH(int, code);
        QFETCH(QString, field);
        QFETCH(bool, answer);
        const DecodeResult r = DecodeRequest(text);
        QVERIFY(!r.request.has_value());
        QCOMPARE(r.error.code, code);
        // Works for errors without data too: toObject() gives an empty object, value() an
        // undefined value and toString() an empty text, which equals the "" in the table.
        QCOMPARE(r.error.data.toObject().value(u"field").toString(), field);
        QCOMPARE(r.answer, answer);
        QVERIFY(!r.error.message.isEmpty());
    }

    // The params are wrong, so there is no request in the result, but the id was readable. It is
    // therefore kept in r.id, apart from r.request, and the answer is built from it.
    void errorAnswerCarriesTheRequestId() {
        const DecodeResult r =
            DecodeRequest(R"({"jsonrpc":"2.0","id":"abc","method":"setChannel","params":{}})");
        QCOMPARE(r.id, QJsonValue("abc"));
        // Parses the finished message again, so that the checks below see what a client would
        // receive and not the values that went in.
        const QJsonObject message = QJsonDocument::fromJson(ErrorMessage(r.id, r.error)).object();
        QCOMPARE(message.value(u"jsonrpc"), QJsonValue("2.0"));
        QCOMPARE(message.value(u"id"), QJsonValue("abc"));
        QCOMPARE(message.value(u"error")[u"code"], QJsonValue(ApiCode::InvalidParams));
        QCOMPARE(message.value(u"error")[u"data"][u"field"], QJsonValue("channel"));
        // An unparsable request is answered with a null id.
        const DecodeResult garbage = DecodeRequest("{\"id\":5,");
        // The text is cut off after the id, so 5 must not be picked out of it. isNull() is false
        // for an undefined value, so this also checks that the id is really null.
        QVERIFY(garbage.id.isNull());
    }

    // The cost is 1, or kCostlyRequest for the methods that are dear, plus one for each full 256
    // bytes of text. 62 * 1024 / 256 gives the 248 of the protocol row, 64 kB gives 256 and 10 kB
    // gives 40. Parts of 256 bytes don't count: 200 bytes add nothing.
    void costlyRequestsCountForMore_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<double>("cost");
        QTest::newRow("getState") << "getState" << 50 << 1.0;
        QTest::newRow("allOff") << "allOff" << 40 << 1.0;
        // An empty method name stands for text that couldn't be decoded. It still costs 1, and
        // "long garbage" shows that it pays for its length as well, so broken input isn't free.
        QTest::newRow("not decoded") << "" << 20 << 1.0;
        QTest::newRow("listPorts") << "listPorts" << 50 << kCostlyRequest;
        QTest::newRow("connect") << "connect" << 70 << kCostlyRequest;
        QTest::newRow("small protocol") << "runProtocol" << 200 << kCostlyRequest;
        QTest::newRow("62 kB protocol") << "runProtocol" << 62 * 1024 << kCostlyRequest + 248;
        // A cheap method with a padded text pays for the bytes, or the length could be used
        // without being counted.
        QTest::newRow("padded getState") << "getState" << 64 * 1024 << 1.0 + 256;
        QTest::newRow("long garbage") << "" << 10 * 1024 << 1.0 + 40;
    }
    void costlyRequestsCountForMore() {
        QFETCH(QString, method);
        QFETCH(int, bytes);
        QFETCH(double, cost);
        QCOMPARE(RequestCost(method, bytes), cost);
        // Even the costliest request fits in a full bucket, so it is refused
        // only when the client sent too much, never for ever.
        QVERIFY(RequestCost(QStringLiteral("runProtocol"), kMaxRequestBytes) <=
                ApiConnection::kBurst);
    }

    // ErrorMessage leaves the data member out for a null and for an undefined value, and writes it
    // for an object or a text. The first three rows reach "no data" in different ways: the
    // member's default, a null made with braces, and an explicit undefined.
    void errorDataOnlyWhenThereIsSome_data() {
        QTest::addColumn<QJsonValue>("data");
        QTest::addColumn<bool>("present");
        QTest::newRow("left out") << ApiError{ApiCode::Busy, QStringLiteral("x")}.data << false;
        QTest::newRow("braces") << QJsonValue{} << false;
        QTest::newRow("undefined") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("object") << QJsonValue(QJsonObject{{"reason", "limit"}}) << true;
        QTest::newRow("text") << QJsonValue("why") << true;
    }
    void errorDataOnlyWhenThereIsSome() {
        QFETCH(QJsonValue, data);
        QFETCH(bool, present);
        const QJsonObject error =
            QJsonDocument::fromJson(ErrorMessage(7, ApiError{-32000, QStringLiteral("m"), data}))
                .object()
                .value(u"error")
                .toObject();
        QCOMPARE(error.contains(u"data"), present);
        // The values are compared only when the member is there. A missing member reads as
        // undefined, which is not equal to the null of the "braces" row, so comparing without this
        // condition would fail.
        if (present)
            QCOMPARE(error.value(u"data"), data);
        QCOMPARE(error.value(u"code"), QJsonValue(-32000));
    }

    // The reference has 16 characters. The rows that differ at the first and the last place show
    // that the whole text counts; "prefix" and "longer" show that the length does too, so
    // comparing only the common part would not do.
    void tokenCompare_data() {
        QTest::addColumn<QByteArray>("given");
        QTest::addColumn<bool>("matches");
        QTest::newRow("same") << QByteArray("0123456789abcdef") << true;
        QTest::newRow("last differs") << QByteArray("0123456789abcdee") << false;
        QTest::newRow("first differs") << QByteArray("1123456789abcdef") << false;
        QTest::newRow("prefix") << QByteArray("0123456789abcde") << false;
        QTest::newRow("longer") << QByteArray("0123456789abcdef0") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void tokenCompare() {
        QFETCH(QByteArray, given);
        QFETCH(bool, matches);
        QCOMPARE(ApiToken::Matches("0123456789abcdef", given), matches);
    }

    // Two tokens are drawn in a row, since a fixed token or a generator started the same way each
    // time would give equal ones.
    void tokensAreLongAndFresh() {
        const QByteArray a = ApiToken::Generate();
        const QByteArray b = ApiToken::Generate();
        QCOMPARE(a.size(), 64);  // 256 bits in hex
        QVERIFY(a != b);
        // Two empty tokens are equal texts but must not match. Otherwise a client that gives
        // nothing would be let in wherever no token is set.
        QVERIFY(!ApiToken::Matches(QByteArray(), QByteArray()));
    }

    void originRule_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("none") << "" << true;
        QTest::newRow("null: a sandboxed frame of any site") << "null" << false;
        QTest::newRow("localhost") << "http://localhost" << true;
        QTest::newRow("localhost port") << "http://localhost:8080" << true;
        QTest::newRow("ipv4 https") << "https://127.0.0.1:3000" << true;
        QTest::newRow("ipv6") << "http://[::1]:3000" << true;
        QTest::newRow("other site") << "https://example.org" << false;
        QTest::newRow("lookalike") << "http://localhost.example.org" << false;
        QTest::newRow("user part") << "http://localhost@example.org" << false;
        QTest::newRow("file") << "file://" << false;
        // This address is loopback as well, but the hosts are matched exactly and not by range.
        QTest::newRow("other loopback") << "http://127.0.0.2" << false;
        QTest::newRow("garbage") << "localhost" << false;
    }
    void originRule() {
        QFETCH(QString, origin);
        QFETCH(bool, allowed);
        QCOMPARE(ApiServer::IsAllowedOrigin(origin), allowed);
    }
};

QTEST_GUILESS_MAIN(TestJsonRpc)
#include "tst_jsonrpc.moc"
